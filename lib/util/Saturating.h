#pragma once
// Arithmetic on times and counts that must never wrap: a sum held at the largest (or
// smallest) 64-bit value, and products that say when they do not fit.
#include <climits>
#include <cstdint>

// a + b, at INT64_MAX (or INT64_MIN) instead of wrapping.
inline int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// a * b into out; false (out untouched) when the product does not fit.
template <class T>
inline bool mulChecked(T a, T b, T& out) {
  T p;
  if (__builtin_mul_overflow(a, b, &p)) return false;
  out = p;
  return true;
}

// v as an int, held at INT_MAX or INT_MIN where it does not fit (a wire field or a count
// narrower than the value).
inline int clampInt(int64_t v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A 64-bit value for printf's %lld (int64_t is long here).
inline long long ll(int64_t v) { return static_cast<long long>(v); }
