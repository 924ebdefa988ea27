/*
 * Moves records over a ZqStream and gives generic access to their fields. Encoded, a record is its
 * kind, its sub type, specification and value pairs, then SPEC_None; route writes or reads that
 * frame and leaves the fields to encode and decode. Decoding passes each value through decodeValue
 * or insertDecoded, while per-thread state limits the nesting and remembers which records are
 * being filled. Named attributes sit beside the class's own fields and are searched first by
 * fetch(name). Records are held by reference count, other elements by plain ownership, and the two
 * must be released differently.
 */
#include "lib/object/Context.h"

#include <vector>

#include <malloc.h>

#include <cstdio>

#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

// Charged to the stream before a record is made, when its real size is not yet known;
// allocate_for_decode charges the rest afterwards.
unsigned Context::decode_record_cost = 256;
// The deepest nesting RouteDepth accepts: with 32, the 32nd nested record still passes and the
// 33rd is refused.
int Context::max_decode_depth = 32;

namespace {

// Shared by encoding and decoding on one thread, whatever the stream; other threads have their own
// count.
thread_local int t_route_depth = 0;

// A value held by the record: records by reference, values owned.
void releaseHeld(Element* value, const char* label) {
  if (auto* record = as_record(value))
    record->rel_ref(label);
  else if (value)
    value->deallocate();
}

}  // namespace

Context::~Context() {
  if (attributes == nullptr) return;
  for (int i = 0; i < attributes->values.size(); ++i)
    releaseHeld(attributes->values[i], "virtual Context::~Context()");
  delete attributes;
}

// Returns 1 on success and 0 on failure. A stream that is neither encoding nor decoding is left
// alone and counts as success.
int Context::route(ZqStream& stream) {
  if (stream.isEncoding()) {
    RouteDepth depth(stream);
    if (!depth.ok()) return 0;
    // route takes a variable it can read from or write into, depending on the stream's direction,
    // so constants are copied into locals first.
    int kind = KIND_Context;
    int subType = sub_type();
    int end = SPEC_None;
    // The chain stops at the first failure, so a record whose encode failed gets no end marker.
    return stream.route(kind) && stream.route(subType) && encode(stream) && stream.route(end) ? 1
                                                                                              : 0;
  }
  if (!stream.isDecoding()) return 1;
  // The kind and sub type were already taken from the stream, so reading them again would consume
  // the first field. The flag is cleared because it holds for one route call only.
  if (headerRead) {
    headerRead = false;
  } else {
    int kind = KIND_Null;
    if (!stream.route(kind)) return 0;
    if (kind == KIND_Null) return 1;  // no record on the stream: this one stays as it was
    int subType = KIND_Null;
    if (kind != KIND_Context || !stream.route(subType)) {
      if (kind != KIND_Context)
        dprintfx(D_ALWAYS, "%s: Expected a %s record but received an element of kind %d.\n",
                 dprintf_command(), type_to_string(sub_type()), kind);
      return 0;
    }
    // The sub type must match exactly: fields are decoded by this object's own class, so a
    // different record cannot be read into it.
    if (subType != sub_type()) {
      dprintfx(D_ALWAYS, "%s: Expected a %s record but received a %s record (kind %d).\n",
               dprintf_command(), type_to_string(sub_type()),
               type_to_string(static_cast<ZQ_Type>(subType)), subType);
      return 0;
    }
  }
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  // Entered only after the depth check, and left on every return below, so the list of records
  // being filled stays in step with the nesting.
  DecodingInto into(this);
  // Fields may come in any order and number, as each carries its specification; only SPEC_None
  // ends the record successfully.
  for (;;) {
    int spec = SPEC_None;
    if (!stream.route(spec)) return 0;
    if (spec == SPEC_None) return 1;
    if (!decode(static_cast<ZQ_Specification>(spec), stream)) {
      dprintfx(D_XDR, "%s: Failed to decode %s (%d) in %s.\n", dprintf_command(),
               specification_name(static_cast<ZQ_Specification>(spec)), spec,
               static_cast<const Context*>(this)->type_name());
      return 0;
    }
  }
}

namespace {
// Innermost record last. Entries are plain pointers without a reference, valid because each is
// removed when its DecodingInto goes out of scope.
thread_local std::vector<const Context*> decoding_into;
}  // namespace

DecodingInto::DecodingInto(const Context* record) { decoding_into.push_back(record); }

DecodingInto::~DecodingInto() { decoding_into.pop_back(); }

// Searches the whole nesting, not just the innermost record: while A is decoded and B inside it,
// listing A in B is refused as well as listing B in B. The comparison is by object, not by
// content.
bool DecodingInto::refuses(const Context* record, const char* where) {
  for (const Context* r : decoding_into)
    if (r == record) {
      dprintfx(D_ALWAYS, "%s: %s: A %s record cannot be listed inside itself.\n",
               dprintf_command(), where, record->type_name());
      return true;
    }
  return false;
}

int Context::encode(ZqStream&) { return 1; }

int Context::decode(ZQ_Specification spec, ZqStream& stream) {
  int kind = KIND_Null;
  if (!stream.route(kind)) return 0;
  // A plain field's value goes straight into its slot: no element is made and freed for it.
  if (kind != KIND_Null && kind != KIND_Context) {
    // A negative result means the field was not handled here. The element path then reads the
    // value from the stream, so decodeValue must not have consumed any of it in that case.
    const int direct = decodeValue(spec, kind, stream);
    if (direct >= 0) return direct;
  }
  Element* value = nullptr;
  // The kind has already been read and cannot be read twice, so it is handed on.
  if (!Element::route_decode_kind(stream, kind, value)) return 0;
  return insertDecoded(spec, value);
}

int Context::insertDecoded(ZQ_Specification spec, Element* value) {
  static const char* const label = "virtual int Context::decode(ZQ_Specification, ZqStream&)";
  // The decoder made this record: held across insert, it ends here unless insert took a
  // reference of its own.
  Context* record = as_record(value);
  if (record) record->get_ref(label);
  int rc = insert(spec, value);
  if (record) record->rel_ref(label);
  return rc;
}

Element* Context::fetch(ZQ_Specification spec) {
  report_fetch_unknown(spec);
  return nullptr;
}

// Names compare without regard to case, and an attribute hides a class field of the same name.
// Attributes are returned as copies, so the caller can deallocate the result without touching the
// stored value.
Element* Context::fetch(const char* name) {
  if (name == nullptr) return nullptr;
  if (attributes)
    for (int i = 0; i < attributes->names.size(); ++i)
      if (stricmp(attributes->names[i].data(), name) == 0) return attributes->values[i]->copy();
  for (const ContextFieldName* field = fieldNames(); field && field->name; ++field)
    if (stricmp(field->name, name) == 0) return fetch(field->spec);
  return nullptr;
}

// Returns 1 although nothing was stored: the unknown specification is reported but not treated as
// a failure.
int Context::do_insert(ZQ_Specification spec, Element*) {
  report_insert_unknown(spec, nullptr);
  return 1;
}

// Writes one field as its specification followed by its value. A null from fetch writes nothing
// and is traced as a failure with result 0.
int Context::route_variable(ZqStream& stream, ZQ_Specification spec, const char* where) {
  if (where == nullptr) where = static_cast<const Context*>(this)->type_name();
  if (!stream.isEncoding()) return 0;
  int ok = 0;
  if (Element* value = fetch(spec)) {
    if (Element::trace_sdo) trace_sdo_encode(spec);
    int number = spec;
    ok = stream.route(number) && value->route(stream) ? 1 : 0;
    value->deallocate();
  }
  trace_route(ok, spec, where);
  return ok;
}

// Takes over value even when it refuses the call, so the caller must not free it afterwards. Names
// and values are parallel arrays sharing an index. Adding "Color" where "color" exists replaces
// the value and keeps the old spelling.
int Context::addAttribute(const char* name, Element* value) {
  static const char* const label = "int Context::addAttribute(const char*, Element*)";
  if (name == nullptr || *name == '\0' || value == nullptr) {
    if (value) value->deallocate();
    return 0;
  }
  // Taken before the old value is released: if the same record is set again, its count cannot drop
  // to zero in between.
  if (auto* record = as_record(value)) record->get_ref(label);
  if (attributes == nullptr) attributes = new Attributes;
  for (int i = 0; i < attributes->names.size(); ++i) {
    if (stricmp(attributes->names[i].data(), name) == 0) {
      releaseHeld(attributes->values[i], label);
      attributes->values[i] = value;
      return 1;
    }
  }
  attributes->names.insert(string(name));
  attributes->values.insert(value);
  return 1;
}

Context* Context::allocate_for_decode(ZqStream& stream, ZQ_Type kind) {
  // Charged before allocating, so a stream that has used up its allowance makes no further record.
  if (!stream.admitDecode(1, decode_record_cost, 8)) return nullptr;
  Context* record = allocate_context(kind);
  if (record == nullptr) {
    dprintfx(D_ALWAYS, "%s: Received a record of kind %d (%s), which this program does not make.\n",
             dprintf_command(), static_cast<int>(kind), type_to_string(kind));
    return nullptr;
  }
  // The record is charged what it really takes (a step takes some kilobytes), less what was
  // charged before it was made.
  const size_t real = malloc_usable_size(dynamic_cast<void*>(record));
  // If 3000 bytes are usable and 256 were charged, this charges the remaining 2744. The count of 1
  // is passed again, and a refusal frees the new record.
  if (real > decode_record_cost && !stream.admitDecode(1, real - decode_record_cost, 0)) {
    Element::free_elem(record);
    return nullptr;
  }
  return record;
}

void Context::trace_sdo_encode(ZQ_Specification spec) {
  dprintfx(D_SDO, "SDO encode var: %s(%d)\n", specification_name(spec), static_cast<int>(spec));
}

void Context::trace_route(int ok, ZQ_Specification spec, const char* where) {
  // Every field of every record comes here: the name is looked up only for a trace that is on.
  if (ok) {
    if (!Printer::defaultEnabled(D_XDR)) return;
    dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
             static_cast<long>(spec), where);
  } else {
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(spec), static_cast<long>(spec), where);
  }
}

void Context::report_fetch_unknown(ZQ_Specification spec) {
  dprintfx(0x81, 32, 7, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
           specification_name(spec), static_cast<int>(spec));
}

// With where null, as do_insert calls it, only the log line is written; otherwise standard error
// gets a line too.
void Context::report_insert_unknown(ZQ_Specification spec, const char* where) {
  if (where)
    fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec),
            static_cast<int>(spec), where);
  dprintfx(0x81, 32, 8, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
           specification_name(spec), static_cast<int>(spec));
}

void Context::report_fetch_null(ZQ_Specification spec, const char* where) {
  dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
           dprintf_command(), where, specification_name(spec), static_cast<long>(spec));
  dprintfx(0x20082, 31, 4,
           "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
           dprintf_command(), where, specification_name(spec), static_cast<long>(spec));
}

void Context::report_wrong_kind(Element* received, const char* where) {
  dprintfx(D_ALWAYS, "%s: Received a %s element where %s expects another kind.\n",
           dprintf_command(), received ? received->type_name() : "null", where);
}

// A null key, or one without text, is logged as "an unnamed record".
void Context::report_unlocated(Element* key, const char* where) {
  string text;
  if (key) key->to_string(text);
  dprintfx(D_ALWAYS, "%s: %s names %s, which is not known here; the entry is dropped.\n",
           dprintf_command(), where, text.length() ? text.data() : "an unnamed record");
}

void Context::internal_error(const char* where, const char* what) {
  ZQEXCEPT("%s: %s", where, what);
}

// The count goes up even when the record is refused, because the destructor lowers it in every
// case; callers must test ok() before going on.
RouteDepth::RouteDepth(ZqStream& stream) : ok_(++t_route_depth <= Context::max_decode_depth) {
  if (!ok_)
    dprintfx(D_ALWAYS, "%s: Refused records nested more than %d deep on fd %d.\n",
             dprintf_command(), Context::max_decode_depth, stream.get_fd());
}

RouteDepth::~RouteDepth() { --t_route_depth; }
