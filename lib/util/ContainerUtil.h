#pragma once
// Small helpers between the library's arrays and the standard containers.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "lib/util/SimpleVector.h"

// to becomes a copy of from's elements, in order.
template <class T, class U>
void convertToStdVector(const SimpleVector<T>& from, std::vector<U>& to) {
  to.clear();
  to.resize(static_cast<size_t>(from.size()));
  for (int i = 0; i < from.size(); ++i) to[static_cast<size_t>(i)] = from[i];
}

// Appends value unless an equal (==) element is already there.
template <class T, class C>
void insert_unique(const T& value, C& container) {
  if (std::find(container.begin(), container.end(), value) == container.end())
    container.push_back(value);
}

// -1, 0 or 1 as *a is less than, equal to or greater than *b; pointers compare by address.
// Shaped for SimpleVector<T>::qsort.
template <class T>
int elementCompare(const T* a, const T* b) {
  if constexpr (std::is_pointer_v<T>) {
    const auto x = reinterpret_cast<uintptr_t>(*a);
    const auto y = reinterpret_cast<uintptr_t>(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
  } else {
    return *a < *b ? -1 : (*b < *a ? 1 : 0);
  }
}
