#pragma once
// Standard containers made routable. The bases are not routable (route answers 0);
// RoutableContainer<C, T> routes a container of values as an XDR int count followed by the
// elements, and decoding replaces the contents. Containers of record pointers are routed by
// the object model's subclasses.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/stream/ZqStream.h"

template <class C, class T>
class RoutableContainerBase : public C {
 public:
  using C::C;
  virtual ~RoutableContainerBase() = default;
  virtual int route(ZqStream&) { return 0; }
};

// For containers of pointers to records, with the records' key type K.
template <class C, class T, class K>
class RoutableContextContainerBase : public RoutableContainerBase<C, T> {
 public:
  using RoutableContainerBase<C, T>::RoutableContainerBase;
};

template <class C, class T>
class RoutableContainer : public RoutableContainerBase<C, T> {
 public:
  using RoutableContainerBase<C, T>::RoutableContainerBase;

  // 1 on success, 0 on failure; a decoded count is bounded before anything is allocated.
  int route(ZqStream& stream) override {
    if (this->size() > static_cast<size_t>(INT32_MAX)) return 0;
    int n = static_cast<int>(this->size());
    if (!stream.route(n)) return 0;
    if (n < 0) return 0;
    if (!stream.isDecoding()) {
      for (T& value : *this)
        if (!StreamElement<T>::route(stream, value)) return 0;
      return 1;
    }
    if (!stream.admitDecode(static_cast<uint64_t>(n), sizeof(T), StreamElement<T>::wireBytes))
      return 0;
    this->clear();
    for (int k = 0; k < n; ++k) {
      T value{};
      if (!StreamElement<T>::route(stream, value)) return 0;
      this->push_back(std::move(value));
    }
    return 1;
  }
};
