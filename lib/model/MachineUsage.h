#pragma once
// The resource usage of a step on one machine: one DispatchUsage per dispatch there, in
// dispatch order (the record holds a reference on each).
#include "lib/model/DispatchUsage.h"
#include "lib/util/SimpleVector.h"

class MachineUsage : public ModelRecord {
 public:
  // More dispatches than this on one machine make a record damaged.
  static constexpr int MAX_DISPATCHES = 100000;

  MachineUsage() : dispatches(0, 5) {}
  ~MachineUsage() override { clearDispatches(); }
  ZQ_Type sub_type() const override { return KIND_MachineUsage; }
  const char* type_name() const override { return "MachineUsage"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(MachineUsage)

  Element* key() { return Element::allocate_string(machineName); }
  int matches(Element* k) {
    string text;
    return k && k->type() == KIND_String &&
           strcmpx(k->to_string(text).data(), machineName.data()) == 0;
  }
  int enableRoute() { return 1; }

  // Appends a dispatch, taking a reference.
  void addDispatchUsage(DispatchUsage* usage);
  int dispatchCount() const { return dispatches.size(); }
  DispatchUsage* dispatch(int i) const { return dispatches[i]; }
  DispatchUsage* lastDispatch() const {
    return dispatches.size() > 0 ? dispatches[dispatches.size() - 1] : nullptr;
  }
  void clearDispatches();

  string machineName;

 private:
  Vector<DispatchUsage*> dispatches;
};
