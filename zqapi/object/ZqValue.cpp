#include "zqapi/object/ZqValue.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "zqapi/log/Debug.h"

namespace {

int clampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The least an item takes on the wire, which bounds a decoded count.
template <class T>
constexpr uint64_t itemWireBytes() {
  return sizeof(T) == 8 ? 8 : 4;
}

string itemText(int v) { return string(v); }
string itemText(int64_t v) { return string(static_cast<long long>(v)); }
string itemText(const string& v) { return v; }
string itemText(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.17g", v);
  return string(text);
}

template <class T>
int routeItem(ZqStream& stream, T& item) {
  if constexpr (std::is_same_v<T, double>)
    return xdr_double(stream.xdr(), &item) ? 1 : 0;
  else
    return stream.route(item);
}

}  // namespace

int ZqValue::route(ZqStream& stream) {
  int kind = type();
  if (!stream.route(kind)) return 0;
  if (stream.isDecoding() && kind != type()) {
    dprintfx(D_ALWAYS, "%s: Expected a value of kind %s but received kind %d.\n", dprintf_command(),
             type_to_string(type()), kind);
    return 0;
  }
  return routeBody(stream);
}

ZqValue* ZqValue::decodeNew(ZqStream& stream, ZQ_Type kind) {
  ZqValue* value = nullptr;
  switch (kind) {
    case KIND_Integer: value = new ZqInteger; break;
    case KIND_Int64: value = new ZqInteger64; break;
    case KIND_Float: value = new ZqFloat; break;
    case KIND_String: value = new ZqString; break;
    case KIND_Datum: value = new ZqDatum; break;
    case KIND_Bool: value = new ZqBoolean; break;
    case KIND_Date: value = new ZqDate; break;
    case KIND_Array: {
      int itemKind = 0;
      if (!stream.route(itemKind)) return nullptr;
      ZqArray* array = ZqArray::make(static_cast<ZQ_Type>(itemKind));
      if (array == nullptr) {
        dprintfx(D_ALWAYS, "%s: Received an array of the unknown item kind %d.\n",
                 dprintf_command(), itemKind);
        return nullptr;
      }
      if (!array->routeItems(stream)) {
        delete array;
        return nullptr;
      }
      return array;
    }
    default:
      dprintfx(D_ALWAYS, "%s: Received an element of the unknown kind %d.\n", dprintf_command(),
               static_cast<int>(kind));
      return nullptr;
  }
  if (!value->routeBody(stream)) {
    delete value;
    return nullptr;
  }
  return value;
}

string& ZqInteger::to_string(string& out) {
  out = string(value_);
  return out;
}
int ZqInteger::to_int(int& out) {
  out = value_;
  return 1;
}
int ZqInteger::to_int64(long& out) {
  out = value_;
  return 1;
}
int ZqInteger::to_float(double& out) {
  out = value_;
  return 1;
}

string& ZqInteger64::to_string(string& out) {
  out = string(static_cast<long long>(value_));
  return out;
}
int ZqInteger64::to_int(int& out) {
  out = clampToInt(value_);
  return 1;
}
int ZqInteger64::to_int64(long& out) {
  out = value_;
  return 1;
}
int ZqInteger64::to_float(double& out) {
  out = static_cast<double>(value_);
  return 1;
}

string& ZqFloat::to_string(string& out) {
  out = itemText(value_);
  return out;
}
int ZqFloat::to_int(int& out) {
  if (std::isnan(value_)) return 0;
  if (value_ >= static_cast<double>(INT_MAX))
    out = INT_MAX;
  else if (value_ <= static_cast<double>(INT_MIN))
    out = INT_MIN;
  else
    out = static_cast<int>(value_);
  return 1;
}
int ZqFloat::to_int64(long& out) {
  if (std::isnan(value_)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double limit = 9223372036854775808.0;
  if (value_ >= limit)
    out = LONG_MAX;
  else if (value_ < -limit)
    out = LONG_MIN;
  else
    out = static_cast<long>(value_);
  return 1;
}
int ZqFloat::to_float(double& out) {
  out = value_;
  return 1;
}
int ZqFloat::routeBody(ZqStream& stream) { return xdr_double(stream.xdr(), &value_) ? 1 : 0; }

string& ZqString::to_string(string& out) {
  out = value_;
  return out;
}

ZqDatum::ZqDatum(const void* bytes, int length) {
  if (bytes != nullptr && length > 0) {
    const char* p = static_cast<const char*>(bytes);
    bytes_.assign(p, p + length);
  }
}

int ZqDatum::routeBody(ZqStream& stream) {
  datum d{bytes_.data(), length()};
  if (!stream.isDecoding()) return stream.isEncoding() ? stream.route(&d) : 1;
  d = {nullptr, 0};
  if (!stream.route(&d)) return 0;
  bytes_.assign(d.dptr, d.dptr + d.dsize);
  delete[] d.dptr;
  return 1;
}

string& ZqBoolean::to_string(string& out) {
  out = value_ ? "TRUE" : "FALSE";
  return out;
}
int ZqBoolean::to_int(int& out) {
  out = value_ ? 1 : 0;
  return 1;
}
int ZqBoolean::to_int64(long& out) {
  out = value_ ? 1 : 0;
  return 1;
}
int ZqBoolean::routeBody(ZqStream& stream) {
  int v = value_ ? 1 : 0;
  if (!stream.route(v)) return 0;
  value_ = v != 0;
  return 1;
}

string& ZqDate::to_string(string& out) {
  out = string(static_cast<long long>(seconds_));
  return out;
}
int ZqDate::to_int(int& out) {
  out = clampToInt(seconds_);
  return 1;
}
int ZqDate::to_int64(long& out) {
  out = seconds_;
  return 1;
}

int ZqArray::routeBody(ZqStream& stream) {
  int kind = itemKind();
  if (!stream.route(kind)) return 0;
  if (stream.isDecoding() && kind != itemKind()) {
    dprintfx(D_ALWAYS, "%s: Expected an array of %s but received items of kind %d.\n",
             dprintf_command(), type_to_string(itemKind()), kind);
    return 0;
  }
  return routeItems(stream);
}

ZqArray* ZqArray::make(ZQ_Type itemKind) {
  switch (itemKind) {
    case KIND_Integer: return new ZqArrayOf<int>;
    case KIND_Int64: return new ZqArrayOf<int64_t>;
    case KIND_Float: return new ZqArrayOf<double>;
    case KIND_String: return new ZqArrayOf<string>;
    default: return nullptr;
  }
}

template <class T>
string& ZqArrayOf<T>::to_string(string& out) {
  out = "";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += " ";
    out += itemText(items_[i]);
  }
  return out;
}

template <class T>
int ZqArrayOf<T>::to_vector(GenericVector& out) {
  auto* target = dynamic_cast<SimpleVector<T>*>(&out);
  if (target == nullptr || items_.size() > static_cast<size_t>(INT_MAX)) return 0;
  // Exactly the items, keeping the target's increment: filling the target itself would leave
  // a whole increment of empty slots behind, kilobytes for a list that grows in big steps.
  SimpleVector<T> exact(static_cast<int>(items_.size()), target->increment());
  for (const T& item : items_) exact.insert(item);
  exact.assign(target);
  return 1;
}

template <class T>
int ZqArrayOf<T>::routeItems(ZqStream& stream) {
  if (items_.size() > static_cast<size_t>(INT_MAX)) return 0;
  int count = static_cast<int>(items_.size());
  if (!stream.route(count)) return 0;
  if (stream.isDecoding()) {
    if (count < 0 ||
        !stream.admitDecode(static_cast<uint64_t>(count), sizeof(T), itemWireBytes<T>()))
      return 0;
    items_.assign(static_cast<size_t>(count), T{});
  }
  if (!stream.isEncoding() && !stream.isDecoding()) return 1;
  for (T& item : items_)
    if (!routeItem(stream, item)) return 0;
  return 1;
}

template class ZqArrayOf<int>;
template class ZqArrayOf<int64_t>;
template class ZqArrayOf<double>;
template class ZqArrayOf<string>;
