#pragma once
// The plain fields of a data-model record described once, as a table of (number, name, member):
// encode, fetch by number or name, insert and comparison all walk the same table, so a field
// is added in one place.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/object/Context.h"
#include "lib/util/SimpleVector.h"

// A part of a record that most records never need, made the first time it is written: until
// then it costs one pointer, and reading it gives the part's defaults. Once made it lasts as
// long as the record, so a reference to it stays good.
template <class P>
class OnDemand {
 public:
  OnDemand() = default;
  ~OnDemand() { delete part_.load(std::memory_order_acquire); }
  OnDemand(const OnDemand&) = delete;
  OnDemand& operator=(const OnDemand&) = delete;

  // The part, made now when it was not; made once even when two threads ask at once.
  P& make() {
    if (P* p = part_.load(std::memory_order_acquire)) return *p;
    P* fresh = new P;
    P* expected = nullptr;
    if (part_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *expected;
  }
  // The part, or null when it was never made.
  P* find() const { return part_.load(std::memory_order_acquire); }
  // The part, or one that holds the defaults (shared, never written).
  const P& view() const {
    const P* p = find();
    return p ? *p : defaults();
  }
  // Never destroyed: a part's destructor may use statics that exit has already destroyed.
  static const P& defaults() {
    static const P* const none = new P;
    return *none;
  }
  // Decodes into the part with decode(P&): a part made for the decode that it left holding
  // only defaults (P::holdsDefaults) is dropped again. For the record's decode, while no one
  // else can use the part.
  template <class Decode>
  int decodeInto(Decode decode) {
    const bool had = find() != nullptr;
    const int ok = decode(make());
    if (!had) {
      P* p = find();
      if (p->holdsDefaults() && part_.compare_exchange_strong(p, nullptr)) delete p;
    }
    return ok;
  }

 private:
  std::atomic<P*> part_{nullptr};
};

// A field kept in an on-demand part of record R: reading it never makes the part, and a
// decoded value equal to the part's default leaves an unmade part unmade.
template <class R, class T>
struct PartSlot {
  T& (*make)(R&);
  const T& (*value)(const R&);  // the part's, or the default
  const T& (*initial)();        // the default
  bool made(const R& r) const { return &value(r) != &initial(); }
};

template <class M>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using owner = C;
  using type = M;
};

// A text that most records leave empty, made the first time it is given one that is not: until
// then it costs one pointer, and reading it makes nothing. Once made it lasts as long as the
// record, so a reference to it stays good.
class RareText {
 public:
  RareText() = default;
  RareText(const RareText&) = delete;
  RareText& operator=(const RareText& other) { return *this = other.view(); }
  RareText& operator=(const string& text) {
    if (text_.find() != nullptr || text.length() > 0) text_.make() = text;
    return *this;
  }
  RareText& operator=(const char* text) {
    if (text_.find() != nullptr || (text != nullptr && *text != '\0')) text_.make() = text;
    return *this;
  }
  // The text, or the shared empty one.
  const string& view() const { return text_.view(); }
  operator const string&() const { return view(); }
  // The text itself, made now when it was not, for a caller that edits it.
  string& make() { return text_.make(); }
  bool made() const { return text_.find() != nullptr; }
  const char* data() const { return view().data(); }
  int length() const { return view().length(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const RareText& a, const char* b) { return a.view() == b; }
  friend bool operator!=(const RareText& a, const char* b) { return a.view() != b; }
  friend bool operator==(const RareText& a, const string& b) { return a.view() == b; }
  friend bool operator!=(const RareText& a, const string& b) { return a.view() != b; }
  friend bool operator==(const string& a, const RareText& b) { return a == b.view(); }
  friend bool operator!=(const string& a, const RareText& b) { return a != b.view(); }
  friend bool operator==(const RareText& a, const RareText& b) { return a.view() == b.view(); }
  friend bool operator!=(const RareText& a, const RareText& b) { return a.view() != b.view(); }

 private:
  OnDemand<string> text_;
};

// The slot of field Member of the part held by Part: part_field<&R::part, &P::field>().
template <auto Part, auto Member>
constexpr auto part_field() {
  using R = typename member_of<decltype(Part)>::owner;
  using T = typename member_of<decltype(Member)>::type;
  return PartSlot<R, T>{
      [](R& r) -> T& { return (r.*Part).make().*Member; },
      [](const R& r) -> const T& { return (r.*Part).view().*Member; },
      []() -> const T& { return member_of<decltype(Part)>::type::defaults().*Member; }};
}

// The slot of a RareText field: rare_field<&R::field>().
template <auto Member>
constexpr auto rare_field() {
  using R = typename member_of<decltype(Member)>::owner;
  return PartSlot<R, string>{[](R& r) -> string& { return (r.*Member).make(); },
                             [](const R& r) -> const string& { return (r.*Member).view(); },
                             []() -> const string& { return OnDemand<string>::defaults(); }};
}

template <class R>
struct RecordField {
  ZQ_Specification spec;
  const char* name;  // the name expressions and queries use
  std::variant<int R::*, int64_t R::*, string R::*, double R::*, Vector<string> R::*,
               Vector<int> R::*, PartSlot<R, int>, PartSlot<R, int64_t>, PartSlot<R, string>,
               PartSlot<R, Vector<string>>, PartSlot<R, Vector<int>>>
      member;
  bool date = false;  // an int64_t member sent as a date
};

namespace record_fields {

// Tables end with an entry whose number is SPEC_None.

// Where each number of one table stands, so that a decode does not walk the table for every
// field it reads: by offset from the lowest number, or sorted when the numbers lie far apart.
template <class R>
struct FieldIndex {
  const RecordField<R>* table = nullptr;
  int low = 0;
  std::vector<uint16_t> at;                  // number - low -> position + 1; 0: none
  std::vector<std::pair<int, int>> sorted;   // (number, position) when at is empty

  explicit FieldIndex(const RecordField<R>* t) : table(t) {
    int lo = 0, hi = -1;
    int n = 0;
    for (const RecordField<R>* f = t; f->spec != SPEC_None; ++f, ++n) {
      if (n == 0 || f->spec < lo) lo = f->spec;
      if (n == 0 || f->spec > hi) hi = f->spec;
    }
    low = lo;
    if (n > 0 && n < 65535 && hi - lo < 16384) {
      at.assign(size_t(hi - lo + 1), 0);
      // The first entry of a number wins, as the walk found it.
      for (int k = n - 1; k >= 0; --k) at[size_t(t[k].spec - lo)] = uint16_t(k + 1);
    } else {
      for (int k = 0; k < n; ++k) sorted.emplace_back(int(t[k].spec), k);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
    }
  }
  const RecordField<R>* find(int spec) const {
    if (!at.empty()) {
      if (spec < low || spec - low >= int(at.size())) return nullptr;
      const uint16_t k = at[size_t(spec - low)];
      return k ? table + (k - 1) : nullptr;
    }
    auto it = std::lower_bound(sorted.begin(), sorted.end(), spec,
                               [](const auto& x, int v) { return x.first < v; });
    return it != sorted.end() && it->first == spec ? table + it->second : nullptr;
  }
};

// The table's entry for spec, or null.
template <class R>
const RecordField<R>* find(const RecordField<R>* table, ZQ_Specification spec) {
  // A class has a table or two; each index is built once, on first use, and never freed.
  static std::atomic<const FieldIndex<R>*> built[4];
  for (auto& slot : built) {
    const FieldIndex<R>* index = slot.load(std::memory_order_acquire);
    if (index == nullptr) {
      auto* made = new FieldIndex<R>(table);
      if (slot.compare_exchange_strong(index, made, std::memory_order_acq_rel))
        index = made;
      else
        delete made;
    }
    if (index->table == table) return index->find(spec);
  }
  for (; table->spec != SPEC_None; ++table)
    if (table->spec == spec) return table;
  return nullptr;
}

// One value of each kind a field may hold.
inline Element* fetchValue(int v, bool) { return Element::allocate_int(v); }
inline Element* fetchValue(int64_t v, bool date) {
  return date ? Element::allocate_date(v) : Element::allocate_int64(v);
}
inline Element* fetchValue(double v, bool) { return Element::allocate_float(v); }
inline Element* fetchValue(const Vector<string>& v, bool) {
  return Element::allocate_array(KIND_String, v);
}
inline Element* fetchValue(const Vector<int>& v, bool) {
  return Element::allocate_array(KIND_Integer, v);
}
inline Element* fetchValue(const string& v, bool) { return Element::allocate_string(v); }

// Stores a decoded value; 0 when it is of a kind the field cannot take.
inline int insertValue(string& slot, Element* value) {
  if (value->type() != KIND_String) return 0;
  value->to_string(slot);
  return 1;
}
inline int insertValue(int& slot, Element* value) {
  if (value->type() != KIND_Integer && value->type() != KIND_Bool) return 0;
  return value->to_int(slot);
}
inline int insertValue(double& slot, Element* value) {
  if (value->type() != KIND_Float && value->type() != KIND_Integer && value->type() != KIND_Int64)
    return 0;
  return value->to_float(slot);
}
// to_vector refuses an array whose items are of another kind.
inline int insertValue(Vector<string>& slot, Element* value) {
  return value->type() == KIND_Array && value->to_vector(slot) ? 1 : 0;
}
inline int insertValue(Vector<int>& slot, Element* value) {
  return value->type() == KIND_Array && value->to_vector(slot) ? 1 : 0;
}
inline int insertValue(int64_t& slot, Element* value) {
  if (value->type() != KIND_Integer && value->type() != KIND_Int64 && value->type() != KIND_Date)
    return 0;
  long wide = 0;
  if (!value->to_int64(wide)) return 0;
  slot = wide;
  return 1;
}

// The positional form of one value.
template <class T>
int routeValue(ZqStream& stream, T& slot) {
  if constexpr (std::is_same_v<T, double>) {
    // As its bit pattern: the positional form has no floating-point item.
    uint64_t bits = std::bit_cast<uint64_t>(slot);
    if (!stream.route(bits)) return 0;
    slot = std::bit_cast<double>(bits);
    return 1;
  } else {
    return stream.route(slot);
  }
}

template <class T>
bool sameValue(const T& x, const T& y) {
  if constexpr (std::is_same_v<T, string>) {
    return strcmpx(x.data(), y.data()) == 0;
  } else if constexpr (std::is_same_v<T, Vector<string>> || std::is_same_v<T, Vector<int>>) {
    if (x.size() != y.size()) return false;
    for (int i = 0; i < x.size(); ++i)
      if (!(x[i] == y[i])) return false;
    return true;
  } else {
    return x == y;
  }
}

template <class>
struct is_part_slot : std::false_type {};
template <class R, class T>
struct is_part_slot<PartSlot<R, T>> : std::true_type {};

// A value read for a field kept in an on-demand part: into the part when it is made or when
// the value differs from the default, so that decoding a record whose part holds only
// defaults makes nothing.
template <class R, class T, class Read>
int intoPart(R& record, const PartSlot<R, T>& slot, Read read) {
  if (slot.made(record)) return read(slot.make(record));
  T scratch = slot.initial();
  const int ok = read(scratch);
  if (ok && !sameValue(scratch, slot.initial())) slot.make(record) = scratch;
  return ok;
}

// A new element holding the field's value.
template <class R>
Element* fetch(R& record, const RecordField<R>& field) {
  return std::visit(
      [&](auto member) -> Element* {
        if constexpr (is_part_slot<decltype(member)>::value)
          return fetchValue(member.value(record), field.date);
        else
          return fetchValue(record.*member, field.date);
      },
      field.member);
}

// Stores a decoded value; 0 when it is of a kind the field cannot take.
template <class R>
int insert(R& record, const RecordField<R>& field, Element* value) {
  if (value == nullptr) return 0;
  return std::visit(
      [&](auto member) -> int {
        if constexpr (is_part_slot<decltype(member)>::value)
          return intoPart(record, member, [&](auto& slot) { return insertValue(slot, value); });
        else
          return insertValue(record.*member, value);
      },
      field.member);
}

// Whether a value of wire kind kind can be read straight into a slot of type T.
template <class T>
bool takesDirect(int kind) {
  if constexpr (std::is_same_v<T, int>) return kind == KIND_Integer;
  if constexpr (std::is_same_v<T, int64_t>) return kind == KIND_Int64 || kind == KIND_Date;
  if constexpr (std::is_same_v<T, string>) return kind == KIND_String;
  return false;
}

// Reads a value of wire kind kind straight into the field: 1 or 0 as the stream gives, -1
// (nothing read) when the field takes that kind only through insert (conversions, arrays,
// doubles).
template <class R>
int decodeValue(R& record, const RecordField<R>& field, int kind, ZqStream& stream) {
  return std::visit(
      [&](auto member) -> int {
        if constexpr (is_part_slot<decltype(member)>::value) {
          using T = std::remove_cv_t<std::remove_reference_t<decltype(member.initial())>>;
          if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
                        std::is_same_v<T, string>) {
            if (!takesDirect<T>(kind)) return -1;
            return intoPart(record, member, [&](T& slot) { return stream.route(slot); });
          } else {
            return -1;
          }
        } else {
          using T = std::remove_reference_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
                        std::is_same_v<T, string>) {
            if (!takesDirect<T>(kind)) return -1;
            return stream.route(record.*member);
          } else {
            return -1;
          }
        }
      },
      field.member);
}

// The (number, element) pair of one field as route_variable sends it, written straight from
// the field for the kinds whose element is a plain word, hyper or text (no element is made);
// -1 (nothing written) for the others.
template <class R>
int encodeDirect(R& record, const RecordField<R>& field, ZqStream& stream) {
  return std::visit(
      [&](auto member) -> int {
        const auto& value = [&]() -> const auto& {
          if constexpr (is_part_slot<decltype(member)>::value)
            return member.value(record);
          else
            return record.*member;
        }();
        using T = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
        if constexpr (!std::is_same_v<T, int> && !std::is_same_v<T, int64_t> &&
                      !std::is_same_v<T, string>) {
          return -1;
        } else {
          int kind = KIND_String;
          if constexpr (std::is_same_v<T, int>) kind = KIND_Integer;
          if constexpr (std::is_same_v<T, int64_t>) kind = field.date ? KIND_Date : KIND_Int64;
          if (Element::trace_sdo) Context::trace_sdo_encode(field.spec);
          int number = field.spec;
          // Encoding only reads the value.
          const int ok = stream.route(number) && stream.route(kind) &&
                         stream.route(const_cast<T&>(value));
          Context::trace_route(ok, field.spec, record.type_name());
          return ok;
        }
      },
      field.member);
}

// Routes every field of the table; 1 when all went out. A field the record's fetch answers
// otherwise than from the table goes through fetch.
template <class R>
int encode(R& record, const RecordField<R>* table, ZqStream& stream) {
  if (!stream.isEncoding()) return 0;
  for (; table->spec != SPEC_None; ++table) {
    const int direct =
        record.fetchesTableValue(table->spec) ? encodeDirect(record, *table, stream) : -1;
    if (direct == 0) return 0;
    if (direct < 0 && !record.route_variable(stream, table->spec)) return 0;
  }
  return 1;
}

// The positional form: each field's value in table order, without numbers or kinds.
template <class R>
int fastPath(R& record, const RecordField<R>* table, ZqStream& stream) {
  for (; table->spec != SPEC_None; ++table) {
    const int ok = std::visit(
        [&](auto member) -> int {
          if constexpr (is_part_slot<decltype(member)>::value) {
            if (!stream.isDecoding()) {
              auto copy = member.value(record);
              return routeValue(stream, copy);
            }
            return intoPart(record, member, [&](auto& slot) { return routeValue(stream, slot); });
          } else {
            return routeValue(stream, record.*member);
          }
        },
        table->member);
    if (!ok) return 0;
  }
  return 1;
}

// Sets the field of to to its value in from.
template <class R>
void copy(R& to, const R& from, const RecordField<R>& field) {
  std::visit(
      [&](auto member) {
        if constexpr (is_part_slot<decltype(member)>::value) {
          if (member.made(from) || member.made(to)) member.make(to) = member.value(from);
        } else {
          to.*member = from.*member;
        }
      },
      field.member);
}

template <class R>
bool equal(const R& a, const R& b, const RecordField<R>* table) {
  for (; table->spec != SPEC_None; ++table) {
    const bool same = std::visit(
        [&](auto member) {
          if constexpr (is_part_slot<decltype(member)>::value)
            return sameValue(member.value(a), member.value(b));
          else
            return sameValue(a.*member, b.*member);
        },
        table->member);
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
  int decodeValue(ZQ_Specification spec, int kind, ZqStream& stream) override; \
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
  int R::decodeValue(ZQ_Specification spec, int kind, ZqStream& stream) {                    \
    if (auto f = record_fields::find(R::fields, spec))                                        \
      return record_fields::decodeValue(*this, *f, kind, stream);                             \
    return -1;                                                                                \
  }                                                                                           \
  const ContextFieldName* R::fieldNames() const { return record_fields::names(R::fields); }
