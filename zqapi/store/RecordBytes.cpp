/*
 * Turns an object of the model into one XDR record in memory and back; the route flag must be the
 * same both ways, because it governs which fields travel.
 */
#include "zqapi/store/RecordBytes.h"

#include "lib/object/Context.h"
#include "lib/stream/StreamConnection.h"

namespace record_bytes {

std::string encode(Context& record, RouteFlag_t flag) {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  out.setRouteFlag(flag);
  if (!record.route(out) || !out.endofrecord(1)) return {};
  const std::vector<char>& bytes = memory->written();
  return std::string(bytes.begin(), bytes.end());
}

Context* decode(std::string_view bytes, RouteFlag_t flag, ZQ_Type kind, std::string& error) {
  // Checked before the length is narrowed to unsigned for the connection.
  if (bytes.size() > kMaxRecord) {
    error = "record too long";
    return nullptr;
  }
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.setRouteFlag(flag);
  Element* element = nullptr;
  if (!in.skiprecord() || !Element::route_decode(in, element) || element == nullptr) {
    error = "record does not decode";
    return nullptr;
  }
  auto* record = as_record(element);
  // The object exists by now, so a wrong kind has to be freed here; the caller's reference is
  // taken only after this check.
  if (record == nullptr || record->sub_type() != kind) {
    Element::free_elem(element);
    error = "record of another kind";
    return nullptr;
  }
  record->get_ref("spool");
  return record;
}

}  // namespace record_bytes
