#pragma once
// A persistent key/value store in a spool directory, the base of the job queue daemon's
// stores (JobQueue and its subclasses).
//
// A store at path P is two files: P.pag, a gdbm database holding every record under its
// key, and P.dir, the store's journal, to which every change is appended (and synced)
// before the database is touched. gdbm rewrites its file in place, so a process killed in
// the middle of a change can leave P.pag inconsistent; the journal is complete at every
// moment, so the next open rebuilds P.pag from it whenever the store was not closed
// cleanly. A crash therefore leaves each record with its old or its new value. Each value
// carries a frame (kind, length, checksum) so that damage is detected, never returned.
// docs/stores.md has the layouts.
//
// Every operation takes the store's database lock; the threads of a daemon share one
// object. A second process cannot open a store that is open.
//
// Group commit: a change is appended to the journal under the database lock, and the journal
// is synced after the lock is given up, by one of the threads waiting for it, for every change
// appended so far; so concurrent changes share one sync. P.pag receives a change only once the
// journal holding it is synced (until then it is read from memory), so P.pag never holds what
// a crash may take from the journal.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/thread/Semaphore.h"
#include "zqapi/store/StoreFormat.h"

class ZqError;
struct gdbm_file_info;

// One record as the store returns it: the caller's record kind and body bytes.
struct StoreRecord {
  uint32_t kind = 0;
  std::string body;
};

class SpoolStore {
 public:
  struct Options {
    // fdatasync the journal after every change, so that an acknowledged change survives a
    // power failure too (a killed process loses nothing either way).
    bool sync = true;
  };

  // Opens the store at path, creating its files when flags has O_CREAT (mode applies, less
  // the umask). flags must include O_RDWR. Throws ZqError* when the store cannot be opened:
  // a path that is a symbolic link or no regular file, a store open in another process,
  // files that are no store, a failed repair. Damage it could repair is not thrown: see
  // openReport().
  SpoolStore(const char* path, int flags, mode_t mode);
  SpoolStore(const char* path, int flags, mode_t mode, const Options& options);
  // Closes the files, recording a clean close. Does not take the database lock: a caller
  // that holds it for write around the destruction keeps other threads out.
  virtual ~SpoolStore();
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // Changes made by this thread while a Batch of the store is open do not wait for the disk
  // one by one: commit() waits once for all of them. A crash before commit() keeps a prefix
  // of the journal, so changes made in order reach the disk in order. One Batch per thread.
  class Batch {
   public:
    explicit Batch(SpoolStore& s);
    // Without commit(), the changes reach the disk with the store's next sync.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Ends the batch: 0 once every change made in it is on disk, -1 when the journal could
    // not be synced.
    int commit();

   private:
    friend class SpoolStore;
    SpoolStore& s_;
    Batch* outer_;
    uint64_t seq_ = 0;  // the last change made in the batch
    bool open_ = true;
  };

  // Stores body under key (1 to kMaxKey bytes; body at most kMaxBody), replacing any
  // record there. 0, or -1 when nothing was changed (or, with sync on, the change could not
  // be synced; the store then refuses changes until it is opened again).
  int store(std::string_view key, uint32_t kind, std::string_view body);
  // 1 and out filled when key holds a record, 0 when it holds none, -1 when the record
  // cannot be read whole.
  int fetch(std::string_view key, StoreRecord& out);
  // 1 when a record was removed, 0 when key held none, -1 on failure (nothing removed).
  int remove(std::string_view key);
  // Calls fn for every record in key order (byte order of the keys) until fn answers
  // non-zero. fn must not call the store. The number of records visited; records that
  // cannot be read are logged and passed over.
  int scan(const std::function<int(std::string_view key, const StoreRecord&)>& fn);
  int count();

  // Bytes of live keys and values in P.pag; the size of P.pag; data as a percentage of
  // the file (100 for an empty file).
  int64_t dataSize();
  int64_t fileSize();
  int efficiency();
  // Rewrites both files with the live records only. 0, or -1 (the store is unchanged).
  int compress();

  // Closes the files as the destructor does, for a caller that holds the database lock for
  // write. The object stays, and every later change is refused and every read fails: a
  // daemon that ends while its threads may still reach the store closes it this way.
  void closeHeld();

  // The database lock ("Job Queue Database" in the lock traces).
  Semaphore& dbLock() { return db_lock_; }
  const char* path() const { return path_.c_str(); }
  // What was found wrong and repaired when the store was opened, or null when it was
  // whole (an unclean close is no damage). The store keeps the error chain.
  const ZqError* openReport() const { return report_; }

  static constexpr size_t kMaxKey = store_format::kMaxKey;
  static constexpr size_t kMaxBody = store_format::kMaxBody;

 protected:
  // Holds the database lock for one operation of this class or a subclass.
  class Guard {
   public:
    Guard(SpoolStore& s, const char* fn);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SpoolStore& s_;
    const char* fn_;
  };

  // The operations below expect the caller to hold a Guard. Meta records live beside the
  // records under keys of their own and are not scanned or counted.
  int putLocked(char tag, std::string_view key, uint32_t kind, std::string_view body);
  // The sequence number of the last change, for settle().
  uint64_t lastChangeLocked() const { return seq_; }
  // After the Guard of a change is gone: waits until change seq is on disk (unless a Batch of
  // this thread holds it, or changed is false). rc, or -1 when the sync failed.
  int settle(int rc, bool changed, uint64_t seq);
  int getLocked(char tag, std::string_view key, StoreRecord& out);
  int eraseLocked(char tag, std::string_view key);
  bool containsLocked(char tag, std::string_view key) const;
  size_t countRecords() const;
  // Records and meta records together, in constant time: a bound on countRecords().
  size_t countEntriesLocked() const { return index_.size(); }
  // The records' keys in key order (no meta keys).
  template <class F>
  void forEachKeyLocked(F&& f) const {
    for (auto it = index_.lower_bound(std::string(1, kRecordTag));
         it != index_.end() && it->first[0] == kRecordTag; ++it)
      f(std::string_view(it->first).substr(1));
  }

  // The meta keys that begin with prefix, in key order, without their tag.
  template <class F>
  void forEachMetaKeyLocked(std::string_view prefix, F&& f) const {
    const std::string from = kMetaTag + std::string(prefix);
    for (auto it = index_.lower_bound(from);
         it != index_.end() && std::string_view(it->first).substr(0, from.size()) == from; ++it)
      f(std::string_view(it->first).substr(1));
  }

  static constexpr char kRecordTag = 'r';
  static constexpr char kMetaTag = 'm';

 private:
  // Where the newest value of a key sits in the journal.
  struct Loc {
    uint64_t offset = 0;  // of the framed value
    uint32_t length = 0;  // of the framed value
    uint64_t seq = 0;
    bool in_pag = false;  // only while repairing: the value is read from the old P.pag
  };
  using Index = std::map<std::string, Loc>;
  struct JournalScan;
  struct Damage;

  void open(int flags, mode_t mode);
  void create(mode_t mode);
  bool entryAt(uint64_t off, uint64_t size, store_format::EntryHead& h, std::string& key,
               std::string& value);
  uint64_t resync(uint64_t from, uint64_t size);
  void readJournal(JournalScan& js);
  bool trustPag(const JournalScan& js);
  void salvage(JournalScan& js, Damage& dmg);
  void keepCopy(const std::string& file, Damage& dmg);
  int rebuild(Index& idx, bool new_pag, gdbm_file_info* pag, std::string& err, int* lost);
  int readValue(const std::string& key, const Loc& loc, gdbm_file_info* pag, std::string& value);
  // Waits until the journal is synced through change seq, syncing it if no other thread is.
  int awaitDurable(uint64_t seq);
  // Writes the pending changes up to seq into P.pag.
  void applyPendingLocked(uint64_t seq);
  // After a rebuild synced every change: nothing is left to wait for.
  void markAllDurableLocked();
  int append(store_format::Op op, std::string_view key, std::string_view value);
  void undoAppend(uint64_t end, uint64_t seq);
  bool usable(const char* fn);
  int fetchLocked(const std::string& key, const Loc& loc, StoreRecord& out);
  void repairPag(const char* why);
  void maybeCompactJournal();
  void recount();
  int64_t fileSizeLocked() const;
  std::string tempPath(const std::string& file, const char* suffix) const;
  void syncDirectory() const;
  static store_format::CloseSummary summaryOf(const struct stat& st, uint64_t records);
  void closeFiles(bool clean);
  [[noreturn]] void fail(const std::string& file, const char* what, int err);

  std::string path_;
  std::string dir_path_, pag_path_;
  Options options_;
  Semaphore db_lock_;
  int jfd_ = -1;                 // the journal, locked for this process
  gdbm_file_info* pag_ = nullptr;
  uint64_t jend_ = 0;            // where the next entry goes
  uint64_t jlive_ = 0;           // journal bytes of the entries of live keys
  uint64_t seq_ = 0;             // of the last change
  int64_t data_ = 0;             // live key and value bytes
  Index index_;
  // Changes journalled but not yet in P.pag (under the database lock): key -> its last change.
  struct Pending {
    uint64_t seq = 0;
    bool erased = false;
    std::string value;  // framed
  };
  std::map<std::string, Pending> pending_;
  // The group commit: the journal is synced through synced_seq_; written_seq_ is the last
  // change written to it; one thread syncs at a time (syncing_). Under sync_m_.
  std::mutex sync_m_;
  std::condition_variable sync_cv_;
  uint64_t synced_seq_ = 0;
  bool syncing_ = false;
  bool sync_failed_ = false;
  std::atomic<uint64_t> written_seq_{0};
  // Held shared while syncing jfd_ outside the database lock, exclusively to replace it.
  std::shared_mutex jfd_m_;
  bool broken_ = false;          // a failed repair: every change is refused
  bool pag_suspect_ = false;     // a value of P.pag failed its check: rebuild after this call
  ZqError* report_ = nullptr;
};
