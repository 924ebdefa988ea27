#pragma once
// The self-describing record of the object model: an Element whose fields are identified by
// ZQ_Specification numbers, fetched and filled field by field, routed as (field number, typed
// element) pairs or in a positional fast-path form, and shared by reference count.
//
// A record on the wire (Context::route, docs/wire-format.md): XDR int 17, XDR int sub_type,
// then the pairs that encode() writes, then the field number 0. Decoding reads the kind and
// sub_type (a different one fails), then hands each pair to decode(spec, stream) until the 0.
//
// A class that overrides route calls Context::route for the framing: a decoder that has read
// the header already (route_decode, to learn the kind) marks the record so that it is not
// read twice.
//
// The routing, decoding, fetching and inserting bodies, the factory behind allocate_context
// and the destructor are the library half's (zqapi/object).
#include <atomic>
#include <cstdlib>

#include "lib/object/Element.h"

#include "lib/thread/Semaphore.h"

class NameRef;

// One entry of a record class's table of field names (for fetch by name), ended by an entry
// whose name is null.
struct ContextFieldName {
  const char* name;
  ZQ_Specification spec;
};

class Context : public Element {
 public:
  Context() : recordLock(1, 0, 0), refCount(0) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() override;

  // Final: the kind alone tells a record from a value (as_record).
  ZQ_Type type() const final { return KIND_Context; }
  ZQ_Type sub_type() const override { return KIND_Context; }
  void deallocate() override {}
  int route(ZqStream& stream) override;
  void clear() override {}

  using Element::type_name;
  // The class name; every record class answers its own.
  virtual const char* type_name() const { return "Context"; }
  // Writes the record's fields as (XDR int number, element) pairs; 1 on success. The base has
  // no fields of its own.
  virtual int encode(ZqStream& stream);
  // Reads the value of field spec (one typed element) and hands it to insert.
  virtual int decode(ZQ_Specification spec, ZqStream& stream);
  // Reads the value of field spec, whose kind decode has read, straight into the field: 1 or
  // 0 as decode, -1 when the class takes that field or kind only as an element (the base).
  // A class whose insert does more than store a field answers -1 for that field.
  virtual int decodeValue(ZQ_Specification, int /*kind*/, ZqStream&) { return -1; }
  // The second half of decode: hands a value already read for field spec to insert.
  int insertDecoded(ZQ_Specification spec, Element* value);
  // A new element holding field spec, for the caller to deallocate; null for a field the
  // record does not have (logged by the base).
  virtual Element* fetch(ZQ_Specification spec);
  // Whether fetch(spec) gives the field of the class's table as it stands, so that an
  // encoding may route that field without asking fetch. A class that overrides fetch for a
  // field of its table answers false for that field.
  virtual bool fetchesTableValue(ZQ_Specification) const { return true; }
  // The value the record gives under a name, whose case does not matter: a named attribute
  // (addAttribute), else a field of the class's name table. New, or null. (A class that
  // overrides one of the two fetch operations brings the other in with using Context::fetch.)
  virtual Element* fetch(const char* name);
  // Stores the value into field spec and deallocates it in every case (a record handed in is
  // left alone by that, being shared).
  virtual int insert(ZQ_Specification spec, Element* value) {
    int rc = do_insert(spec, value);
    if (value) value->deallocate();
    return rc;
  }
  // Stores the value into field spec. A record value is kept only by taking a reference on
  // it: decode destroys a record it made that nobody took a reference on. The base logs an
  // unknown field and skips it (1).
  virtual int do_insert(ZQ_Specification spec, Element* value);
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  virtual int routeFastPath(ZqStream&) { return 1; }
  virtual Element* fetch_reference(NameRef*) { return nullptr; }
  virtual int get_ref(const char* /*label*/) { return ++refCount; }
  // Below 0 the process aborts at once, without a message; 0 destroys the record.
  virtual int rel_ref(const char* /*label*/) {
    int count = --refCount;
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
  }
  virtual int display_ref() { return refCount; }
  // Hooks around routing the record while other threads may change it; empty here.
  virtual void contextLock(ZqStream*) {}
  virtual void contextReadLock(ZqStream*) {}
  virtual void contextUnLock(ZqStream*) {}
  // The class's field names for fetch by name, or null.
  virtual const ContextFieldName* fieldNames() const { return nullptr; }
  // The named attributes fetch by name looks at before the field names.
  int attributeCount() const { return attributes ? attributes->names.size() : 0; }

  // Writes the number spec followed by the element fetch(spec) gives (null fails), traced
  // under D_XDR as routed "in" where (the record's class name when null), a failure with the
  // catalogued message 31/2. 0 on a stream that does not encode.
  int route_variable(ZqStream& stream, ZQ_Specification spec, const char* where = nullptr);
  // Sets a named attribute (the name's case does not matter; an existing one is replaced).
  // The record takes the value over (a record value with a reference). 0 for an empty name or
  // a null value; the value is then deallocated.
  int addAttribute(const char* name, Element* value);

  // A new record of the kind from the program's registered allocator; null for a kind without
  // one.
  static Context* allocate_context(ZQ_Type kind);
  // The same for a record that a decode is about to read: charged to the stream's decode
  // limit, and logged when the kind has no allocator.
  static Context* allocate_for_decode(ZqStream& stream, ZQ_Type kind);

  // Each record that a decode makes counts this many bytes against the stream's decode
  // limit, and records nest at most max_decode_depth deep (either way), so a peer can make
  // the receiver allocate only so much.
  static unsigned decode_record_cost;
  static int max_decode_depth;

  // Logging for the inline list code: the routing trace of one field, and the messages for a
  // field that fetch or insert does not know (2539-591 / 2539-592; with where, the
  // operation's signature, also a line on standard error).
  static void trace_route(int ok, ZQ_Specification spec, const char* where);
  // The D_SDO line of a field being encoded (Element::trace_sdo set).
  static void trace_sdo_encode(ZQ_Specification spec);
  static void report_fetch_unknown(ZQ_Specification spec);
  static void report_insert_unknown(ZQ_Specification spec, const char* where);
  // The attributed lists' two lines for a field fetch does not know.
  static void report_fetch_null(ZQ_Specification spec, const char* where);
  // A decoded record of another class than the one expected where.
  static void report_wrong_kind(Element* received, const char* where);
  // A list's element whose key names no record this process knows; the element is dropped.
  static void report_unlocated(Element* key, const char* where);
  // Ends the process for a misuse of the record code (an impossible internal state).
  [[noreturn]] static void internal_error(const char* where, const char* what);

 protected:
  Semaphore recordLock;
  // Without a lock of its own: every record has one, and a lock each would cost more than
  // many a record's fields.
  std::atomic<int> refCount;
  // Set while route_decode has read the record's kind and sub_type already.
  bool headerRead = false;
  // The named attributes (addAttribute), made with the first: a queue holds tens of records
  // per job, and hardly any of them ever has one.
  struct Attributes {
    Vector<string> names{0, 5};
    Vector<Element*> values{0, 5};
  };
  Attributes* attributes = nullptr;

  friend class Element;
};

// The record an element is, or null for a value: a kind test, not a cast through the type
// information, because the decoders ask it of every field they read.
inline Context* as_record(Element* element) {
  return element != nullptr && element->type() == KIND_Context ? static_cast<Context*>(element) : nullptr;
}

// Marks a record as being decoded into on this thread for its lifetime. A list never adopts
// such a record: it would be holding a record that holds the list.
class DecodingInto {
 public:
  explicit DecodingInto(const Context* record);
  ~DecodingInto();
  DecodingInto(const DecodingInto&) = delete;
  DecodingInto& operator=(const DecodingInto&) = delete;
  // True, with a log line, for a record being decoded into: where may not adopt it.
  static bool refuses(const Context* record, const char* where);
};

// Guards one level of record nesting while routing; ok() is false (and a line is logged)
// beyond Context::max_decode_depth. One per nested record, on the routing thread. Encoding is
// bounded too: a receiver would refuse deeper records, and records that contain each other
// (a located record appended to a list inside itself) would otherwise recurse for ever.
class RouteDepth {
 public:
  explicit RouteDepth(ZqStream& stream);
  ~RouteDepth();
  RouteDepth(const RouteDepth&) = delete;
  RouteDepth& operator=(const RouteDepth&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};
