#include "zqapi/store/JobQueue.h"

#include <algorithm>
#include <climits>

#include "zqapi/log/Debug.h"

namespace {

constexpr const char* kCounterKey = "next_key";

int after(int n) { return n >= INT_MAX ? 1 : n + 1; }

}  // namespace

JobQueue::JobQueue(const char* path, int flags, mode_t mode) : SpoolStore(path, flags, mode) {
  loadCounter();
}

JobQueue::JobQueue(const char* path, int flags, mode_t mode, const Options& options)
    : SpoolStore(path, flags, mode, options) {
  loadCounter();
}

std::string JobQueue::clusterKey(int n) {
  uint32_t u = uint32_t(n);
  return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

int JobQueue::clusterOf(std::string_view key) {
  if (key.size() != 4) return -1;
  auto b = [&](int i) { return uint32_t(uint8_t(key[i])); };
  uint32_t u = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  return u == 0 || u > uint32_t(INT_MAX) ? -1 : int(u);
}

void JobQueue::loadCounter() {
  Guard g(*this, __PRETTY_FUNCTION__);
  StoreRecord r;
  if (getLocked(kMetaTag, kCounterKey, r) == 1 && r.body.size() == 4) {
    int n = clusterOf(r.body);
    if (n > 0) {
      next_ = n;
      return;
    }
  }
  // No counter (a new store, or one lost to damage): start past the highest key in use.
  int high = 0;
  forEachKeyLocked([&](std::string_view k) { high = std::max(high, clusterOf(k)); });
  next_ = after(high);
}

int JobQueue::saveCounter(int next) {
  std::string body = clusterKey(next);
  if (putLocked(kMetaTag, kCounterKey, 0, body) != 0) return -1;
  next_ = next;
  return 0;
}

int JobQueue::getCluster() {
  Guard g(*this, __PRETTY_FUNCTION__);
  int n = next_;
  // Bounded: at most one step past each stored record.
  for (size_t steps = countRecords() + 1; containsLocked(kRecordTag, clusterKey(n)); n = after(n))
    if (steps-- == 0) return -1;
  if (saveCounter(after(n)) != 0) return -1;
  return n;
}

int JobQueue::setCluster(int n) {
  if (n <= 0) return -1;
  Guard g(*this, __PRETTY_FUNCTION__);
  if (n < next_) return 0;
  return saveCounter(after(n));
}

int JobQueue::clearJobQueueKey(int key) {
  if (key <= 0) return 0;
  Guard g(*this, __PRETTY_FUNCTION__);
  dprintfx(D_SPOOL, "%s: clearing job queue key %d.\n", path(), key);
  return eraseLocked(kRecordTag, clusterKey(key));
}
