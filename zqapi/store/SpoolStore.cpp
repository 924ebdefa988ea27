/*
 * Keeps keyed records in two files: a journal (P.dir) that changes are appended to, and a gdbm
 * table (P.pag), with an index in memory of where each value lies in the journal. Each change goes
 * to the journal first. With sync on it then waits in pending_ until a sync covers its sequence
 * number, and only then enters P.pag; with sync off it enters at once. Opening reads the whole
 * journal and accepts P.pag only after a clean close; otherwise salvage rebuilds both. Reads try
 * pending_, then P.pag, then the journal. Methods named Locked need the Guard, except while the
 * store opens or closes.
 */
#include "zqapi/store/SpoolStore.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Durable.h"

namespace sf = store_format;

namespace {

constexpr const char* kLockName = "Job Queue Database";
// The journal is rewritten once its dead entries outweigh its live ones by this much.
constexpr uint64_t kCompactSlack = uint64_t(1) << 20;
// rebuild writes its buffer out whenever it reaches this size, so that a large journal is not
// gathered in memory whole.
constexpr size_t kWriteChunk = size_t(1) << 20;

// The batches open on this thread, innermost first.
thread_local SpoolStore::Batch* tls_batch = nullptr;

// Reads exactly n bytes or fails. An early end of file makes pread return 0 without setting errno,
// so EIO is put there for the callers' messages.
int preadAll(int fd, void* buf, size_t n, uint64_t off) {
  char* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return -1;
    }
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return 0;
}

// Carries on after a short write. On failure some of the bytes may already be in the file, which
// is why append cuts the journal back.
int pwriteAll(int fd, const void* buf, size_t n, uint64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = ::pwrite(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return 0;
}

// gdbm hands out malloc'ed data; this takes it over.
std::string takeDatum(datum d) {
  std::string s;
  if (d.dptr) {
    s.assign(d.dptr, size_t(d.dsize));
    std::free(d.dptr);
  }
  return s;
}

// Copies nothing: the datum borrows the bytes of s, which must outlive the gdbm call. The
// const_cast is there because datum has no const pointer.
datum toDatum(std::string_view s) { return datum{const_cast<char*>(s.data()), int(s.size())}; }

// After a failed open there is no handle to ask, and the global gdbm_errno holds the reason.
const char* gdbmText(GDBM_FILE db) { return db ? gdbm_db_strerror(db) : gdbm_strerror(gdbm_errno); }

// A key here is a tag byte and at least one more byte. kMaxKey counts the key without its tag,
// hence the 1 added.
bool validKey(std::string_view k) {
  return k.size() >= 2 && k.size() <= sf::kMaxKey + 1 &&
         (k[0] == 'r' || k[0] == 'm');
}

// The bytes one entry takes in the journal. Their sum over the index, jlive_, is what
// maybeCompactJournal weighs against the journal's length.
uint64_t entrySize(size_t key_len, uint64_t value_len) {
  return sf::kEntryHeadSize + key_len + value_len;
}

}  // namespace

// What one pass over the journal found.
struct SpoolStore::JournalScan {
  uint64_t file_size = 0;
  bool head_ok = false;
  const char* head_error = nullptr;
  uint64_t base_seq = 0;
  uint64_t last_seq = 0;
  uint64_t valid_end = 0;  // end of the last whole entry: where appending goes on
  uint64_t torn = 0;       // bytes of an unfinished last entry
  std::vector<std::pair<uint64_t, uint64_t>> damaged;  // ranges passed over, valid data after
  // Holds only while the last whole entry is a Close that decodes; a later Store or Delete entry
  // clears it.
  bool last_close = false;
  sf::CloseSummary close;
  Index live;
  // Needed by salvage, so that an old P.pag cannot bring a removed record back.
  std::map<std::string, uint64_t> deleted;  // key -> sequence number of its removal
};

// The lines of an open's damage report.
struct SpoolStore::Damage {
  std::vector<std::string> lines;
  void add(const std::string& file, const std::string& what) { lines.push_back(file + ": " + what); }
};

SpoolStore::Guard::Guard(SpoolStore& s, const char* fn) : s_(s), fn_(fn) {
  lock_write(s_.db_lock_, fn_, kLockName);
}

SpoolStore::Guard::~Guard() {
  // The repair waits until here because fetchLocked raises the flag while its callers may be
  // walking index_, and rebuild replaces index_. It must still come before the lock is released.
  if (s_.pag_suspect_) s_.repairPag("a record in it could not be read");
  lock_release(s_.db_lock_, fn_, kLockName);
}

SpoolStore::SpoolStore(const char* path, int flags, mode_t mode)
    : SpoolStore(path, flags, mode, Options()) {}

SpoolStore::SpoolStore(const char* path, int flags, mode_t mode, const Options& options)
    : path_(path ? path : ""), options_(options), db_lock_(1) {
  dir_path_ = path_ + ".dir";
  pag_path_ = path_ + ".pag";
  open(flags, mode);
  // What the open found or rebuilt is on disk.
  synced_seq_ = seq_;
  written_seq_ = seq_;
}

// Puts the batch at the head of this thread's chain. Batches have to end innermost first, since
// ending one sets the head to its outer batch.
SpoolStore::Batch::Batch(SpoolStore& s) : s_(s), outer_(tls_batch) { tls_batch = this; }

// A batch that ends without commit undoes nothing: its changes stay in the journal, and merely
// nobody has waited for their sync.
SpoolStore::Batch::~Batch() {
  if (open_) tls_batch = outer_;
}

int SpoolStore::Batch::commit() {
  if (!open_) return 0;
  open_ = false;
  tls_batch = outer_;
  // seq_ is still 0 when no change of this store was settled into the batch.
  if (seq_ == 0 || !s_.options_.sync) return 0;
  return s_.awaitDurable(seq_);
}

// Called without the Guard, which awaitDurable takes for itself. A change joins the innermost
// batch of this very store, and batches of other stores are passed over. Outside a batch the
// caller waits here, and a failed wait turns rc into -1.
int SpoolStore::settle(int rc, bool changed, uint64_t seq) {
  if (!changed || !options_.sync) return rc;
  for (Batch* b = tls_batch; b != nullptr; b = b->outer_)
    if (&b->s_ == this) {
      b->seq_ = std::max(b->seq_, seq);
      return rc;
    }
  return awaitDurable(seq) == 0 ? rc : -1;
}

// One waiting thread syncs for all. If A syncs up to 7 while B writes 8, B waits, wakes to find 7
// synced, and does the next sync itself, which also covers a 9 that C has written by then.
int SpoolStore::awaitDurable(uint64_t seq) {
  std::unique_lock<std::mutex> l(sync_m_);
  while (synced_seq_ < seq && !sync_failed_) {
    if (syncing_) {
      sync_cv_.wait(l);
      continue;
    }
    // This thread syncs for every change written so far; the others wait for it.
    syncing_ = true;
    // Read before the sync starts: append sets written_seq_ after its write is complete, so all
    // changes up to target are in the file. Changes written during the sync are not claimed.
    const uint64_t target = written_seq_.load();
    l.unlock();
    int rc, err = 0;
    {
      // Keeps rebuild from closing this descriptor while the sync runs on it; rebuild takes the
      // same mutex exclusively.
      std::shared_lock<std::shared_mutex> f(jfd_m_);
      rc = durable::syncData(jfd_);
      if (rc != 0) err = errno;
    }
    l.lock();
    syncing_ = false;
    // The maximum is needed because a rebuild during the sync may have marked later changes as
    // durable. A failed sync is not tried again, since a later one can report success although the
    // earlier data never reached the disk.
    if (rc == 0)
      synced_seq_ = std::max(synced_seq_, target);
    else
      sync_failed_ = true;
    sync_cv_.notify_all();
    // Released before the Guard is taken: markAllDurableLocked locks sync_m_ with the Guard held,
    // so the opposite order here could deadlock.
    l.unlock();
    {
      Guard g(*this, __PRETTY_FUNCTION__);
      if (rc != 0) {
        dprintfx(D_ALWAYS, "Spool store %s: cannot sync the journal: %s; changes are refused "
                 "until the store is opened again.\n", dir_path_.c_str(), strerror(err));
        broken_ = true;
      } else {
        applyPendingLocked(target);
      }
    }
    l.lock();
  }
  // A change that an earlier sync covered still succeeds, even when a later sync has failed.
  return synced_seq_ >= seq ? 0 : -1;
}

// Moves the changes up to seq into P.pag. Newer ones stay behind, so that P.pag does not get ahead
// of the synced journal: with seq 8, a change numbered 9 waits for the next sync.
void SpoolStore::applyPendingLocked(uint64_t seq) {
  for (auto it = pending_.begin(); it != pending_.end() && pag_ != nullptr;) {
    const Pending& p = it->second;
    if (p.seq > seq) {
      ++it;
      continue;
    }
    // Deleting a key that P.pag lacks is no failure: a record stored and erased before a sync
    // never got there.
    const bool failed =
        p.erased ? gdbm_delete(pag_, toDatum(it->first)) != 0 &&
                       gdbm_last_errno(pag_) != GDBM_ITEM_NOT_FOUND
                 : gdbm_store(pag_, toDatum(it->first), toDatum(p.value), GDBM_REPLACE) != 0;
    if (failed) {
      dprintfx(D_ALWAYS, "Spool store %s: cannot write a change: %s.\n", pag_path_.c_str(),
               gdbm_db_strerror(pag_));
      // The journal holds the change: P.pag is rebuilt from it, pending changes included.
      repairPag("a change of it failed");
      // The repair may have cleared pending_, so the iterator cannot be used any more.
      return;
    }
    it = pending_.erase(it);
  }
}

// For use after a rebuild, whose new journal was synced whole; waiters whose changes it carried
// are woken and need no sync of their own.
void SpoolStore::markAllDurableLocked() {
  written_seq_ = seq_;
  std::lock_guard<std::mutex> l(sync_m_);
  synced_seq_ = std::max(synced_seq_, seq_);
  sync_cv_.notify_all();
}

SpoolStore::~SpoolStore() {
  closeFiles(true);
  delete report_;
}

void SpoolStore::closeHeld() {
  closeFiles(true);
  // Set after closeFiles, which writes the Close entry only for a store that is not broken. From
  // here on usable refuses changes.
  broken_ = true;
}

[[noreturn]] void SpoolStore::fail(const std::string& file, const char* what, int err) {
  // The destructor does not run when a constructor throws, so the files are closed here. Without a
  // Close entry the next open will not take P.pag as it stands.
  closeFiles(false);
  if (err)
    throw new ZqError(D_ALWAYS, 1, nullptr, "Spool store %s: %s: %s.\n", file.c_str(), what,
                      strerror(err));
  throw new ZqError(D_ALWAYS, 1, nullptr, "Spool store %s: %s.\n", file.c_str(), what);
}

// Stays in the same directory, as rename and link need one file system: "/a/q.dir" with ".new"
// gives "/a/.q.dir.new".
std::string SpoolStore::tempPath(const std::string& file, const char* suffix) const {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  // Hidden, so that the spool's "job*" sweep never takes it for a job's file.
  return dir + "." + base + suffix;
}

void SpoolStore::syncDirectory() const {
  if (durable::syncDirectoryOf(dir_path_.c_str()) != 0)
    dprintfx(D_ALWAYS, "Spool store %s: cannot sync its directory: %s.\n", path_.c_str(),
             strerror(errno));
}

void SpoolStore::open(int flags, mode_t mode) {
  if (path_.empty()) fail("(no path)", "no path given", 0);
  if ((flags & O_ACCMODE) != O_RDWR) fail(dir_path_, "a store is opened for reading and writing", 0);
  // Of the caller's flags only O_CREAT and O_EXCL pass, so an O_TRUNC cannot empty the journal.
  // O_NOFOLLOW makes a symbolic link fail with ELOOP.
  jfd_ = ::open(dir_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (flags & (O_CREAT | O_EXCL)),
                mode);
  if (jfd_ < 0) {
    int e = errno;
    fail(dir_path_, e == ELOOP ? "refused: the path is a symbolic link" : "cannot open", e);
  }
  struct stat st;
  if (::fstat(jfd_, &st) != 0) fail(dir_path_, "cannot examine", errno);
  if (!S_ISREG(st.st_mode)) fail(dir_path_, "not a regular file", 0);
  // A second process is turned away at once instead of waiting. The lock lasts as long as the
  // journal's descriptor stays open.
  if (::flock(jfd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    fail(dir_path_, e == EWOULDBLOCK ? "the store is open in another process" : "cannot lock",
         e == EWOULDBLOCK ? 0 : e);
  }
  // The lock must be on the file the path names now, not on one a rename replaced.
  struct stat now;
  if (::lstat(dir_path_.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
    fail(dir_path_, "the file was replaced while the store was opened", 0);
  ::unlink(tempPath(dir_path_, ".new").c_str());
  ::unlink(tempPath(pag_path_, ".new").c_str());

  JournalScan js;
  js.file_size = uint64_t(st.st_size);
  struct stat ps;
  bool pag_exists = ::lstat(pag_path_.c_str(), &ps) == 0;
  // A new store is made only when P.pag is absent or empty as well. A lost journal beside a filled
  // P.pag goes on to salvage, so its records are not wiped.
  if (js.file_size < sf::kJournalHeadSize && !(pag_exists && ps.st_size > 0)) {
    create(mode);
    return;
  }
  readJournal(js);
  if (trustPag(js)) {
    index_ = std::move(js.live);
    seq_ = js.last_seq;
    jend_ = js.valid_end;
    if (js.torn) {
      dprintfx(D_ALWAYS, "Spool store %s: dropping %llu bytes of an unfinished last entry.\n",
               dir_path_.c_str(), (unsigned long long)js.torn);
      // Appending goes on at jend_; without the cut, a shorter new entry would leave old bytes
      // behind it.
      if (::ftruncate(jfd_, off_t(jend_)) != 0) fail(dir_path_, "cannot truncate", errno);
    }
    recount();
    return;
  }
  Damage dmg;
  salvage(js, dmg);
  if (!dmg.lines.empty()) {
    ZqError* chain = nullptr;
    // Built from the last line to the first, as each error takes the one that follows it as its
    // chain.
    for (auto it = dmg.lines.rbegin(); it != dmg.lines.rend(); ++it)
      chain = new ZqError(D_ALWAYS, 1, chain, "%s.\n", it->c_str());
    report_ = new ZqError(D_ALWAYS, 1, chain,
                          "Spool store %s was damaged; %d records kept after repair.\n",
                          path_.c_str(), int(countRecords()));
    report_->explain(D_ALWAYS);
  }
}

void SpoolStore::create(mode_t mode) {
  std::string head = sf::journalHead(0);
  if (::ftruncate(jfd_, 0) != 0 || pwriteAll(jfd_, head.data(), head.size(), 0) != 0)
    fail(dir_path_, "cannot write", errno);
  jend_ = head.size();
  int fd = ::open(pag_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    fail(pag_path_, e == ELOOP ? "refused: the path is a symbolic link" : "cannot create", e);
  }
  // GDBM_CLOERROR has gdbm close the descriptor when the open fails, so it is not closed here.
  pag_ = gdbm_fd_open(fd, pag_path_.c_str(), 0,
                      GDBM_NEWDB | GDBM_NOMMAP | GDBM_CLOEXEC | GDBM_CLOERROR, nullptr);
  if (!pag_) fail(pag_path_, gdbm_strerror(gdbm_errno), 0);
  // The contents of both files are synced before the directory that names them.
  if (gdbm_sync(pag_) != 0 || durable::syncAll(jfd_) != 0) fail(pag_path_, "cannot sync", errno);
  syncDirectory();
}

bool SpoolStore::entryAt(uint64_t off, uint64_t size, sf::EntryHead& h, std::string& key,
                         std::string& value) {
  // The first test guards the second: the sizes are unsigned, and size - off would wrap to a huge
  // number.
  if (size < off || size - off < sf::kEntryHeadSize) return false;
  unsigned char head[sf::kEntryHeadSize];
  if (preadAll(jfd_, head, sizeof head, off) != 0) return false;
  if (sf::parseEntryHead(head, h)) return false;
  // Lengths are bounded by the format; they must also fit in what the file holds.
  if (h.size() > size - off) return false;
  key.resize(h.key_len);
  value.resize(h.value_len);
  if (preadAll(jfd_, key.data(), key.size(), off + sf::kEntryHeadSize) != 0 ||
      preadAll(jfd_, value.data(), value.size(), off + sf::kEntryHeadSize + h.key_len) != 0)
    return false;
  return sf::entryWhole(h, head, key, value);
}

// Looks for the next whole entry at or after from and answers size when there is none. The four
// magic bytes alone do not count, since a value may contain them: the entry behind them must also
// pass entryAt.
uint64_t SpoolStore::resync(uint64_t from, uint64_t size) {
  static const char magic[4] = {'Z', 'Q', 'J', 'E'};
  std::vector<char> buf(65536);
  sf::EntryHead h;
  std::string k, v;
  for (uint64_t pos = from; pos + 4 <= size;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), size - pos));
    if (preadAll(jfd_, buf.data(), n, pos) != 0) return size;
    for (size_t i = 0; i + 4 <= n; ++i)
      if (std::memcmp(&buf[i], magic, 4) == 0 && entryAt(pos + i, size, h, k, v)) return pos + i;
    if (n < 4) break;
    // Steps back three bytes, so that a magic split between two reads is found: after a read of
    // 65536 bytes the next starts 65533 further on.
    pos += n - 3;
  }
  return size;
}

void SpoolStore::readJournal(JournalScan& js) {
  uint64_t size = js.file_size;
  unsigned char head[sf::kJournalHeadSize];
  uint64_t off = 0;
  if (size >= sizeof head && preadAll(jfd_, head, sizeof head, 0) == 0) {
    js.head_error = sf::parseJournalHead(head, js.base_seq);
    js.head_ok = js.head_error == nullptr;
  } else {
    js.head_error = "journal head incomplete";
  }
  if (js.head_ok) {
    off = sizeof head;
  } else {
    // With an unusable head there is no known place to start, so reading begins at the first entry
    // that is whole.
    off = resync(0, size);
  }
  js.valid_end = off;
  sf::EntryHead h;
  std::string key, value;
  while (off < size) {
    if (!entryAt(off, size, h, key, value)) {
      // What follows tells damage from a torn end. In a file of 9000 bytes with a bad entry at
      // 4000, a whole one at 4200 makes 4000 to 4200 a damaged range; with none after it, the last
      // 5000 bytes are torn.
      uint64_t next = resync(off + 1, size);
      if (next >= size) {
        js.torn = size - off;
        break;
      }
      js.damaged.push_back({off, next});
      off = next;
      continue;
    }
    // Numbers need not rise through the file: rebuild writes entries in key order and keeps the
    // number each had.
    js.last_seq = std::max(js.last_seq, h.seq);
    switch (h.op) {
      case sf::Op::Store:
        if (validKey(key)) {
          // A later entry for the same key takes the place of the earlier one. The location points
          // at the value, past the entry's head and key.
          js.live[key] = Loc{off + sf::kEntryHeadSize + h.key_len, h.value_len, h.seq, false};
          js.deleted.erase(key);
        }
        js.last_close = false;
        break;
      case sf::Op::Delete:
        if (validKey(key)) {
          js.live.erase(key);
          js.deleted[key] = h.seq;
        }
        js.last_close = false;
        break;
      case sf::Op::Close:
        js.last_close = sf::decodeClose(value, js.close);
        break;
    }
    off += h.size();
    js.valid_end = off;
  }
}

// True when the journal says the store was closed cleanly and P.pag is the file it closed.
bool SpoolStore::trustPag(const JournalScan& js) {
  if (!js.head_ok || !js.damaged.empty() || !js.last_close) return false;
  struct stat ps;
  if (::lstat(pag_path_.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode)) return false;
  // Any change of size, times or inode since the close rejects the file. The record count comes
  // from the summary itself here, so it is compared with the journal's live records separately.
  if (summaryOf(ps, js.close.records) != js.close || js.close.records != js.live.size())
    return false;
  int fd = ::open(pag_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  GDBM_FILE db = gdbm_fd_open(fd, pag_path_.c_str(), 0,
                              GDBM_WRITER | GDBM_NOMMAP | GDBM_CLOEXEC | GDBM_CLOERROR, nullptr);
  if (!db) return false;
  gdbm_count_t n = 0;
  // A last check that gdbm can count the table and finds as many records as the journal has live.
  if (gdbm_count(db, &n) != 0 || n != js.live.size()) {
    gdbm_close(db);
    return false;
  }
  pag_ = db;
  return true;
}

store_format::CloseSummary SpoolStore::summaryOf(const struct stat& st, uint64_t records) {
  sf::CloseSummary s;
  s.size = uint64_t(st.st_size);
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  s.inode = uint64_t(st.st_ino);
  s.records = records;
  return s;
}

// The store was not closed cleanly, or a file is damaged: merges what the journal and the
// old P.pag still hold, newest change first, and writes both files afresh.
void SpoolStore::salvage(JournalScan& js, Damage& dmg) {
  bool journal_damaged = !js.head_ok || !js.damaged.empty();
  if (!js.head_ok && js.file_size >= sf::kJournalHeadSize)
    dmg.add(dir_path_, std::string("journal head damaged (") + js.head_error + ")");
  else if (js.file_size < sf::kJournalHeadSize)
    dmg.add(dir_path_, "the journal is missing; records were read from " + pag_path_);
  for (auto& r : js.damaged)
    dmg.add(dir_path_, "bytes " + std::to_string(r.first) + " to " + std::to_string(r.second) +
                           " are damaged and were passed over");
  // Problems of P.pag are the expected result of a crash unless the journal says the store
  // was closed, or P.pag is all that is left of a record.
  bool pag_matters = js.last_close || journal_damaged || js.file_size < sf::kJournalHeadSize;
  bool pag_damaged = false;

  GDBM_FILE old = nullptr;
  struct stat ps;
  if (::lstat(pag_path_.c_str(), &ps) != 0) {
    if (pag_matters || !js.live.empty()) dmg.add(pag_path_, "missing; rebuilt from the journal");
  } else if (!S_ISREG(ps.st_mode)) {
    fail(pag_path_, "not a regular file", 0);
  } else {
    if (js.last_close && summaryOf(ps, js.close.records) != js.close) {
      dmg.add(pag_path_, "changed after the store was closed");
      pag_damaged = true;
    }
    // Opened for reading only, since rebuild writes a fresh file and this one may be kept as the
    // damaged copy.
    int fd = ::open(pag_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
      old = gdbm_fd_open(fd, pag_path_.c_str(), 0,
                         GDBM_READER | GDBM_NOMMAP | GDBM_CLOEXEC | GDBM_CLOERROR, nullptr);
    if (!old) {
      if (pag_matters) dmg.add(pag_path_, std::string("cannot be read (") + gdbmText(nullptr) + ")");
      pag_damaged = true;
    }
  }

  int unreadable = 0, newer = 0;
  if (old) {
    // Every record takes more than a byte of the file: a damaged file cannot keep the walk
    // going for longer than that.
    uint64_t budget = uint64_t(ps.st_size);
    datum k = gdbm_firstkey(old);
    while (k.dptr && budget--) {
      std::string key = takeDatum(k);
      std::string value = takeDatum(gdbm_fetch(old, toDatum(key)));
      sf::Frame f;
      if (!validKey(key) || sf::unframe(key, value, f)) {
        ++unreadable;
      } else {
        auto lv = js.live.find(key);
        auto dl = js.deleted.find(key);
        // The newest number the journal has for this key, stored or removed, and 0 when it never
        // saw the key. With base_seq 100, an unseen record numbered 90 is left out and one
        // numbered 120 is taken; when the journal knows 130, a P.pag value numbered 125 loses.
        uint64_t known = std::max(lv == js.live.end() ? 0 : lv->second.seq,
                                  dl == js.deleted.end() ? 0 : dl->second);
        // A record the journal never saw is newer than the journal's start unless it was
        // removed before the journal was last rewritten.
        if (f.seq > known && (known != 0 || f.seq > js.base_seq)) {
          // in_pag makes readValue skip the journal, where this value has no offset.
          js.live[key] = Loc{0, uint32_t(value.size()), f.seq, true};
          if (dl != js.deleted.end()) js.deleted.erase(dl);
          js.last_seq = std::max(js.last_seq, f.seq);
          ++newer;
        }
      }
      k = gdbm_nextkey(old, toDatum(key));
    }
    // The walk can stop on its budget with a key in hand, which gdbm allocated and the caller must
    // free.
    if (k.dptr) std::free(k.dptr);
    // gdbm reports the ordinary end of a walk as GDBM_ITEM_NOT_FOUND.
    if (gdbm_errno != GDBM_ITEM_NOT_FOUND && gdbm_errno != GDBM_NO_ERROR) {
      if (pag_matters) dmg.add(pag_path_, std::string("reading stopped: ") + gdbmText(old));
      pag_damaged = true;
    }
  }
  if (unreadable) {
    if (pag_matters)
      dmg.add(pag_path_, "records that cannot be read, passed over: " + std::to_string(unreadable));
    pag_damaged = true;
  }
  if (newer && js.file_size >= sf::kJournalHeadSize)
    dmg.add(dir_path_, "the journal lacks the newest change of records that " + pag_path_ +
                           " holds; taken from there: " + std::to_string(newer));

  if (!dmg.lines.empty()) {
    // Keep the damaged originals for the administrator; the repair replaces both files.
    if (journal_damaged || newer) keepCopy(dir_path_, dmg);
    if (pag_damaged && pag_matters) keepCopy(pag_path_, dmg);
  } else {
    dprintfx(D_ALWAYS,
             "Spool store %s was not closed; rebuilding %s from its journal (%llu bytes of an "
             "unfinished change dropped).\n",
             path_.c_str(), pag_path_.c_str(), (unsigned long long)js.torn);
  }

  // Set before rebuild, which writes it into the new journal's head as the base number and marks
  // everything up to it as durable.
  seq_ = js.last_seq;
  std::string err;
  int lost = 0;
  int rc = rebuild(js.live, true, old, err, &lost);
  // Closed only now, because rebuild reads from it the values that the journal cannot give.
  if (old) gdbm_close(old);
  if (rc != 0) fail(path_, ("cannot repair the store: " + err).c_str(), 0);
  if (lost) dmg.add(path_, "records that could not be read and are lost: " + std::to_string(lost));
}

void SpoolStore::keepCopy(const std::string& file, Damage& dmg) {
  std::string copy = tempPath(file, ".damaged");
  ::unlink(copy.c_str());
  // A second link to the same file, not a copy: when rebuild renames the new file over the old
  // name, the old contents live on under this one.
  if (::link(file.c_str(), copy.c_str()) == 0)
    dmg.add(file, "the damaged file is kept as " + copy);
}

int SpoolStore::readValue(const std::string& key, const Loc& loc, GDBM_FILE pag,
                          std::string& value) {
  sf::Frame f;
  if (!loc.in_pag && loc.length <= sf::kMaxEntryValue) {
    value.resize(loc.length);
    // The value must unframe under its key and carry the number the index expects, so an older
    // value is not taken for the current one. The same test applies to P.pag below.
    if (preadAll(jfd_, value.data(), value.size(), loc.offset) == 0 && !sf::unframe(key, value, f) &&
        f.seq == loc.seq)
      return 0;
  }
  if (pag) {
    value = takeDatum(gdbm_fetch(pag, toDatum(key)));
    if (!sf::unframe(key, value, f) && f.seq == loc.seq) return 0;
  }
  return -1;
}

// Writes the records of idx into fresh files: always the journal, P.pag too when new_pag.
// Values come from the journal, or from pag (the old P.pag while repairing). On success
// the store works on the new files and the index says where each value now sits.
int SpoolStore::rebuild(Index& idx, bool new_pag, GDBM_FILE pag, std::string& err, int* lost) {
  std::string tdir = tempPath(dir_path_, ".new"), tpag = tempPath(pag_path_, ".new");
  struct stat st;
  if (::fstat(jfd_, &st) != 0) {
    err = strerror(errno);
    return -1;
  }
  auto make = [&](const std::string& p) {
    ::unlink(p.c_str());
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The new file takes the place of the old one: same owner (where we may) and mode.
      int rc = ::fchown(fd, st.st_uid, st.st_gid);
      (void)rc;
      ::fchmod(fd, st.st_mode & 07777);
    }
    return fd;
  };
  int nfd = make(tdir);
  GDBM_FILE npag = nullptr;
  // Used until the first rename: it drops the new files and leaves the store working on the old
  // ones.
  auto cleanup = [&](const char* what) {
    err = what;
    if (npag) gdbm_close(npag);
    if (nfd >= 0) ::close(nfd);
    ::unlink(tdir.c_str());
    if (new_pag) ::unlink(tpag.c_str());
    return -1;
  };
  // Locked before it gets the journal's name, so that no other process can lock the store in
  // between.
  if (nfd < 0 || ::flock(nfd, LOCK_EX) != 0) return cleanup(strerror(errno));
  if (new_pag) {
    int pfd = make(tpag);
    if (pfd < 0) return cleanup(strerror(errno));
    npag = gdbm_fd_open(pfd, tpag.c_str(), 0,
                        GDBM_NEWDB | GDBM_NOMMAP | GDBM_CLOEXEC | GDBM_CLOERROR, nullptr);
    if (!npag) return cleanup(gdbm_strerror(gdbm_errno));
  }

  Index out;
  // The head records the number reached. Salvage later uses it to tell that an unknown record in
  // an old P.pag with a lower number had been removed.
  std::string buf = sf::journalHead(seq_);
  uint64_t flushed = 0, live = 0;
  std::string value;
  int dropped = 0;
  for (auto& [key, loc] : idx) {
    if (readValue(key, loc, pag ? pag : pag_, value) != 0) {
      dprintfx(D_ALWAYS, "Spool store %s: a record cannot be read whole and is lost.\n",
               path_.c_str());
      ++dropped;
      continue;
    }
    // The entry's place in the file: what is already written plus what still waits in buf.
    uint64_t at = flushed + buf.size();
    buf += sf::entry(sf::Op::Store, loc.seq, key, value);
    // Each record keeps its number, which has to go on matching the one framed inside its value.
    out[key] = Loc{at + sf::kEntryHeadSize + key.size(), uint32_t(value.size()), loc.seq, false};
    live += entrySize(key.size(), value.size());
    if (npag && gdbm_store(npag, toDatum(key), toDatum(value), GDBM_REPLACE) != 0)
      return cleanup(gdbm_db_strerror(npag));
    if (buf.size() >= kWriteChunk) {
      if (pwriteAll(nfd, buf.data(), buf.size(), flushed) != 0) return cleanup(strerror(errno));
      flushed += buf.size();
      buf.clear();
    }
  }
  if (pwriteAll(nfd, buf.data(), buf.size(), flushed) != 0) return cleanup(strerror(errno));
  flushed += buf.size();
  // Both files are synced before either is renamed, so after a crash the real names do not lead to
  // half-written contents.
  if (durable::syncData(nfd) != 0 || (npag && gdbm_sync(npag) != 0)) return cleanup(strerror(errno));
  if (npag && ::rename(tpag.c_str(), pag_path_.c_str()) != 0) return cleanup(strerror(errno));
  if (npag) {
    // P.pag is the new one from here on; the old journal still describes it fully.
    if (pag_) gdbm_close(pag_);
    pag_ = npag;
    npag = nullptr;
  }
  // If this fails, the store keeps the old journal. cleanup no longer fits here, because a new
  // P.pag is already in use and must stay.
  if (::rename(tdir.c_str(), dir_path_.c_str()) != 0) {
    int e = errno;
    ::close(nfd);
    ::unlink(tdir.c_str());
    err = strerror(e);
    return -1;
  }
  syncDirectory();
  {
    // Waits for a sync running on the old descriptor to finish before that descriptor is closed.
    std::unique_lock<std::shared_mutex> f(jfd_m_);
    ::close(jfd_);  // releases the lock on the old journal; the new one is locked already
    jfd_ = nfd;
  }
  jend_ = flushed;
  jlive_ = live;
  index_ = std::move(out);
  if (lost) *lost = dropped;
  recount();
  // The new journal is synced whole; a new P.pag holds every change.
  markAllDurableLocked();
  // A new P.pag was written from the index, which already includes the pending changes. After a
  // rewrite of the journal alone they are durable but not yet in P.pag, and the next call puts
  // them there.
  if (new_pag) pending_.clear();
  applyPendingLocked(UINT64_MAX);
  return 0;
}

// Works both sums out afresh from the index; putLocked and eraseLocked then adjust them change by
// change.
void SpoolStore::recount() {
  data_ = 0;
  jlive_ = 0;
  for (auto& [key, loc] : index_) {
    data_ += int64_t(key.size() + loc.length);
    jlive_ += entrySize(key.size(), loc.length);
  }
}

size_t SpoolStore::countRecords() const {
  size_t n = 0;
  forEachKeyLocked([&](std::string_view) { ++n; });
  return n;
}

void SpoolStore::repairPag(const char* why) {
  pag_suspect_ = false;
  dprintfx(D_ALWAYS, "Spool store %s: rebuilding %s from the journal: %s.\n", path_.c_str(),
           pag_path_.c_str(), why);
  std::string err;
  // No separate source is given, so rebuild falls back on the P.pag in use for a value the journal
  // cannot give.
  if (rebuild(index_, true, nullptr, err, nullptr) != 0) {
    dprintfx(D_ALWAYS, "Spool store %s: the rebuild failed (%s); changes are refused until the "
             "store is opened again.\n", path_.c_str(), err.c_str());
    broken_ = true;
  }
}

int SpoolStore::append(sf::Op op, std::string_view key, std::string_view value) {
  std::string e = sf::entry(op, seq_ + 1, key, value);
  // With sync on, settle() syncs after the database lock is given up.
  if (pwriteAll(jfd_, e.data(), e.size(), jend_) != 0) {
    int err = errno;
    dprintfx(D_ALWAYS, "Spool store %s: cannot write the journal: %s.\n", dir_path_.c_str(),
             strerror(err));
    // Part of the entry may be in the file. If it cannot be cut off, the journal's end is no
    // longer certain and further changes are refused.
    if (::ftruncate(jfd_, off_t(jend_)) != 0) broken_ = true;
    errno = err;
    return -1;
  }
  // The end and the number advance only after the whole entry is written. written_seq_ comes last,
  // as awaitDurable reads it without the Guard.
  jend_ += e.size();
  ++seq_;
  written_seq_ = seq_;
  return 0;
}

void SpoolStore::undoAppend(uint64_t end, uint64_t) {
  if (::ftruncate(jfd_, off_t(end)) != 0) {
    // The journal keeps the change; the rebuild that follows applies it to P.pag.
    return;
  }
  // The sequence number is not taken back: a later change must never count as synced by a
  // sync made for the entry cut off here.
  jend_ = end;
}

bool SpoolStore::usable(const char* fn) {
  if (!broken_ && pag_) return true;
  dprintfx(D_ALWAYS, "Spool store %s: %s refused: the store failed and must be opened again.\n",
           path_.c_str(), fn);
  return false;
}

int SpoolStore::putLocked(char tag, std::string_view key, uint32_t kind, std::string_view body) {
  if (key.empty() || key.size() > kMaxKey || body.size() > kMaxBody) {
    dprintfx(D_ALWAYS, "Spool store %s: refused a record with a key of %zu bytes and a body of "
             "%zu bytes.\n", path_.c_str(), key.size(), body.size());
    return -1;
  }
  if (!usable("store")) return -1;
  std::string k = tag + std::string(key);
  uint64_t end = jend_, seq = seq_;
  // The frame carries the number that append is about to give the entry: with seq_ at 41 both get
  // 42. fetchLocked relies on this match to notice a stale value.
  std::string v = sf::frame(k, kind, seq + 1, body);
  if (append(sf::Op::Store, k, v) != 0) return -1;
  if (options_.sync) {
    // Only the latest change of a key is kept here; one it replaces need not reach P.pag.
    pending_[k] = Pending{seq_, false, v};
  } else if (gdbm_store(pag_, toDatum(k), toDatum(v), GDBM_REPLACE) != 0) {
    dprintfx(D_ALWAYS, "Spool store %s: cannot store a record: %s.\n", pag_path_.c_str(),
             gdbm_db_strerror(pag_));
    undoAppend(end, seq);
    repairPag("a change of it failed");
    return -1;
  }
  auto [it, fresh] = index_.try_emplace(k);
  // An overwrite takes the old sizes off first: a value growing from 100 to 140 bytes raises both
  // sums by 40.
  if (!fresh) {
    data_ -= int64_t(k.size() + it->second.length);
    jlive_ -= entrySize(k.size(), it->second.length);
  }
  it->second = Loc{end + sf::kEntryHeadSize + k.size(), uint32_t(v.size()), seq_, false};
  data_ += int64_t(k.size() + v.size());
  jlive_ += entrySize(k.size(), v.size());
  // Comes last because a rewrite replaces index_, after which the iterator is no longer valid.
  maybeCompactJournal();
  return 0;
}

int SpoolStore::eraseLocked(char tag, std::string_view key) {
  std::string k = tag + std::string(key);
  auto it = index_.find(k);
  if (it == index_.end()) return 0;
  // Asked only after the lookup, so a key that is not held answers 0 even in a store that has
  // failed.
  if (!usable("remove")) return -1;
  uint64_t end = jend_, seq = seq_;
  if (append(sf::Op::Delete, k, {}) != 0) return -1;
  if (options_.sync) {
    pending_[k] = Pending{seq_, true, {}};
  } else if (gdbm_delete(pag_, toDatum(k)) != 0 &&
             gdbm_last_errno(pag_) != GDBM_ITEM_NOT_FOUND) {
    dprintfx(D_ALWAYS, "Spool store %s: cannot remove a record: %s.\n", pag_path_.c_str(),
             gdbm_db_strerror(pag_));
    undoAppend(end, seq);
    repairPag("a change of it failed");
    return -1;
  }
  data_ -= int64_t(k.size() + it->second.length);
  // The old sizes are read before the index entry goes. The Delete entry itself adds nothing to
  // the live bytes and stays as dead weight until the journal is rewritten.
  jlive_ -= entrySize(k.size(), it->second.length);
  index_.erase(it);
  maybeCompactJournal();
  return 1;
}

bool SpoolStore::containsLocked(char tag, std::string_view key) const {
  return index_.count(tag + std::string(key)) != 0;
}

int SpoolStore::getLocked(char tag, std::string_view key, StoreRecord& out) {
  std::string k = tag + std::string(key);
  auto it = index_.find(k);
  if (it == index_.end()) return 0;
  return fetchLocked(it->first, it->second, out);
}

int SpoolStore::fetchLocked(const std::string& key, const Loc& loc, StoreRecord& out) {
  sf::Frame f;
  // Looked at first, because P.pag still holds the earlier value, or none, until the change is
  // synced.
  auto p = pending_.find(key);
  if (p != pending_.end() && !p->second.erased && !sf::unframe(key, p->second.value, f)) {
    out.kind = f.kind;
    out.body.assign(f.body);
    return 1;
  }
  std::string value;
  const char* bad = "the store failed";
  if (pag_) {
    value = takeDatum(gdbm_fetch(pag_, toDatum(key)));
    bad = value.empty() ? "missing" : sf::unframe(key, value, f);
    if (!bad && f.seq != loc.seq) bad = "stale";
  }
  if (bad) {
    dprintfx(D_ALWAYS, "Spool store %s: a record is %s in %s; reading it from the journal.\n",
             path_.c_str(), bad, pag_path_.c_str());
    if (readValue(key, loc, nullptr, value) != 0) {
      dprintfx(D_ALWAYS, "Spool store %s: a record cannot be read whole from either file.\n",
               path_.c_str());
      return -1;
    }
    // value now holds the journal's bytes, so the frame has to be taken from it again.
    sf::unframe(key, value, f);
    // Only noted here; the Guard's destructor does the rebuild, when nobody is walking the index.
    if (pag_) pag_suspect_ = true;
  }
  out.kind = f.kind;
  out.body.assign(f.body);
  return 1;
}

void SpoolStore::maybeCompactJournal() {
  // With 3 MiB of live entries the journal is rewritten once it passes 7 MiB. The fixed slack
  // keeps a small store from being rewritten after every few changes. A failed rewrite is only
  // logged.
  if (jend_ <= 2 * jlive_ + kCompactSlack) return;
  std::string err;
  if (rebuild(index_, false, nullptr, err, nullptr) != 0)
    dprintfx(D_ALWAYS, "Spool store %s: cannot rewrite the journal: %s.\n", dir_path_.c_str(),
             err.c_str());
}

void SpoolStore::closeFiles(bool clean) {
  if (pag_ && !pending_.empty()) {
    // Changes not yet synced by a waiter: the journal first, then P.pag.
    if (!broken_ && durable::syncData(jfd_) == 0)
      applyPendingLocked(UINT64_MAX);
    else
      clean = false;
  }
  if (pag_) {
    // P.pag must be on disk before the journal may say that the store was closed. If this sync
    // fails, no Close entry is written.
    if (clean && gdbm_sync(pag_) != 0) clean = false;
    gdbm_close(pag_);
    pag_ = nullptr;
  }
  // Already closed, as when the destructor runs after closeHeld.
  if (jfd_ < 0) return;
  struct stat ps;
  // Examined only after gdbm_close, so that the size and times in the summary are those the next
  // open will find.
  if (clean && !broken_ && ::lstat(pag_path_.c_str(), &ps) == 0) {
    sf::CloseSummary s = summaryOf(ps, index_.size());
    if (append(sf::Op::Close, {}, sf::encodeClose(s)) == 0) durable::syncData(jfd_);
  }
  ::close(jfd_);
  jfd_ = -1;
}

int SpoolStore::store(std::string_view key, uint32_t kind, std::string_view body) {
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    rc = putLocked(kRecordTag, key, kind, body);
    // Read under the Guard, where no other thread's change can come between; the wait follows
    // outside, so others can work during the sync.
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 0, seq);
}

int SpoolStore::fetch(std::string_view key, StoreRecord& out) {
  Guard g(*this, __PRETTY_FUNCTION__);
  return getLocked(kRecordTag, key, out);
}

int SpoolStore::remove(std::string_view key) {
  int rc;
  uint64_t seq;
  {
    Guard g(*this, __PRETTY_FUNCTION__);
    rc = eraseLocked(kRecordTag, key);
    seq = lastChangeLocked();
  }
  return settle(rc, rc == 1, seq);
}

// fn runs with the Guard held and the iterator live, so it must not change the store;
// JobQueue::scanRecords copies the bodies out for that reason.
int SpoolStore::scan(const std::function<int(std::string_view, const StoreRecord&)>& fn) {
  Guard g(*this, __PRETTY_FUNCTION__);
  int n = 0;
  StoreRecord r;
  for (auto it = index_.lower_bound(std::string(1, kRecordTag));
       it != index_.end() && it->first[0] == kRecordTag; ++it) {
    // An unreadable record is neither handed over nor counted, and the walk goes on.
    if (fetchLocked(it->first, it->second, r) != 1) continue;
    ++n;
    if (fn(std::string_view(it->first).substr(1), r) != 0) break;
  }
  return n;
}

int SpoolStore::count() {
  Guard g(*this, __PRETTY_FUNCTION__);
  return int(countRecords());
}

int64_t SpoolStore::dataSize() {
  Guard g(*this, __PRETTY_FUNCTION__);
  return data_;
}

int64_t SpoolStore::fileSize() {
  Guard g(*this, __PRETTY_FUNCTION__);
  return fileSizeLocked();
}

// Measures P.pag alone, without the journal, and answers 0 when the store is closed.
int64_t SpoolStore::fileSizeLocked() const {
  struct stat st;
  if (!pag_ || ::fstat(gdbm_fdesc(pag_), &st) != 0) return 0;
  return int64_t(st.st_size);
}

int SpoolStore::efficiency() {
  Guard g(*this, __PRETTY_FUNCTION__);
  int64_t file = fileSizeLocked();
  if (file <= 0) return 100;
  // 300 bytes of data in a file of 1200 give 25. The cap matters because data_ also counts pending
  // changes that P.pag does not hold yet.
  return int(std::min<int64_t>(100, data_ * 100 / file));
}

int SpoolStore::compress() {
  Guard g(*this, __PRETTY_FUNCTION__);
  if (!usable("compress")) return -1;
  std::string err;
  // Writes both files afresh from the index, which leaves out dead journal entries and unused room
  // in P.pag.
  if (rebuild(index_, true, nullptr, err, nullptr) != 0) {
    dprintfx(D_ALWAYS, "Spool store %s: compression failed: %s.\n", path_.c_str(), err.c_str());
    return -1;
  }
  return 0;
}
