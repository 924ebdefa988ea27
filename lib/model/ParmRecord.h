#pragma once
// The base of the commands' parameter and result records, and their field tables.
//
// A parameter or result record is sent whole: every field of its table as a (number, element)
// pair, the tables of its base classes first, then the records it contains. Its tables may
// hold the list fields that requests carry (names, numbers), which travel as arrays; the
// object model bounds an array's count by what the stream can deliver before allocating.
// A field number that none of the tables knows fails the decode: the record is damaged.
//
// Nothing in these records is proof of who sent them: a user name, a user id or an
// administrator mark in a request is what the sender claims, and the daemons compare it with
// the sender the transport proved.
#include <cstdint>
#include <variant>

#include "lib/model/RecordFields.h"
#include "lib/util/SimpleVector.h"

template <class R>
struct ParmField {
  ZQ_Specification spec;
  const char* name;  // the label printData shows
  std::variant<int R::*, int64_t R::*, string R::*, Vector<string> R::*, Vector<int> R::*,
               Vector<int64_t> R::*, Vector<unsigned> R::*>
      member;
};

namespace parm_fields {

// Tables end with an entry whose number is SPEC_None.
template <class R>
const ParmField<R>* find(const ParmField<R>* table, ZQ_Specification spec) {
  for (; table->spec != SPEC_None; ++table)
    if (table->spec == spec) return table;
  return nullptr;
}

// Unsigned words travel as the integers of the same bits.
inline Element* unsignedArray(const Vector<unsigned>& words) {
  SimpleVector<int> bits(0, 5);
  for (int k = 0; k < words.size(); ++k) bits.insert(static_cast<int>(words[k]));
  return Element::allocate_array(KIND_Integer, bits);
}

template <class R>
Element* fetch(const R& record, const ParmField<R>& field) {
  return std::visit(
      [&](auto member) -> Element* {
        using M = std::remove_cvref_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<M, int>) return Element::allocate_int(record.*member);
        else if constexpr (std::is_same_v<M, int64_t>)
          return Element::allocate_int64(record.*member);
        else if constexpr (std::is_same_v<M, string>)
          return Element::allocate_string(record.*member);
        else if constexpr (std::is_same_v<M, Vector<string>>)
          return Element::allocate_array(KIND_String, record.*member);
        else if constexpr (std::is_same_v<M, Vector<int>>)
          return Element::allocate_array(KIND_Integer, record.*member);
        else if constexpr (std::is_same_v<M, Vector<int64_t>>)
          return Element::allocate_array(KIND_Int64, record.*member);
        else
          return unsignedArray(record.*member);
      },
      field.member);
}

// Stores a decoded value; 0 when it is of a kind the field cannot take.
template <class R>
int insert(R& record, const ParmField<R>& field, Element* value) {
  if (value == nullptr) return 0;
  return std::visit(
      [&](auto member) -> int {
        auto& slot = record.*member;
        using M = std::remove_cvref_t<decltype(slot)>;
        if constexpr (std::is_same_v<M, int>) {
          if (value->type() != KIND_Integer && value->type() != KIND_Bool) return 0;
          return value->to_int(slot);
        } else if constexpr (std::is_same_v<M, int64_t>) {
          if (value->type() != KIND_Integer && value->type() != KIND_Int64 &&
              value->type() != KIND_Date)
            return 0;
          long wide = 0;
          if (!value->to_int64(wide)) return 0;
          slot = wide;
          return 1;
        } else if constexpr (std::is_same_v<M, string>) {
          if (value->type() != KIND_String) return 0;
          value->to_string(slot);
          return 1;
        } else if constexpr (std::is_same_v<M, Vector<unsigned>>) {
          SimpleVector<int> bits(0, 5);
          if (value->type() != KIND_Array || !value->to_vector(bits)) return 0;
          slot.resize(0);
          for (int k = 0; k < bits.size(); ++k) slot.insert(static_cast<unsigned>(bits[k]));
          return 1;
        } else {
          // to_vector refuses an array whose items are of another kind.
          return value->type() == KIND_Array && value->to_vector(slot) ? 1 : 0;
        }
      },
      field.member);
}

// Routes every field of the table; 1 when all went out.
template <class R>
int encode(R& record, const ParmField<R>* table, ZqStream& stream) {
  for (; table->spec != SPEC_None; ++table)
    if (!record.route_variable(stream, table->spec)) return 0;
  return 1;
}

void appendValue(string& out, int value);
void appendValue(string& out, int64_t value);
void appendValue(string& out, const string& value);
void appendList(string& out, const Vector<string>& items);
void appendList(string& out, const Vector<int>& items);
void appendList(string& out, const Vector<int64_t>& items);

// One "name: value" line per field; lists as their items separated by blanks. Unsigned word
// lists (integrity data) show only their length.
template <class R>
void describe(const R& record, const ParmField<R>* table, string& out) {
  for (; table->spec != SPEC_None; ++table) {
    out += "  ";
    out += table->name;
    out += ": ";
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using M = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<M, int> || std::is_same_v<M, int64_t> ||
                        std::is_same_v<M, string>)
            appendValue(out, value);
          else if constexpr (std::is_same_v<M, Vector<unsigned>>) {
            appendValue(out, value.size());
            out += " words";
          } else
            appendList(out, value);
        },
        table->member);
    out += "\n";
  }
}

}  // namespace parm_fields

// The root of the parameter and result record classes: no fields of its own, and a text form
// of the record (printData) made from the tables.
class ParmRecord : public ModelRecord {
 public:
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override { return fetchMore(spec); }
  int do_insert(ZQ_Specification spec, Element* value) override {
    return insertMore(spec, value);
  }
  int encode(ZqStream&) override { return 1; }

  // The record as text: its class name, then one line per field (base classes first).
  string dataText() const {
    string out = type_name();
    out += ":\n";
    describe(out);
    describeChildren(out);
    return out;
  }
  // Logs dataText() under the categories of mask, line by line.
  void printData(uint64_t mask) const;

 protected:
  virtual void describe(string&) const {}
  // The contained records' text, after the fields.
  virtual void describeChildren(string&) const {}
};

// Declares the table-driven overrides of class R (its table is R::fields); the bodies come
// from ZQ_PARM_FIELDS_BODY(R, Base) in the source, after the table, Base being the class R
// derives from. Each level's encode routes its base's fields, its own table, then its own
// routeChildren. A class that contains records defines routeChildren itself and reads them in
// decode; its body macro is then ZQ_PARM_FIELDS_BODY_CHILDREN.
#define ZQ_PARM_FIELDS(R)                                          \
  using Context::fetch;                                            \
  Element* fetch(ZQ_Specification spec) override;                  \
  int do_insert(ZQ_Specification spec, Element* value) override; \
  int encode(ZqStream& stream) override;                           \
  static const ParmField<R> fields[];                              \
                                                                   \
 protected:                                                        \
  void describe(string& out) const override;                       \
  int routeChildren(ZqStream& stream);                             \
                                                                   \
 public:

#define ZQ_PARM_FIELDS_BODY_CHILDREN(R, Base)                                           \
  Element* R::fetch(ZQ_Specification spec) {                                            \
    if (auto f = parm_fields::find(R::fields, spec)) return parm_fields::fetch(*this, *f); \
    return Base::fetch(spec);                                                           \
  }                                                                                     \
  int R::do_insert(ZQ_Specification spec, Element* value) {                             \
    if (auto f = parm_fields::find(R::fields, spec))                                    \
      return parm_fields::insert(*this, *f, value);                                     \
    return Base::do_insert(spec, value);                                                \
  }                                                                                     \
  int R::encode(ZqStream& stream) {                                                     \
    return Base::encode(stream) && parm_fields::encode(*this, R::fields, stream) &&     \
                   routeChildren(stream)                                                \
               ? 1                                                                      \
               : 0;                                                                     \
  }                                                                                     \
  void R::describe(string& out) const {                                                 \
    Base::describe(out);                                                                \
    parm_fields::describe(*this, R::fields, out);                                       \
  }

#define ZQ_PARM_FIELDS_BODY(R, Base)    \
  ZQ_PARM_FIELDS_BODY_CHILDREN(R, Base) \
  int R::routeChildren(ZqStream&) { return 1; }

// Records held by a result record, each with one reference: on the wire an XDR count, then
// each record with its kind. A decode appends what it reads; a count the stream cannot
// deliver is refused before anything is made.
template <class T>
class HeldRecords {
 public:
  HeldRecords() = default;
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;
  ~HeldRecords() { clear(); }

  int size() const { return items_.size(); }
  T* operator[](int k) const { return items_[k]; }
  // Takes a reference on the record.
  void append(T* record, const char* label) {
    record->get_ref(label);
    items_.insert(record);
  }
  void clear();
  int route(ZqStream& stream, const char* label);

 private:
  SimpleVector<T*> items_{0, 5};
};

// Adds the allocators of every parameter and result record kind to the context factory.
void register_parameter_records();

template <class T>
void HeldRecords<T>::clear() {
  for (int k = 0; k < items_.size(); ++k)
    items_[k]->rel_ref("void HeldRecords<T>::clear()");
  items_.resize(0);
}

template <class T>
int HeldRecords<T>::route(ZqStream& stream, const char* label) {
  int count = items_.size();
  if (!stream.route(count)) return 0;
  if (!stream.isDecoding()) {
    for (int k = 0; k < items_.size(); ++k) {
      Element* element = items_[k];
      if (!Element::route_element(stream, element)) return 0;
    }
    return 1;
  }
  // Every record takes at least its kind, sub_type and end marker on the wire.
  if (count < 0 || !stream.admitDecode(static_cast<uint64_t>(count), sizeof(T*), 12)) return 0;
  for (int k = 0; k < count; ++k) {
    Element* element = nullptr;
    if (!Element::route_decode(stream, element)) return 0;
    T* typed = dynamic_cast<T*>(element);
    if (typed == nullptr) {
      if (element) Context::report_wrong_kind(element, label);
      Element::free_elem(element);
      return 0;
    }
    append(typed, label);
  }
  return 1;
}
