#pragma once
// Per-machine transaction counts, by kind: 2 received, 3 failed (the transaction driver raises
// these), 0 sent, 1 delivered, 4 given up, 5 refused at the door (the machine queues and the
// frame raise these).
#include <atomic>
#include <cstdint>

class TransActionCounter {
 public:
  enum { SENT = 0, DELIVERED = 1, RECEIVED = 2, FAILED = 3, GIVEN_UP = 4, REFUSED = 5, KINDS = 6 };

  TransActionCounter() = default;
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // A kind outside the table is ignored.
  void incrData(int type) {
    if (type >= 0 && type < KINDS) data_[type].fetch_add(1, std::memory_order_relaxed);
  }
  // Adds every count of other to this one.
  void accumData(const TransActionCounter& other) {
    for (int i = 0; i < KINDS; ++i)
      data_[i].fetch_add(other.getData(i), std::memory_order_relaxed);
  }
  int64_t getData(int type) const {
    return type >= 0 && type < KINDS ? data_[type].load(std::memory_order_relaxed) : 0;
  }
  void reset() {
    for (auto& d : data_) d.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> data_[KINDS] = {};
};
