#pragma once
// The plain fields of a data-model record described once, as a table of (number, name, member):
// encode, fetch by number or name, insert and comparison all walk the same table, so a field
// is added in one place.
#include <bit>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/object/Context.h"
#include "lib/util/SimpleVector.h"

template <class R>
struct RecordField {
  ZQ_Specification spec;
  const char* name;  // the name expressions and queries use
  std::variant<int R::*, int64_t R::*, string R::*, double R::*, Vector<string> R::*,
               Vector<int> R::*>
      member;
  bool date = false;  // an int64_t member sent as a date
};

namespace record_fields {

// Tables end with an entry whose number is SPEC_None.

// The table's entry for spec, or null.
template <class R>
const RecordField<R>* find(const RecordField<R>* table, ZQ_Specification spec) {
  for (; table->spec != SPEC_None; ++table)
    if (table->spec == spec) return table;
  return nullptr;
}

// A new element holding the field's value.
template <class R>
Element* fetch(R& record, const RecordField<R>& field) {
  if (auto m = std::get_if<int R::*>(&field.member)) return Element::allocate_int(record.*(*m));
  if (auto m = std::get_if<int64_t R::*>(&field.member))
    return field.date ? Element::allocate_date(record.*(*m))
                      : Element::allocate_int64(record.*(*m));
  if (auto m = std::get_if<double R::*>(&field.member))
    return Element::allocate_float(record.*(*m));
  if (auto m = std::get_if<Vector<string> R::*>(&field.member))
    return Element::allocate_array(KIND_String, record.*(*m));
  if (auto m = std::get_if<Vector<int> R::*>(&field.member))
    return Element::allocate_array(KIND_Integer, record.*(*m));
  return Element::allocate_string(record.*std::get<string R::*>(field.member));
}

// Stores a decoded value; 0 when it is of a kind the field cannot take.
template <class R>
int insert(R& record, const RecordField<R>& field, Element* value) {
  if (value == nullptr) return 0;
  if (auto m = std::get_if<string R::*>(&field.member)) {
    if (value->type() != KIND_String) return 0;
    value->to_string(record.*(*m));
    return 1;
  }
  if (auto m = std::get_if<int R::*>(&field.member)) {
    if (value->type() != KIND_Integer && value->type() != KIND_Bool) return 0;
    return value->to_int(record.*(*m));
  }
  if (auto m = std::get_if<double R::*>(&field.member)) {
    if (value->type() != KIND_Float && value->type() != KIND_Integer && value->type() != KIND_Int64)
      return 0;
    return value->to_float(record.*(*m));
  }
  // to_vector refuses an array whose items are of another kind.
  if (auto m = std::get_if<Vector<string> R::*>(&field.member))
    return value->type() == KIND_Array && value->to_vector(record.*(*m)) ? 1 : 0;
  if (auto m = std::get_if<Vector<int> R::*>(&field.member))
    return value->type() == KIND_Array && value->to_vector(record.*(*m)) ? 1 : 0;
  if (value->type() != KIND_Integer && value->type() != KIND_Int64 && value->type() != KIND_Date)
    return 0;
  long wide = 0;
  if (!value->to_int64(wide)) return 0;
  record.*std::get<int64_t R::*>(field.member) = wide;
  return 1;
}

// Routes every field of the table; 1 when all went out.
template <class R>
int encode(R& record, const RecordField<R>* table, ZqStream& stream) {
  for (; table->spec != SPEC_None; ++table)
    if (!record.route_variable(stream, table->spec)) return 0;
  return 1;
}

// The positional form: each field's value in table order, without numbers or kinds.
template <class R>
int fastPath(R& record, const RecordField<R>* table, ZqStream& stream) {
  for (; table->spec != SPEC_None; ++table) {
    const int ok = std::visit(
        [&](auto member) -> int {
          auto& slot = record.*member;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(slot)>, double>) {
            // As its bit pattern: the positional form has no floating-point item.
            uint64_t bits = std::bit_cast<uint64_t>(slot);
            if (!stream.route(bits)) return 0;
            slot = std::bit_cast<double>(bits);
            return 1;
          } else {
            return stream.route(slot);
          }
        },
        table->member);
    if (!ok) return 0;
  }
  return 1;
}

template <class R>
bool equal(const R& a, const R& b, const RecordField<R>* table) {
  for (; table->spec != SPEC_None; ++table) {
    const RecordField<R>& field = *table;
    bool same = std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(a.*member)>;
          if constexpr (std::is_same_v<M, string>) {
            return strcmpx((a.*member).data(), (b.*member).data()) == 0;
          } else if constexpr (std::is_same_v<M, Vector<string>> || std::is_same_v<M, Vector<int>>) {
            const M& x = a.*member;
            const M& y = b.*member;
            if (x.size() != y.size()) return false;
            for (int i = 0; i < x.size(); ++i)
              if (!(x[i] == y[i])) return false;
            return true;
          } else {
            return a.*member == b.*member;
          }
        },
        field.member);
    if (!same) return false;
  }
  return true;
}

// The table's names in the form Context::fetch(const char*) walks, built once per class.
template <class R>
const ContextFieldName* names(const RecordField<R>* table) {
  static const std::vector<ContextFieldName> built = [&] {
    std::vector<ContextFieldName> out;
    for (; table->spec != SPEC_None; ++table) out.push_back({table->name, table->spec});
    out.push_back({nullptr, SPEC_None});
    return out;
  }();
  return built.data();
}

}  // namespace record_fields

// A data-model record: Context with the defaults for the field numbers that its table does
// not hold, and the routing of records it contains. An unknown field fails the decode: a
// record of ours that carries fields we never send is damaged, and its other values cannot be
// trusted.
class ModelRecord : public Context {
 protected:
  virtual Element* fetchMore(ZQ_Specification spec) {
    report_fetch_unknown(spec);
    return nullptr;
  }
  virtual int insertMore(ZQ_Specification spec, Element*) {
    report_insert_unknown(spec, nullptr);
    return 0;
  }
  // The number, then the contained record (a list or a single record).
  static int routeChild(ZqStream& stream, ZQ_Specification spec, Context* child) {
    int number = spec;
    return stream.route(number) && child->route(stream) ? 1 : 0;
  }
  // Reads a contained record into the slot: in place when it holds one, else a new record of
  // the program's class for the kind, on which the slot takes a reference.
  template <class T>
  static int decodeChild(ZqStream& stream, T*& slot, const char* label) {
    Element* element = slot;
    if (!Element::route_decode(stream, element)) return 0;
    if (element == slot) return 1;
    T* typed = dynamic_cast<T*>(element);
    if (typed == nullptr) {
      report_wrong_kind(element, label);
      Element::free_elem(element);
      return 0;
    }
    typed->get_ref(label);
    if (slot) slot->rel_ref(label);
    slot = typed;
    return 1;
  }
  // A contained record that always exists (a list, a member record), decoded in place.
  static int decodeInPlace(ZqStream& stream, Context& list) {
    Element* element = &list;
    return Element::route_decode(stream, element) && element == &list ? 1 : 0;
  }
};

// Declares the table-driven overrides of record class R (its table is R::fields); the bodies
// come from ZQ_RECORD_FIELDS_BODY(R) in the source, after the table.
#define ZQ_RECORD_FIELDS(R)                                                 \
  using Context::fetch;                                                     \
  Element* fetch(ZQ_Specification spec) override;                           \
  int do_insert(ZQ_Specification spec, Element* value) override;          \
  const ContextFieldName* fieldNames() const override;                      \
  static const RecordField<R> fields[];

#define ZQ_RECORD_FIELDS_BODY(R)                                                              \
  Element* R::fetch(ZQ_Specification spec) {                                                  \
    if (auto f = record_fields::find(R::fields, spec)) return record_fields::fetch(*this, *f); \
    return fetchMore(spec);                                                                   \
  }                                                                                           \
  int R::do_insert(ZQ_Specification spec, Element* value) {                                   \
    if (auto f = record_fields::find(R::fields, spec))                                        \
      return record_fields::insert(*this, *f, value);                                         \
    return insertMore(spec, value);                                                           \
  }                                                                                           \
  const ContextFieldName* R::fieldNames() const { return record_fields::names(R::fields); }
