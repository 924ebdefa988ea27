/*
 * Sends and receives a machine's usage record with its list of dispatch usages, and keeps that
 * list's references. encode and decode use specification numbers and records that carry their
 * kind, while routeFastPath serves both directions with the fields, a count and bare records in a
 * fixed order. Both ways of decoding check the count before they drop the old list.
 */
#include "lib/model/MachineUsage.h"

#include "lib/stream/ZqStream.h"

namespace {

const char* const kLabel = "MachineUsage";

}  // namespace

const RecordField<MachineUsage> MachineUsage::fields[] = {
    {SPEC_MachineUsageMachine, "Machine", &MachineUsage::machineName},
    {SPEC_None, nullptr, &MachineUsage::machineName},
};
ZQ_RECORD_FIELDS_BODY(MachineUsage)

void MachineUsage::addDispatchUsage(DispatchUsage* usage) {
  if (usage == nullptr) return;
  // This reference belongs to the list; clearDispatches gives it back under the same label.
  usage->get_ref(kLabel);
  dispatches.insert(usage);
}

void MachineUsage::clearDispatches() {
  for (int i = 0; i < dispatches.size(); ++i) dispatches[i]->rel_ref(kLabel);
  dispatches.clear();
}

// The dispatches travel as their number, a count, then each record with its kind.
int MachineUsage::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream)) return 0;
  int number = SPEC_MachineUsageDispatches;
  int count = dispatches.size();
  if (!stream.route(number) || !stream.route(count)) return 0;
  for (int i = 0; i < count; ++i)
    if (!dispatches[i]->route(stream)) return 0;
  return 1;
}

int MachineUsage::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_MachineUsageDispatches) return Context::decode(spec, stream);
  int count = 0;
  // A count that is negative, above MAX_DISPATCHES or refused by admitDecode fails here, with the
  // old dispatches still in place.
  if (!stream.route(count) || count < 0 || count > MAX_DISPATCHES ||
      !stream.admitDecode(uint64_t(count), sizeof(DispatchUsage), 8))
    return 0;
  clearDispatches();
  for (int i = 0; i < count; ++i) {
    Element* element = nullptr;
    if (!Element::route_decode(stream, element)) return 0;
    auto* usage = dynamic_cast<DispatchUsage*>(element);
    // A record of another kind has not joined the list, so it must be freed here.
    if (usage == nullptr) {
      report_wrong_kind(element, "int MachineUsage::decode(ZQ_Specification, ZqStream&)");
      Element::free_elem(element);
      return 0;
    }
    addDispatchUsage(usage);
  }
  return 1;
}

int MachineUsage::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream)) return 0;
  int count = dispatches.size();
  if (!stream.route(count)) return 0;
  if (!stream.isDecoding()) {
    for (int i = 0; i < count; ++i)
      if (!dispatches[i]->routeFastPath(stream)) return 0;
    return 1;
  }
  if (count < 0 || count > MAX_DISPATCHES ||
      !stream.admitDecode(uint64_t(count), sizeof(DispatchUsage), 8))
    return 0;
  clearDispatches();
  for (int i = 0; i < count; ++i) {
    auto* usage = new DispatchUsage;
    // Added before it is read, so a record whose read fails already belongs to the list and is
    // released with it.
    addDispatchUsage(usage);
    if (!usage->routeFastPath(stream)) return 0;
  }
  return 1;
}
