#pragma once
// The value classes behind Element: integers, 64-bit integers, floats, texts, opaque bytes,
// truth values, dates and arrays of integers, 64-bit integers, floats or texts. Each belongs to
// whoever holds the pointer. On the wire each is its kind (XDR int) and its body:
//   29 Integer  XDR int              56 Int64  XDR hyper          57 Float  XDR double
//   55 String   XDR string           58 Datum  XDR opaque<>       59 Bool   XDR int 0 or 1
//   60 Date     XDR hyper seconds    61 Array  XDR int item kind, XDR int count, the items
// Conversions between numbers clamp to the target's range instead of wrapping.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "lib/object/Element.h"

class ZqValue : public Element {
 public:
  // The kind, then the body; decoding fails unless the stream carries this value's kind.
  int route(ZqStream& stream) override;
  // The body alone.
  virtual int routeBody(ZqStream& stream) = 0;

  // Reads the body of a new value of kind (whose kind word was read already). Null when the
  // kind is not a value kind or the body cannot be read.
  static ZqValue* decodeNew(ZqStream& stream, ZQ_Type kind);
};

class ZqInteger : public ZqValue {
 public:
  explicit ZqInteger(int value = 0) : value_(value) {}
  ZQ_Type type() const override { return KIND_Integer; }
  string& to_string(string& out) override;
  int to_int(int& out) override;
  int to_int64(long& out) override;
  int to_float(double& out) override;
  Element* copy() override { return new ZqInteger(value_); }
  void clear() override { value_ = 0; }
  int routeBody(ZqStream& stream) override { return stream.route(value_); }
  int value() const { return value_; }

 private:
  int value_;
};

class ZqInteger64 : public ZqValue {
 public:
  explicit ZqInteger64(int64_t value = 0) : value_(value) {}
  ZQ_Type type() const override { return KIND_Int64; }
  string& to_string(string& out) override;
  int to_int(int& out) override;
  int to_int64(long& out) override;
  int to_float(double& out) override;
  Element* copy() override { return new ZqInteger64(value_); }
  void clear() override { value_ = 0; }
  int routeBody(ZqStream& stream) override { return stream.route(value_); }
  int64_t value() const { return value_; }

 private:
  int64_t value_;
};

class ZqFloat : public ZqValue {
 public:
  explicit ZqFloat(double value = 0.0) : value_(value) {}
  ZQ_Type type() const override { return KIND_Float; }
  string& to_string(string& out) override;
  // Cut toward zero and clamped; NaN does not convert.
  int to_int(int& out) override;
  int to_int64(long& out) override;
  int to_float(double& out) override;
  Element* copy() override { return new ZqFloat(value_); }
  void clear() override { value_ = 0.0; }
  int routeBody(ZqStream& stream) override;
  double value() const { return value_; }

 private:
  double value_;
};

class ZqString : public ZqValue {
 public:
  explicit ZqString(const char* text = "") : value_(text ? text : "") {}
  ZQ_Type type() const override { return KIND_String; }
  string& to_string(string& out) override;
  Element* copy() override { return new ZqString(value_.data()); }
  void clear() override { value_ = ""; }
  int routeBody(ZqStream& stream) override { return stream.route(value_); }
  const string& value() const { return value_; }

 private:
  string value_;
};

class ZqDatum : public ZqValue {
 public:
  ZqDatum() = default;
  ZqDatum(const void* bytes, int length);
  ZQ_Type type() const override { return KIND_Datum; }
  Element* copy() override { return new ZqDatum(bytes_.data(), length()); }
  void clear() override { bytes_.clear(); }
  int routeBody(ZqStream& stream) override;
  const char* bytes() const { return bytes_.data(); }
  int length() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<char> bytes_;
};

class ZqBoolean : public ZqValue {
 public:
  explicit ZqBoolean(bool value = false) : value_(value) {}
  ZQ_Type type() const override { return KIND_Bool; }
  // "TRUE" or "FALSE".
  string& to_string(string& out) override;
  int to_int(int& out) override;
  int to_int64(long& out) override;
  Element* copy() override { return new ZqBoolean(value_); }
  void clear() override { value_ = false; }
  int routeBody(ZqStream& stream) override;
  bool value() const { return value_; }

 private:
  bool value_;
};

// A point in time, seconds since the epoch.
class ZqDate : public ZqValue {
 public:
  explicit ZqDate(int64_t seconds = 0) : seconds_(seconds) {}
  ZQ_Type type() const override { return KIND_Date; }
  // The seconds in decimal.
  string& to_string(string& out) override;
  int to_int(int& out) override;
  int to_int64(long& out) override;
  Element* copy() override { return new ZqDate(seconds_); }
  void clear() override { seconds_ = 0; }
  int routeBody(ZqStream& stream) override { return stream.route(seconds_); }
  int64_t value() const { return seconds_; }

 private:
  int64_t seconds_;
};

// An array answers KIND_Array from type() and its item kind from sub_type().
class ZqArray : public ZqValue {
 public:
  ZQ_Type type() const override { return KIND_Array; }
  ZQ_Type sub_type() const override { return itemKind(); }
  virtual ZQ_Type itemKind() const = 0;
  virtual int size() const = 0;
  // The item kind, then the count and the items; decoding fails for another item kind.
  int routeBody(ZqStream& stream) override;
  // The count and the items.
  virtual int routeItems(ZqStream& stream) = 0;

  // A new empty array of an item kind (int, 64-bit int, float or string), or null.
  static ZqArray* make(ZQ_Type itemKind);
};

// Item types: int, int64_t, double and string.
template <class T>
class ZqArrayOf : public ZqArray {
 public:
  ZQ_Type itemKind() const override {
    if constexpr (std::is_same_v<T, int>)
      return KIND_Integer;
    else if constexpr (std::is_same_v<T, int64_t>)
      return KIND_Int64;
    else if constexpr (std::is_same_v<T, double>)
      return KIND_Float;
    else
      return KIND_String;
  }
  int size() const override { return static_cast<int>(items_.size()); }
  // Items separated by blanks.
  string& to_string(string& out) override;
  // Fills a SimpleVector of the item type (its contents replaced); 0 for any other array.
  int to_vector(GenericVector& out) override;
  Element* copy() override {
    auto* other = new ZqArrayOf<T>;
    other->items_ = items_;
    return other;
  }
  void clear() override { items_.clear(); }
  int routeItems(ZqStream& stream) override;

  std::vector<T>& items() { return items_; }

 private:
  std::vector<T> items_;
};

extern template class ZqArrayOf<int>;
extern template class ZqArrayOf<int64_t>;
extern template class ZqArrayOf<double>;
extern template class ZqArrayOf<string>;
