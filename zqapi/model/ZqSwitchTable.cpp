/*
 * Holds a switch table as three vectors side by side (windows, lids, networks) plus a protocol
 * number, and moves it over a stream in two ways. One routes variable by variable through encode,
 * fetchMore and insertMore; the other, routeFastPath, sends the vectors directly. Index i in the
 * three vectors is one entry, so both ways compare the column lengths when a table comes in.
 */
#include "lib/model/ZqSwitchTable.h"

#include "lib/stream/ZqStream.h"

namespace {

const char* const kProtocolNames[] = {"MPI", "TRUX", "MPI_TRUX"};

}  // namespace

// Both encode and routeFastPath hand this list to record_fields, while the three vectors are
// routed separately after it.
const RecordField<ZqSwitchTable> ZqSwitchTable::fields[] = {
    {SPEC_SwitchTableProtocol, "Protocol", &ZqSwitchTable::protocol},
    {SPEC_None, nullptr, &ZqSwitchTable::protocol},
};
ZQ_RECORD_FIELDS_BODY(ZqSwitchTable)

const char* ZqSwitchTable::protocolName(int p) {
  // The protocol number is the index into kProtocolNames, so names and constants must keep the
  // same order. A number out of range gives empty text instead of reading past the array.
  return p >= MPI && p <= MPI_TRUX ? kProtocolNames[p] : "";
}

int ZqSwitchTable::protocolFromName(const char* name) {
  // Case does not matter, so "mpi_trux" finds MPI_TRUX; a null or unknown name falls through to
  // -1.
  for (int p = MPI; p <= MPI_TRUX; ++p)
    if (name && stricmp(name, kProtocolNames[p]) == 0) return p;
  return -1;
}

// Adds to all three vectors together, which keeps their lengths equal. Duplicates are not
// filtered.
void ZqSwitchTable::addEntry(int window, int lid, int64_t network) {
  windowIds.insert(window);
  lids.insert(lid);
  networkIds.insert(network);
}

int ZqSwitchTable::hasLid(int lid) const {
  for (int i = 0; i < lids.size(); ++i)
    if (lids[i] == lid) return 1;
  return 0;
}

// Appends to what out already holds and returns it, so calls can be chained.
string& ZqSwitchTable::format(string& out) const {
  out += "protocol ";
  out += protocolName();
  out += ": ";
  out += string(entryCount());
  out += " entries";
  for (int i = 0; i < entryCount(); ++i) {
    out += " (";
    out += string(windowIds[i]);
    out += ",";
    out += string(lids[i]);
    out += ",";
    out += string(static_cast<unsigned long>(networkIds[i]));
    out += ")";
  }
  return out;
}

// Networks must stay last: insertMore compares the column lengths when they arrive, and would
// refuse a good table if windows or lids were still to come.
int ZqSwitchTable::encode(ZqStream& stream) {
  return record_fields::encode(*this, fields, stream) &&
         route_variable(stream, SPEC_SwitchTableWindows) &&
         route_variable(stream, SPEC_SwitchTableLids) &&
         route_variable(stream, SPEC_SwitchTableNetworks);
}

int ZqSwitchTable::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream) || !stream.route(windowIds) ||
      !stream.route(lids) || !stream.route(networkIds))
    return 0;
  // Entries are the three vectors side by side: a table whose columns differ is damaged.
  return !stream.isDecoding() ||
         (windowIds.size() == lids.size() && lids.size() == networkIds.size());
}

Element* ZqSwitchTable::fetchMore(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_SwitchTableWindows: return Element::allocate_array(KIND_Integer, windowIds);
    case SPEC_SwitchTableLids: return Element::allocate_array(KIND_Integer, lids);
    case SPEC_SwitchTableNetworks: return Element::allocate_array(KIND_Int64, networkIds);
    default: return ModelRecord::fetchMore(spec);
  }
}

int ZqSwitchTable::insertMore(ZQ_Specification spec, Element* value) {
  // The common base GenericVector lets one to_vector call fill any of the three, though networkIds
  // has another element type.
  GenericVector* into = spec == SPEC_SwitchTableWindows    ? static_cast<GenericVector*>(&windowIds)
                        : spec == SPEC_SwitchTableLids     ? static_cast<GenericVector*>(&lids)
                        : spec == SPEC_SwitchTableNetworks ? static_cast<GenericVector*>(&networkIds)
                                                           : nullptr;
  if (into == nullptr) return ModelRecord::insertMore(spec, value);
  if (value == nullptr || !value->to_vector(*into)) return 0;
  // The networks come last; by then the columns must line up.
  if (spec == SPEC_SwitchTableNetworks &&
      (windowIds.size() != lids.size() || lids.size() != networkIds.size()))
    return 0;
  return 1;
}
