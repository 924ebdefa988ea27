#pragma once
// The parameters of the administrators' commands: daemon control (a control code and its
// words) and the fair-share save and restore order.
#include "lib/model/CmdParms.h"

class CtlParms : public CmdParms {
 public:
  // Control codes, by keyword: "start" 0, "stop" 1, "recycle" 2, "reconfig" 3, "drain" 4,
  // "drain startd" 5, "drain schedd" 6, "drain startd <classes>" 7, "flush" 8,
  // "purge <machines>" 9, "suspend" 10, "resume" 11, "resume startd" 12, "resume schedd" 13,
  // "resume startd <classes>" 14, "capture <event>" 15, "version" 16, "start drained" 18,
  // "dumplogs" 19.
  enum {
    CTL_START = 0, CTL_STOP = 1, CTL_RECYCLE = 2, CTL_RECONFIG = 3, CTL_DRAIN = 4,
    CTL_DRAIN_STARTD = 5, CTL_DRAIN_SCHEDD = 6, CTL_DRAIN_CLASS = 7, CTL_FLUSH = 8,
    CTL_PURGE = 9, CTL_SUSPEND = 10, CTL_RESUME = 11, CTL_RESUME_STARTD = 12,
    CTL_RESUME_SCHEDD = 13, CTL_RESUME_CLASS = 14, CTL_CAPTURE = 15, CTL_VERSION = 16,
    CTL_START_DRAINED = 18, CTL_DUMPLOGS = 19
  };

  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_CtlParms; }
  const char* type_name() const override { return "CtlParms"; }
  ZQ_PARM_FIELDS(CtlParms)

  // The code and words from the command line, its keyword at argv[index] (compared without
  // regard to case). 0 on success; -1 purge without machines; -2 an unknown keyword, or words
  // after a keyword that takes none; -3 capture without an event name.
  int setCtlParms(int argc, const char* const* argv, int index);
  // The verb under which the master logs a code ("SHUTDOWN", "DRAINCLASS" ...); "UNKNOWN"
  // for a code it does not carry out.
  static const char* verbName(int code);

  int code = -1;
  Vector<string> words{0, 5};  // classes, machines to purge, or the event name
};

class ZqFairShareParms : public CmdParms {
 public:
  enum { FS_RESTORE = 0, FS_SAVE = 1 };

  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_ZqFairShareParms; }
  const char* type_name() const override { return "ZqFairShareParms"; }
  ZQ_PARM_FIELDS(ZqFairShareParms)

  int operation = FS_RESTORE;  // restore, or reset when savefile is empty
  string savedir;              // the directory the administrator named
  string savefile;             // the file to write or read, formed by the requesting side
};
