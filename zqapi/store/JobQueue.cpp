/*
 * Numbers jobs and keeps them, with reservations and the fair-share table, as encoded records in a
 * journalled store. An object goes through storeRecord, which encodes it and files it under a
 * four-byte key; fetchRecord and scanRecords take the way back through record_bytes::decode. The
 * counter, the arrival marks and the spool copies lie beside the records under the meta tag. A
 * change that must be durable is made under the Guard, which also yields its sequence number, and
 * is settled after the Guard is gone, because settling may sync and take the Guard again. The map
 * keys_ from job name to key is touched only under the Guard.
 */
#include "zqapi/store/JobQueue.h"

#include <algorithm>
#include <climits>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/RecordBytes.h"

namespace {

constexpr const char* kCounterKey = "next_key";
constexpr const char* kArrivingPrefix = "arriving:";
// "spoolcopy:<key>:<name>": a spool file's bytes until the file itself is synced.
constexpr const char* kSpoolCopyPrefix = "spoolcopy:";

// Wraps to 1, so that 0 and negative numbers, which clusterOf refuses, are never handed out:
// after(7) is 8, after(INT_MAX) is 1.
int after(int n) { return n >= INT_MAX ? 1 : n + 1; }

}  // namespace

JobQueue::JobQueue(const char* path, int flags, mode_t mode) : SpoolStore(path, flags, mode) {
  loadCounter();
}

JobQueue::JobQueue(const char* path, int flags, mode_t mode, const Options& options)
    : SpoolStore(path, flags, mode, options) {
  loadCounter();
}

// The shifts work on the unsigned value. 258 becomes the bytes 0, 0, 1, 2, and 255 sorts before
// 256 because strings compare byte by byte from the front.
std::string JobQueue::clusterKey(int n) {
  uint32_t u = uint32_t(n);
  return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

// Each byte passes through uint8_t first: where char is signed, 0xff would otherwise widen to
// 0xffffffff and swamp the other three. Four zero bytes and values above INT_MAX answer -1 like a
// key of the wrong length.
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
  // Keys that are no numbers give -1 and cannot raise high. With 41 as the highest key the counter
  // becomes 42; an empty store starts at after(0), which is 1.
  forEachKeyLocked([&](std::string_view k) { high = std::max(high, clusterOf(k)); });
  next_ = after(high);
}

// The caller holds the Guard. next_ moves only after the write has succeeded, so a failed write
// leaves memory and store in agreement.
int JobQueue::saveCounter(int next) {
  std::string body = clusterKey(next);
  if (putLocked(kMetaTag, kCounterKey, 0, body) != 0) return -1;
  next_ = next;
  return 0;
}

// The counter is journalled without a wait of its own: a number only matters once a record
// uses it, and the sync of that record covers the counter written before it. A number lost
// to a crash before then was never used (the daemon's record of numbers handed out is gone
// with the crash too), so handing it out again is harmless.
int JobQueue::getCluster() {
  Guard g(*this, __PRETTY_FUNCTION__);
  int n = next_;
  // Bounded: at most one step past each stored record. The counter saved with the store
  // normally names a free key at once; the bound costs nothing per request.
  for (size_t steps = countEntriesLocked() + 1; containsLocked(kRecordTag, clusterKey(n)); n = after(n))
    if (steps-- == 0) return -1;
  // The counter is saved before n is given out. With next_ at 5 and records 5 and 6 stored, the
  // loop stops at 7, 8 is saved and 7 returned.
  if (saveCounter(after(n)) != 0) return -1;
  return n;
}

int JobQueue::setCluster(int n) {
  if (n <= 0) return -1;
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    // A number below the counter is already passed and needs no write. With next_ at 10,
    // setCluster(9) changes nothing and setCluster(12) saves 13.
    if (n < next_) return 0;
    rc = saveCounter(after(n));
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 0, seq);
}

int JobQueue::clearJobQueueKey(int key) {
  if (key <= 0) return 0;
  dprintfx(D_SPOOL, "%s: clearing job queue key %d.\n", path(), key);
  return eliminateKey(key, false);
}

// A missing record (rc 0) still has its job ids and spool copies cleared; only a failed erase
// leaves them. The sequence number is read after the copies are erased, so the one wait for the
// record covers them too.
int JobQueue::eliminateKey(int key, bool forget) {
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    rc = eraseLocked(kRecordTag, clusterKey(key));
    if (rc >= 0 && forget)
      std::erase_if(keys_, [key](const auto& entry) { return entry.second == key; });
    // After the record: a crash between the two leaves copies of no job, which start-up drops.
    if (rc >= 0) eraseSpoolCopiesLocked(key);
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 1, seq);
}

int JobQueue::markArriving(int key) {
  if (key <= 0) return -1;
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    // The entry has an empty body: its presence is the mark, and marking a key twice just writes
    // it again.
    rc = putLocked(kMetaTag, kArrivingPrefix + clusterKey(key), 0, {});
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 0, seq);
}

int JobQueue::clearArriving(int key) {
  if (key <= 0) return -1;
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    rc = eraseLocked(kMetaTag, kArrivingPrefix + clusterKey(key));
    seq = lastChangeLocked();
  }
  // A mark that was not there counts as cleared, so 0 and 1 both become 0; only a failed erase or
  // sync gives -1.
  return settle(rc, rc == 1, seq) < 0 ? -1 : 0;
}

int JobQueue::keepSpoolCopy(int key, std::string_view name, std::string_view bytes) {
  if (key <= 0 || name.empty() || name.find(':') != std::string_view::npos ||
      bytes.size() > MAX_SPOOL_COPY)
    return -1;
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    // The four key bytes may include zeros, which is why the name is built from strings that carry
    // their length. A second copy under the same key and name replaces the first.
    rc = putLocked(kMetaTag, kSpoolCopyPrefix + clusterKey(key) + ":" + std::string(name), 0,
                   bytes);
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 0, seq);
}

void JobQueue::eraseSpoolCopiesLocked(int key) {
  // The names are gathered before any is erased: eraseLocked takes entries out of the index and
  // may rewrite the journal, which replaces the index altogether.
  std::vector<std::string> names;
  forEachMetaKeyLocked(kSpoolCopyPrefix + clusterKey(key) + ":",
                       [&](std::string_view k) { names.emplace_back(k); });
  for (const std::string& k : names) eraseLocked(kMetaTag, k);
}

int JobQueue::dropSpoolCopies(int key) {
  if (key <= 0) return 0;
  Guard g(*this, __PRETTY_FUNCTION__);
  eraseSpoolCopiesLocked(key);
  return 0;
}

void JobQueue::forEachSpoolCopy(
    const std::function<void(int, std::string_view, std::string_view)>& fn) {
  // A snapshot is taken under the Guard and fn runs after its release, so fn may call the store. A
  // copy that fn drops on the way is still handed out if its turn comes later. The views passed to
  // fn last only for the call.
  std::vector<std::pair<std::string, StoreRecord>> copies;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    std::vector<std::string> keys;
    forEachMetaKeyLocked(kSpoolCopyPrefix, [&](std::string_view k) { keys.emplace_back(k); });
    for (const std::string& k : keys) {
      StoreRecord r;
      if (getLocked(kMetaTag, k, r) == 1) copies.emplace_back(k, std::move(r));
    }
  }
  const size_t skip = std::char_traits<char>::length(kSpoolCopyPrefix);
  for (auto& [k, r] : copies) {
    // The key part is binary (clusterKey's four bytes), then ':' and the name.
    std::string_view rest = std::string_view(k).substr(skip);
    // Four key bytes, the colon and at least one character of name make six. The colon is looked
    // up by position, not searched for, since a key byte can be a colon itself: key 58 ends in
    // 0x3a.
    if (rest.size() < 6 || rest[4] != ':') continue;
    const int key = clusterOf(rest.substr(0, 4));
    if (key > 0) fn(key, rest.substr(5), r.body);
  }
}

std::vector<int> JobQueue::arrivingKeys() {
  Guard g(*this, __PRETTY_FUNCTION__);
  std::vector<int> keys;
  const size_t skip = std::char_traits<char>::length(kArrivingPrefix);
  forEachMetaKeyLocked(kArrivingPrefix, [&](std::string_view k) {
    int n = clusterOf(k.substr(skip));
    if (n > 0) keys.push_back(n);
  });
  return keys;
}

namespace {

// Jobs travel on the store's own route, which adds their store-only fields.
RouteFlag_t routeOf(ZQ_Type kind) { return kind == KIND_Job ? Job::STORE_ROUTE : 0; }

}  // namespace

int JobQueue::storeRecord(Context& record, int key) {
  if (key <= 0) return -1;
  std::string bytes = record_bytes::encode(record, routeOf(record.sub_type()));
  if (bytes.empty()) {
    dprintfx(D_ALWAYS, "%s: %s record for key %d cannot be encoded.\n", path(),
             record.type_name(), key);
    return -1;
  }
  // The kind is stored beside the bytes, which lets scanRecords pass over other kinds without
  // decoding them.
  return SpoolStore::store(clusterKey(key), uint32_t(record.sub_type()), bytes) == 0 ? 0 : -1;
}

Context* JobQueue::fetchRecord(int key, ZQ_Type kind) {
  if (key <= 0) return nullptr;
  StoreRecord r;
  int found = SpoolStore::fetch(clusterKey(key), r);
  // No record is an ordinary answer and gives null without a message; only a failed read is
  // logged.
  if (found <= 0) {
    if (found < 0) dprintfx(D_ALWAYS, "%s: record %d cannot be read.\n", path(), key);
    return nullptr;
  }
  std::string error;
  // What decides is the kind of the decoded object; the kind stored with the record is used here
  // only in the message.
  Context* record = record_bytes::decode(r.body, routeOf(kind), kind, error);
  if (record == nullptr)
    dprintfx(D_ALWAYS, "%s: record %d (kind %u) is skipped: %s.\n", path(), key, r.kind,
             error.c_str());
  return record;
}

int JobQueue::scanRecords(ZQ_Type kind, const std::function<int(int, Context*)>& fn) {
  // Decode outside the store's lock: the call-back may call the store.
  std::vector<std::pair<int, std::string>> bodies;
  SpoolStore::scan([&](std::string_view k, const StoreRecord& r) {
    int key = clusterOf(k);
    if (key <= 0)
      dprintfx(D_ALWAYS, "%s: a record with a foreign key is skipped.\n", path());
    else if (r.kind != uint32_t(kind))
      dprintfx(D_ALWAYS, "%s: record %d of kind %u is skipped.\n", path(), key, r.kind);
    else
      bodies.emplace_back(key, r.body);
    return 0;
  });
  int handed = 0;
  for (auto& [key, body] : bodies) {
    std::string error;
    Context* record = record_bytes::decode(body, routeOf(kind), kind, error);
    body.clear();
    if (record == nullptr) {
      dprintfx(D_ALWAYS, "%s: record %d is skipped: %s.\n", path(), key, error.c_str());
      continue;
    }
    // Counted before the call, so the record at which fn stops is included. With three records,
    // the first undecodable and fn stopping at the next, the answer is 1.
    ++handed;
    if (fn(key, record) != 0) break;
  }
  return handed;
}

int JobQueue::store(Job& job, int key) {
  if (storeRecord(job, key) != 0) return -1;
  Guard g(*this, __PRETTY_FUNCTION__);
  // The key is learnt only once the record is written; after a failed first store, update still
  // reports the job as unknown.
  keys_[job.name.data()] = key;
  return 0;
}

int JobQueue::update(Job& job) {
  int key = 0;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    auto it = keys_.find(job.name.data());
    if (it != keys_.end()) key = it->second;
  }
  // Stored keys start at 1, so 0 can stand for a job not found in keys_.
  if (key == 0) {
    dprintfx(D_ALWAYS, "%s: job %s is not in the store and is not rewritten.\n", path(),
             job.name.data());
    return -1;
  }
  return storeRecord(job, key);
}

int JobQueue::update(Step& step) {
  if (step.job == nullptr) {
    dprintfx(D_ALWAYS, "%s: step %s has no job and is not rewritten.\n", path(),
             step.id().data());
    return -1;
  }
  // The job is stored as one record with all its steps, so a change to one step rewrites the whole
  // job.
  return update(*step.job);
}

Job* JobQueue::fetch(int key) {
  auto* job = static_cast<Job*>(fetchRecord(key, KIND_Job));
  if (job != nullptr) {
    Guard g(*this, __PRETTY_FUNCTION__);
    // keys_ lives in memory and starts empty at each open; learning the id here lets update,
    // terminate and keyOf find the job afterwards.
    keys_[job->name.data()] = key;
  }
  return job;
}

int JobQueue::terminate(Job& job) {
  int key = 0;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    auto it = keys_.find(job.name.data());
    // Only keys_ is asked: a job whose key has not been learnt answers 0 without a look into the
    // store.
    if (it == keys_.end()) return 0;
    key = it->second;
  }
  return eliminate(key);
}

int JobQueue::eliminate(int key) {
  if (key <= 0) return 0;
  return eliminateKey(key, true);
}

int JobQueue::scan(const std::function<int(Job*)>& fn) {
  return scanRecords(KIND_Job, [&](int key, Context* record) {
    auto* job = static_cast<Job*>(record);
    {
      Guard g(*this, __PRETTY_FUNCTION__);
      // Learnt before fn runs and with the Guard already released at the call, so that fn can
      // update or terminate the job it is given.
      keys_[job->name.data()] = key;
    }
    return fn(job);
  });
}

int JobQueue::keyOf(const Job& job) {
  Guard g(*this, __PRETTY_FUNCTION__);
  auto it = keys_.find(job.name.data());
  return it == keys_.end() ? -1 : it->second;
}

std::vector<Job*> JobQueue::scan_all() {
  std::vector<Job*> jobs;
  scan([&](Job* job) {
    jobs.push_back(job);
    return 0;
  });
  return jobs;
}

int ReservationQueue::store(Reservation& reservation, int number) {
  return storeRecord(reservation, number);
}

Reservation* ReservationQueue::fetchReservation(int number) {
  return static_cast<Reservation*>(fetchRecord(number, KIND_Reservation));
}

int ReservationQueue::scan(const std::function<int(Reservation*)>& fn) {
  return scanRecords(KIND_Reservation,
                     [&](int, Context* record) { return fn(static_cast<Reservation*>(record)); });
}

namespace {

constexpr int kFairShareKey = 1;
constexpr const char* kFairShareLabel = "FairShareQueue";

}  // namespace

int FairShareQueue::storeTable(FairShareHashtable& table) {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  if (!table.routeFastPath(out, kFairShareLabel) || !out.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: the fair-share table cannot be encoded.\n", path());
    return -1;
  }
  // The bytes belong to the connection that out writes to, so they are stored while out still
  // exists.
  const std::vector<char>& bytes = memory->written();
  return SpoolStore::store(clusterKey(kFairShareKey), uint32_t(KIND_FairShareData),
                           std::string_view(bytes.data(), bytes.size())) == 0
             ? 0
             : -1;
}

int FairShareQueue::readTable(FairShareHashtable& table) {
  StoreRecord r;
  int found = SpoolStore::fetch(clusterKey(kFairShareKey), r);
  if (found == 0) return 0;
  const char* what = found < 0 ? "cannot be read" : nullptr;
  // Decoded apart first, so that a record cut short leaves the table as it was.
  FairShareHashtable scratch(kFairShareLabel);
  if (what == nullptr) {
    ZqStream in(new MemoryConnection(r.body.data(), unsigned(r.body.size())));
    in.decode();
    // skiprecord moves to the start of the XDR record, which must come before the first field is
    // read.
    if (r.kind != uint32_t(KIND_FairShareData) || !in.skiprecord() ||
        !scratch.routeFastPath(in, kFairShareLabel))
      what = "does not decode";
  }
  if (what != nullptr) {
    dprintfx(D_ALWAYS, "%s: the stored fair-share table %s and is skipped.\n", path(), what);
    return -1;
  }
  table.do_add(&scratch, kFairShareLabel);
  return 1;
}
