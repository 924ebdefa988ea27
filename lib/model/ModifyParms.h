#pragma once
// The parameters of the commands that change one step's record: modify (one or more changes
// by kind, each with its value) and the external scheduler's start order (the machines and
// adapter windows of each task).
#include "lib/model/CmdParms.h"

class ZqModifyParms : public CmdParms {
 public:
  // Flags on a kind word, above the kind itself.
  enum { KIND_MASK = 0xfff, GANG_OR_API = 0x1000, EXTEND_HARD_WALL = 0x10000,
         EXTEND_SOFT_WALL = 0x100000 };

  using CmdParms::CmdParms;
  ~ZqModifyParms() override { clearValues(); }
  ZQ_Type sub_type() const override { return KIND_ZqModifyParms; }
  const char* type_name() const override { return "ZqModifyParms"; }
  ZQ_PARM_FIELDS(ZqModifyParms)
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  // Appends one change: its kind word and its value (the record takes the value over).
  void addChange(int kind, Element* value);
  void clearValues();

  Vector<int> kinds{0, 5};
  Vector<Element*> values{0, 5};  // one plain value per kind word
  Vector<string> names{0, 5};
  Vector<string> steps{0, 5};
  string text;

 protected:
  void describeChildren(string& out) const override;
};

class StartParms : public CmdParms {
 public:
  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_StartParms; }
  const char* type_name() const override { return "StartParms"; }
  ZQ_PARM_FIELDS(StartParms)

  // Adapter usages per task: the device list's length over the machine list's; -1 when the
  // lists do not fit together (no machines with devices, a remainder, or the parallel lists
  // of unequal length).
  int usagesPerTask() const;

  string stepId;
  Vector<string> machines{0, 5};  // one entry per task, one machine's entries together
  Vector<string> devices{0, 5};
  Vector<string> protocols{0, 5};
  Vector<string> subsystems{0, 5};
  Vector<int> windows{0, 5};
  Vector<int64_t> memory{0, 5};  // adapter memory, never negative
};
