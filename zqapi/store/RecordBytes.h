#pragma once
// One record of the object model as the bytes of one XDR record (fragment headers
// included), as the spool stores and the history files keep it.
#include <string>
#include <string_view>

#include "lib/object/Registry.h"
#include "lib/stream/ZqStream.h"

class Context;

namespace record_bytes {

// Largest record read back from a store or a history file.
constexpr size_t kMaxRecord = 64u << 20;

// The record routed with this route flag; empty when the record cannot be encoded.
std::string encode(Context& record, RouteFlag_t flag);
// The record that the bytes hold, made through the context factory, with one reference
// (label "spool") for the caller; null, with what is wrong in error, when the bytes do not
// decode to a record of the wanted kind.
Context* decode(std::string_view bytes, RouteFlag_t flag, ZQ_Type kind, std::string& error);

}  // namespace record_bytes
