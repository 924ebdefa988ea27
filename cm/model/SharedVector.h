#pragma once
// A vector that copies share until one of them is written: the vector map's per-machine
// numbers of a step that took an alike step's map are that step's numbers, one per machine,
// and a cycle over many alike steps would otherwise hold one copy per step.
//
// Reads go through the const members; a write first takes mut(), which makes the copy the
// holder's own when another holder shares it. One pointer wide, null while empty.
#include <atomic>
#include <cstddef>
#include <vector>

template <class T>
class SharedVector {
 public:
  SharedVector() = default;
  SharedVector(const SharedVector& o) : rep_(o.rep_) { hold(); }
  SharedVector(SharedVector&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  SharedVector& operator=(const SharedVector& o) {
    if (rep_ != o.rep_) {
      release();
      rep_ = o.rep_;
      hold();
    }
    return *this;
  }
  SharedVector& operator=(SharedVector&& o) noexcept {
    if (this != &o) {
      release();
      rep_ = o.rep_;
      o.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedVector() { release(); }

  size_t size() const { return rep_ ? rep_->v.size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return rep_->v[i]; }
  const T* begin() const { return rep_ ? rep_->v.data() : nullptr; }
  const T* end() const { return rep_ ? rep_->v.data() + rep_->v.size() : nullptr; }
  // Whether the two hold the same storage (then they are equal without a look at the numbers).
  bool sameStorage(const SharedVector& o) const { return rep_ == o.rep_; }

  // The numbers to write, the holder's own.
  std::vector<T>& mut() {
    if (rep_ == nullptr) {
      rep_ = new Rep;
    } else if (rep_->refs.load(std::memory_order_acquire) > 1) {
      Rep* own = new Rep;
      own->v = rep_->v;
      release();
      rep_ = own;
    }
    return rep_->v;
  }
  void resize(size_t n, const T& value) {
    if (n != size()) mut().resize(n, value);
  }
  void assign(size_t n, const T& value) { mut().assign(n, value); }
  void push_back(const T& value) { mut().push_back(value); }
  void clear() { release(); }

  friend bool operator==(const SharedVector& a, const SharedVector& b) {
    if (a.rep_ == b.rep_) return true;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }
  friend bool operator!=(const SharedVector& a, const SharedVector& b) { return !(a == b); }

 private:
  struct Rep {
    std::atomic<int> refs{1};
    std::vector<T> v;
  };
  void hold() {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
    rep_ = nullptr;
  }
  Rep* rep_ = nullptr;
};
