#pragma once
// The amount of one consumable resource (processors, memory, a floating resource, adapter
// windows), kept for the real present and for each virtual space of the scheduler's time line,
// with the requirement of the step being placed.
//
// The connotation says what the amounts count: 0 what is available (bounding over spaces takes
// the smallest), 1 what is used (bounding takes the peak). Machines' resources count use.
#include <algorithm>
#include <type_traits>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

// The scheduler's virtual spaces: how many there are, the range [current, last] that
// operations without explicit indexes work on, and for each space index the slot of an
// amount's vector holding it. One per process (virtual_spaces()).
// The slot map is the spaces' order list: space k's values (and its start time, times[slot])
// are in slot slots[k], so reordering spaces in time only permutes it. Slots given up beyond
// the count wait in the free list (the last one is taken first).
struct VirtualSpaceTable {
  int count = 1;
  int current = 0;
  int last = 0;
  Vector<int> slots;
  Vector<int64_t> times;  // by slot
  Vector<int> freeSlots;

  VirtualSpaceTable() { reset(1); }
  // n spaces (at least 1), each in its own slot, all of them the working range, every time 0.
  void reset(int n) {
    count = n > 0 ? n : 1;
    current = 0;
    last = count - 1;
    slots.clear();
    times.clear();
    freeSlots.clear();
    for (int k = 0; k < count; ++k) {
      slots.insert(k);
      times.insert(0);
    }
  }
  // How many slots the amounts must hold: one per entry of the slot map, at least the
  // count and past the highest slot number.
  int slotCount() const {
    int n = count > slots.size() ? count : slots.size();
    for (int k = 0; k < slots.size(); ++k)
      if (slots[k] + 1 > n) n = slots[k] + 1;
    return n > 0 ? n : 1;
  }
  // Start time of space k (0 outside the spaces in use).
  int64_t timeOf(int k) const { return k >= 0 && k < count ? times[slots[k]] : 0; }
  void setTime(int k, int64_t t) {
    if (k >= 0 && k < count) times[slots[k]] = t;
  }
  // Swaps the places of spaces k and k+1 in the order (their slots keep their values).
  void swapOrder(int k) {
    if (k < 0 || k + 1 >= slots.size()) return;
    const int s = slots[k];
    slots[k] = slots[k + 1];
    slots[k + 1] = s;
  }
  // The space numbers in time order as "V0@t0 V1@t1 ...".
  string orderText() const {
    string out;
    for (int k = 0; k < count; ++k) {
      if (k > 0) out += " ";
      out += "V";
      out += string(k);
      out += "@";
      out += string(static_cast<long>(timeOf(k)));
    }
    return out;
  }
};

// The process's table; the body is the library half's.
VirtualSpaceTable* virtual_spaces();

template <class T>
class ResourceAmount {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned long>,
                "amounts are int or unsigned long");

 public:
  // One value (0) for every slot the table hands out, not only for the spaces in use: a
  // slot left beyond the count by a removal is taken again by the next space added.
  explicit ResourceAmount(int connotation = 1)
      : spaces_(virtual_spaces()), real_(0), virtual_(2, 3), requirement_(0),
        connotation_(connotation) {
    grow(spaces_->slotCount());
  }
  ResourceAmount(const ResourceAmount& other)
      : spaces_(other.spaces_), real_(other.real_), virtual_(other.virtual_),
        requirement_(other.requirement_), connotation_(other.connotation_) {}

  virtual ResourceAmount& operator=(const ResourceAmount& other) {
    if (this == &other) return *this;
    spaces_ = other.spaces_;
    real_ = other.real_;
    virtual_ = other.virtual_;
    requirement_ = other.requirement_;
    connotation_ = other.connotation_;
    return *this;
  }

  virtual operator string() const {
    string out("cVS:");
    out += string(spaces_->current);
    out += " Real:";
    out += string(real_);
    out += " Req:";
    out += string(requirement_);
    for (int k = 0; k < spaces_->count; ++k) {
      out += " V";
      out += string(slot(k));
      out += ":";
      out += string(at(k));
    }
    return out;
  }

  virtual int testVirtual(const T& amount, const T& limit) {
    int failed;
    return testVirtual(amount, limit, failed);
  }
  // 1 when amount more (connotation 1) or less (0) stays within limit in every space of the
  // working range; else 0 with failed the first space that breaks it. The current space is
  // bounded together with the next, so a break there reports current + 1.
  virtual int testVirtual(const T& amount, const T& limit, int& failed) {
    failed = -1;
    const int cur = spaces_->current, last = spaces_->last;
    if (cur > last) return 1;
    T a = at(cur);
    if (cur == last) {
      if (fits(a, amount, limit)) return 1;
      failed = last;
      return 0;
    }
    for (int i = cur + 1; i <= last; ++i) {
      a = boundByAmountConnotation(a, at(i));
      if (!fits(a, amount, limit)) {
        failed = i;
        return 0;
      }
    }
    return 1;
  }

  virtual T getReal() { return real_; }
  virtual T getVirtual() {
    const int cur = spaces_->current, last = spaces_->last;
    return cur == last ? getVirtual(cur) : getVirtual(cur, last);
  }
  virtual T getVirtual(const int& i) { return at(i); }
  virtual T getVirtual(const int& i, const int& j) {
    T a = at(i);
    for (int k = i + 1; k <= j; ++k) a = boundByAmountConnotation(a, at(k));
    return a;
  }
  virtual T getBoundedAmountRequirement() {
    if constexpr (std::is_signed_v<T>) return requirement_ < 0 ? T(0) : requirement_;
    return requirement_;
  }
  virtual T getAmountRequirement() { return requirement_; }

  virtual void increaseReal(const T& v) { increaseReal(v, spaces_->last); }
  virtual void increaseReal(const T& v, const int& j) {
    real_ += v;
    for (int k = 0; k <= j; ++k) at(k) += v;
  }
  virtual void decreaseReal(const T& v) { decreaseReal(v, spaces_->last); }
  virtual void decreaseReal(const T& v, const int& j) {
    real_ -= v;
    for (int k = 0; k <= j; ++k) at(k) -= v;
  }
  virtual void setReal(const T& v) { setReal(v, spaces_->last); }
  virtual void setReal(const T& v, const int& j) {
    real_ = v;
    for (int k = 0; k <= j; ++k) at(k) = v;
  }
  virtual void increaseVirtual(const T& v) { increaseVirtual(v, spaces_->current, spaces_->last); }
  virtual void increaseVirtual(const T& v, const int& i, const int& j) {
    for (int k = i; k <= j; ++k) at(k) += v;
  }
  virtual void decreaseVirtual(const T& v) { decreaseVirtual(v, spaces_->current, spaces_->last); }
  virtual void decreaseVirtual(const T& v, const int& i, const int& j) {
    for (int k = i; k <= j; ++k) at(k) -= v;
  }
  virtual void resetVirtual(const int& i) { at(i) = i == 0 ? real_ : at(i - 1); }

  virtual void increaseVirtualResourcesByRequirements() {
    const T r = getBoundedAmountRequirement();
    connotation_ == 0 ? increaseVirtual(r) : decreaseVirtual(r);
  }
  virtual void decreaseVirtualResourcesByRequirements() {
    const T r = getBoundedAmountRequirement();
    connotation_ == 0 ? decreaseVirtual(r) : increaseVirtual(r);
  }
  virtual void increaseRealResourcesByRequirements() {
    const T r = getBoundedAmountRequirement();
    connotation_ == 0 ? increaseReal(r) : decreaseReal(r);
  }
  virtual void decreaseRealResourcesByRequirements() {
    const T r = getBoundedAmountRequirement();
    connotation_ == 0 ? decreaseReal(r) : increaseReal(r);
  }

  virtual void resetRequirement() { requirement_ = 0; }
  virtual void increaseRequirement(const T& v) { requirement_ += v; }
  virtual void decreaseRequirement(const T& v) { requirement_ -= v; }
  virtual void setAmountConnotation(int connotation) { connotation_ = connotation; }
  virtual T boundByAmountConnotation(const T& a, const T& b) {
    return connotation_ == 0 ? std::min(a, b) : std::max(a, b);
  }

  int amountConnotation() const { return connotation_; }

 protected:
  // The slot of space k; -1 for an index the table has no slot for.
  int slot(int k) const { return k >= 0 && k < spaces_->slots.size() ? spaces_->slots[k] : -1; }
  // Space k's value. A slot the table handed out after this amount was made is added, 0 as
  // every value of a new amount (a new space copies its values from the space before it);
  // an index without a slot reads 0 and takes writes nowhere.
  T& at(int k) {
    const int s = slot(k);
    if (s < 0) {
      spare_ = T(0);
      return spare_;
    }
    if (s >= virtual_.size()) grow(s + 1);
    return virtual_[s];
  }
  T at(int k) const {
    const int s = slot(k);
    return s >= 0 && s < virtual_.size() ? virtual_[s] : T(0);
  }
  void grow(int n) {
    if (n < 1) n = 1;
    while (virtual_.size() < n) virtual_.insert(T(0));
  }

  // The test of one space on the mathematical values, so that neither wraps.
  bool fits(T a, T amount, T limit) const {
    if constexpr (std::is_signed_v<T>) {
      const long long x = a, m = amount, l = limit;
      return connotation_ == 0 ? x - m >= l : x + m <= l;
    } else {
      if (connotation_ == 0) return amount <= a && a - amount >= limit;
      return amount <= limit && a <= limit - amount;
    }
  }

  VirtualSpaceTable* spaces_;
  T real_;
  Vector<T> virtual_;
  T requirement_;
  int connotation_;
  T spare_ = T(0);
};

// An unsigned amount whose requirement is bounded as the signed type S and whose real amount
// stops at 0 instead of wrapping.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
 public:
  explicit ResourceAmountUnsigned(int connotation = 1) : ResourceAmount<T>(connotation) {}

  using ResourceAmount<T>::decreaseReal;
  using ResourceAmount<T>::increaseReal;
  using ResourceAmount<T>::decreaseVirtual;
  using ResourceAmount<T>::increaseVirtual;
  T getBoundedAmountRequirement() override {
    return static_cast<S>(this->requirement_) < 0 ? T(0) : this->requirement_;
  }
  // No value wraps: what is taken is at most the real amount, and no space goes below 0 or
  // past the largest value.
  void decreaseReal(const T& v, const int& j) override {
    const T take = v > this->real_ ? this->real_ : v;
    this->real_ -= take;
    for (int k = 0; k <= j; ++k) lower(this->at(k), take);
  }
  void increaseReal(const T& v, const int& j) override {
    raise(this->real_, v);
    for (int k = 0; k <= j; ++k) raise(this->at(k), v);
  }
  void decreaseVirtual(const T& v, const int& i, const int& j) override {
    for (int k = i; k <= j; ++k) lower(this->at(k), v);
  }
  void increaseVirtual(const T& v, const int& i, const int& j) override {
    for (int k = i; k <= j; ++k) raise(this->at(k), v);
  }

 private:
  static void lower(T& x, T v) { x = v > x ? T(0) : x - v; }
  static void raise(T& x, T v) { x = v > T(~T(0)) - x ? T(~T(0)) : x + v; }
};
