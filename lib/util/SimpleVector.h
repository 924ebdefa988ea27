#pragma once
// Growable arrays. They grow by a fixed increment chosen per array (an increment of 0 or less
// never grows), writing past the end through the index operator grows the array, a bad index
// yields a fixed slot instead of failing, and assign() moves the whole buffer to another
// array. Slots of a new buffer are value-initialised (0 for numbers, empty texts); values
// move between buffers by assignment. Vector<T> adds the wire form: XDR int count, XDR int
// increment, the elements.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lib/stream/ZqStream.h"
#include "lib/util/String.h"

class GenericVector {
 public:
  virtual ~GenericVector() = default;
  virtual int size() const = 0;
  // A plain array routes nothing.
  virtual int route(ZqStream&) { return 1; }
  // Move this array's contents into other, an array of the same element type.
  virtual void assign(GenericVector* other) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
 public:
  typedef int (*Compare)(const T&, const T&);

  explicit SimpleVector(int capacity = 0, int increment = 5)
      : capacity_(capacity > 0 ? capacity : 0),
        count_(0),
        increment_(increment),
        buffer_(capacity > 0 ? new T[capacity]() : nullptr) {}

  SimpleVector(const SimpleVector& other)
      : capacity_(other.capacity_),
        count_(other.count_),
        increment_(other.increment_),
        buffer_(other.capacity_ > 0 ? new T[other.capacity_]() : nullptr) {
    for (int k = 0; k < count_; ++k) buffer_[k] = other.buffer_[k];
  }

  ~SimpleVector() override { clear(); }

  SimpleVector& operator=(const SimpleVector& other) {
    if (this == &other) return *this;
    T* fresh = other.capacity_ > 0 ? new T[other.capacity_]() : nullptr;
    for (int k = 0; k < other.count_; ++k) fresh[k] = other.buffer_[k];
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = other.capacity_;
    count_ = other.count_;
    increment_ = other.increment_;
    return *this;
  }

  int size() const override { return count_; }
  int capacity() const { return capacity_; }
  int increment() const { return increment_; }

  // Frees the buffer and its elements; the increment stays.
  void clear() {
    delete[] buffer_;
    buffer_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

  // Sets the count to n, growing to n + increment slots when n reaches the capacity. The
  // slots beyond a lowered count keep their values. -1 when n is negative or growth is not
  // possible.
  int resize(int n) {
    if (n < 0) return -1;
    if (n >= capacity_) {
      if (increment_ <= 0 || n > INT_MAX - increment_) return -1;
      const int grown = n + increment_;
      T* fresh = new T[grown]();
      for (int k = 0; k < count_; ++k) fresh[k] = std::move(buffer_[k]);
      delete[] buffer_;
      buffer_ = fresh;
      capacity_ = grown;
    }
    count_ = n;
    return n;
  }

  // The slot for writing: grows the array and raises the count to i + 1 as needed. A negative
  // index gives slot 0; when the array cannot grow, the last slot (count unchanged).
  T& operator[](int i) {
    if (i < 0) return capacity_ > 0 ? buffer_[0] : spare();
    if (i >= capacity_ && resize(i) < 0) return capacity_ > 0 ? buffer_[capacity_ - 1] : spare();
    if (i >= count_) count_ = i + 1;
    return buffer_[i];
  }

  // The slot for reading, never growing: an index outside the buffer gives slot 0; slots
  // between count and capacity are readable as they stand.
  const T& operator[](int i) const {
    if (i < 0 || i >= capacity_) return capacity_ > 0 ? buffer_[0] : blank();
    return buffer_[i];
  }

  // Writes at index count; answers that index.
  int insert(T value) {
    const int at = count_;
    (*this)[at] = std::move(value);
    return at;
  }

  // Appends other's elements in their order, growing once.
  SimpleVector& insert(const SimpleVector& other) {
    const int a = size();
    for (int j = other.size() - 1; j >= 0; --j) {
      T value = other[j];  // other may be this array, whose buffer the write can replace
      (*this)[a + j] = std::move(value);
    }
    return *this;
  }

  // Removes element i keeping the order; 0, or -1 when i is not an element.
  int remove(int i) {
    if (count_ <= 0 || i < 0 || i >= count_) return -1;
    --count_;
    for (int k = i; k < count_; ++k) buffer_[k] = buffer_[k + 1];
    return 0;
  }

  // Removes element i by moving the last element into its slot.
  int fast_remove(int i) {
    if (count_ <= 0 || i < 0 || i >= count_) return -1;
    --count_;
    if (i < count_) buffer_[i] = buffer_[count_];
    return 0;
  }

  void assign(GenericVector* other) override {
    auto* target = dynamic_cast<SimpleVector<T>*>(other);
    if (target == nullptr || target == this) return;
    target->clear();
    target->capacity_ = capacity_;
    target->count_ = count_;
    target->increment_ = increment_;
    target->buffer_ = buffer_;
    capacity_ = 0;
    count_ = 0;
    buffer_ = nullptr;
  }

  // 1 when an element equals value: cmp(value, element) == 0 with a comparator, otherwise
  // texts by strcmpx and other types by ==.
  int find(T value, Compare cmp = nullptr) const {
    for (int k = 0; k < count_; ++k)
      if (same(value, buffer_[k], cmp)) return 1;
    return 0;
  }

  // 1 as soon as one element of this array is found in other.
  int find(SimpleVector& other, Compare cmp = nullptr) const {
    for (int k = 0; k < count_; ++k)
      if (other.find(buffer_[k], cmp)) return 1;
    return 0;
  }

  // The first index from start on whose element equals value; -1 when none.
  int locate(T value, int start, Compare cmp = nullptr) {
    if (start < 0) return -1;
    for (int k = start; k < count_; ++k)
      if (same(value, buffer_[k], cmp)) return k;
    return -1;
  }

  // Sorts by cmp (qsort's convention); with unique set, drops adjacent equal elements. The
  // sort moves elements by assignment, so texts (which point into themselves) stay whole.
  void qsort(int unique, int (*cmp)(const T*, const T*)) {
    if (cmp == nullptr || count_ <= 0) return;
    std::stable_sort(buffer_, buffer_ + count_,
                     [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
    if (!unique) return;
    int k = 0;
    for (int i = 1; i < count_; ++i) {
      if (cmp(&buffer_[k], &buffer_[i]) != 0) {
        ++k;
        if (k < i) buffer_[k] = buffer_[i];
      }
    }
    count_ = k + 1;
  }

 protected:
  static bool same(const T& value, const T& element, Compare cmp) {
    if (cmp != nullptr) return cmp(value, element) == 0;
    if constexpr (std::is_same_v<T, string>)
      return strcmpx(value.data(), element.data()) == 0;
    else
      return value == element;
  }

  // Stand-ins for slot 0 of an array without a buffer, so that a stray index reads a default
  // value and a stray write lands nowhere instead of outside memory.
  static T& spare() {
    static thread_local T slot{};
    return slot;
  }
  static const T& blank() {
    static const T slot{};
    return slot;
  }

  int capacity_;
  int count_;
  int increment_;
  T* buffer_;
};

template <class T>
class Vector : public SimpleVector<T> {
 public:
  explicit Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}

  // The whole array; 1 on success, 0 on failure.
  int route(ZqStream& stream) override {
    if (!route_size(stream)) return 0;
    for (int k = 0; k < this->count_; ++k)
      if (!StreamElement<T>::route(stream, this->buffer_[k])) return 0;
    return 1;
  }

  // Count and increment. Decoding refuses a negative count before the increment and a count
  // the stream cannot deliver or allocate before any allocation, leaving the array as it was;
  // an accepted count replaces the buffer by count fresh slots (a count of 0 keeps the old
  // buffer with capacity 0). The sender's increment is adopted, capped so that later growth
  // stays within the stream's decode limit.
  int route_size(ZqStream& stream) {
    int n = this->count_;
    if (!stream.route(n)) return 0;
    if (n < 0) return 0;
    const bool decoding = stream.isDecoding();
    if (decoding) {
      if (!stream.admitDecode(static_cast<uint64_t>(n), sizeof(T), StreamElement<T>::wireBytes))
        return 0;
      if (n > 0) {
        T* fresh = new T[n]();
        delete[] this->buffer_;
        this->buffer_ = fresh;
      }
      this->capacity_ = n;
      this->count_ = n;
    }
    int inc = this->increment_;
    if (!stream.route(inc)) return 0;
    if (decoding) {
      const uint64_t most = std::min<uint64_t>(stream.decodeLimit() / sizeof(T), INT_MAX);
      this->increment_ =
          inc > 0 && static_cast<uint64_t>(inc) > most ? static_cast<int>(most) : inc;
    }
    return 1;
  }
};
