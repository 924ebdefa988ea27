#pragma once
// The typed value of the object model: the interface that every value and every record
// (Context) implements. Values (integers, texts, arrays, ...) belong to whoever holds the
// pointer and are freed with deallocate(); records are shared by reference count and their
// deallocate() does nothing. The value classes, the allocators and the wire routines are in
// the library half (zqapi/object).
//
// On the wire an element is an XDR int kind followed by its body; kind 0 (KIND_Null) stands
// for "no element" and has no body (docs/wire-format.md).
#include <cstdint>
#include <type_traits>

#include "lib/object/Registry.h"
#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Context;
struct ELEM;

// Operators of the expression operations.
enum class Operator { Plus, Minus, Multiply, Divide, Lt, Le, Gt, Ge, Eq, Ne, And, Or };

class Element {
 public:
  virtual ~Element() {}
  virtual ZQ_Type type() const = 0;
  virtual ZQ_Type sub_type() const { return type(); }
  virtual const char* type_name() { return type_to_string(sub_type()); }
  // Conversions answer 0 and leave out untouched when the value does not convert.
  virtual string& to_string(string& out) {
    out = "";
    return out;
  }
  virtual int to_int(int&) { return 0; }
  virtual int to_int64(long&) { return 0; }
  virtual int to_float(double&) { return 0; }
  virtual int to_vector(GenericVector&) { return 0; }
  virtual int to_ELEM(ELEM*&) { return 0; }
  virtual void deallocate() { delete this; }
  // Writes or reads the element together with its kind; 1 on success.
  virtual int route(ZqStream& stream) = 0;
  // Operators a value does not support answer null.
  virtual Element* arithmetic(Element*, Operator) { return nullptr; }
  virtual Element* logical(Element*, Operator) { return nullptr; }
  virtual Element* unary_plus() { return nullptr; }
  virtual Element* unary_minus() { return nullptr; }
  virtual Element* unary_not() { return nullptr; }
  virtual Element* eval(Vector<Context*>&) { return nullptr; }
  // A value class makes a new copy; the default (and every record) answers itself.
  virtual Element* copy() { return this; }
  virtual void clear() = 0;

  // New values, for the caller to deallocate.
  static Element* allocate_int(int value);
  static Element* allocate_int64(int64_t value);
  static Element* allocate_float(double value);
  static Element* allocate_string(const char* text);
  static Element* allocate_string(const string& text) { return allocate_string(text.data()); }
  static Element* allocate_bool(bool value);
  // Seconds since the epoch.
  static Element* allocate_date(int64_t seconds);
  // A copy of the bytes.
  static Element* allocate_datum(const void* bytes, int length);
  // An array of the items of a SimpleVector whose element type matches the item kind:
  // int (KIND_Integer), int64_t (KIND_Int64), double (KIND_Float) or string (KIND_String).
  // Null for any other pairing.
  static Element* allocate_array(ZQ_Type itemKind, const GenericVector& items);
  // Frees a value; deletes a record that nobody holds a reference on; leaves a referenced
  // record alone. Null is allowed.
  static void free_elem(Element* element);

  // Reads one element. With element set, the element reads itself in place (a record checks
  // that the stream carries its kind). With element null, a new element of the kind on the
  // stream is made (records by the context factory) and left in element; kind 0 leaves it
  // null and succeeds. 1 on success; on failure nothing new is left behind.
  static int route_decode(ZqStream& stream, Element*& element);
  // The rest of route_decode once the kind has been read (a decoder that looked at it first).
  static int route_decode_kind(ZqStream& stream, int kind, Element*& element);
  // Writes an element (kind 0 for null) or, on a decoding stream, route_decode.
  static int route_element(ZqStream& stream, Element*& element);

  // When set, every field a record encodes through route_variable is traced under D_SDO.
  static int trace_sdo;
};

// Arrays of element and record pointers travel as the elements themselves (kind and body). A
// decoded slot that held a record is decoded in place; an empty slot receives a new element,
// which must be of the slot's class. New elements belong to whoever holds the array.
template <class T>
requires std::is_base_of_v<Element, T>
struct StreamElement<T*> {
  static constexpr uint64_t wireBytes = 4;
  static int route(ZqStream& stream, T*& slot) {
    Element* element = slot;
    if (!stream.isDecoding())
      return stream.isEncoding() ? Element::route_element(stream, element) : 1;
    if (!Element::route_decode(stream, element)) return 0;
    if (element == slot) return 1;
    T* typed = dynamic_cast<T*>(element);
    if (element != nullptr && typed == nullptr) {
      Element::free_elem(element);
      return 0;
    }
    slot = typed;
    return 1;
  }
};
