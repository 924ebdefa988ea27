// Spool files of queued jobs: the executables and the job command file received at arrival,
// and their removal. Every file is made by this daemon under its spool directory with a name
// of its own ("job%06d.ickpt.%d", "job%06d.jcf"), never through a link and never over a file
// left by someone else, so nothing a job sends can name or reach another file.
#include "lib/stream/SpoolFileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/thread/Clock.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/Durable.h"

namespace {
// Says so when the job's own bound, not the file's, refused a file.
void spoolBoundNote(const string& why, int64_t budget) {
  if (budget < SpoolFileTransfer::MAX_FILE_BYTES && strstr(why.data(), "is refused (at most"))
    dprintfx(D_ALWAYS,
             "RECEIVE_EXECUTABLES: The job's spool files would exceed SCHEDD_MAX_JOB_SPOOL_MB "
             "(%lld bytes are left for the job).\n",
             static_cast<long long>(budget < 0 ? 0 : budget));
}

// A new file at path for this daemon alone: made exclusively, without following links, mode
// 0700; what is there already (a left-over, a link) is removed and the file made again. The
// name is nearly always new, so it is tried first: an unlink takes the directory's lock
// exclusively, which every arrival at the same time waits for.
int openNewSpoolFile(const string& path) {
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.data(), flags, 0700);
  if (fd < 0 && errno == EEXIST) {
    if (unlink(path.data()) != 0 && errno != ENOENT) return -1;
    fd = open(path.data(), flags, 0700);
  }
  if (fd >= 0 && fchmod(fd, 0700) != 0) {
    close(fd);
    unlink(path.data());
    return -1;
  }
  return fd;
}

// The spool file name of a job's file of kind ("ickpt.0", "jcf").
std::string spoolKindName(int key, const std::string& kind) {
  char buf[32];
  snprintf(buf, sizeof buf, "job%06d.", key);
  return buf + kind;
}

// A kind this daemon makes: "jcf" or "ickpt.<n>".
bool validSpoolKind(std::string_view kind) {
  if (kind == "jcf") return true;
  if (kind.substr(0, 6) != "ickpt." || kind.size() == 6 || kind.size() > 16) return false;
  for (char c : kind.substr(6))
    if (c < '0' || c > '9') return false;
  return true;
}

string spoolPathOf(const ZmDaemon& d, int key, std::string_view kind) {
  return d.spoolDirectory() + "/" + string(spoolKindName(key, std::string(kind)).c_str());
}

bool exists(const string& path) {
  struct stat st;
  return lstat(path.data(), &st) == 0;
}

void removeExecutable(const string& job, int n, const string& exe) {
  if (!exists(exe)) return;
  dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", job.data(), n,
           exe.data());
  unlink(exe.data());
}

void removeJcf(const string& job, const string& jcf) {
  if (!exists(jcf)) return;
  dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job.data(), jcf.data());
  unlink(jcf.data());
}
}  // namespace

string ZmDaemon::spoolFileName(int key, const char* kind, int n) const {
  char buf[1024];
  if (n < 0)
    snprintf(buf, sizeof buf, "%s/job%06d.%s", spoolDirectory().data(), key, kind);
  else
    snprintf(buf, sizeof buf, "%s/job%06d.%s.%d", spoolDirectory().data(), key, kind, n);
  return string(buf);
}

int ZmDaemon::receiveSubmitExecutables(ZqStream& stream, Job* job,
                                       std::vector<std::string>* copied, bool* synced) {
  const int count = job->executables.size();
  if (count < 1) return 0;
  // Every file of the job together stays within the site's bound.
  int64_t budget = maxJobSpoolBytes();
  std::vector<string> received;
  bool failed = false;
  // An arrival (copied given) writes each file under its final name at once: until its commit
  // the job is marked arriving or not stored at all, and start-up drops it and sweeps the
  // files of every key no stored job has, so a file cut short by a crash is never taken for
  // a whole one. A move of the spool, which stores its jobs otherwise, renames each file
  // into place only once it is whole.
  const bool at_once = copied != nullptr;
  for (int n = 0; n < count && !failed; ++n) {
    string final_name = spoolFileName(job->jobQueueKey, "ickpt", n);
    string temp = at_once ? final_name : final_name + ".tmp";
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n",
             final_name.data(), job->jobQueueKey);
    int fd = openNewSpoolFile(temp);
    if (fd < 0) {
      int err = errno;
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
               temp.data(), err, strerror(err));
      failed = true;
      break;
    }
    if (n > 0 && !stream.skiprecord()) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
               temp.data(), errno);
      failed = true;
    }
    int64_t bytes = 0;
    string why;
    std::string copy;
    int rc = 0;
    if (!failed) {
      rc = SpoolFileTransfer::receive(stream, fd, bytes, why, budget, copied ? &copy : nullptr,
                                      JobQueue::MAX_SPOOL_COPY);
      if (rc < 0) {
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                 temp.data(), errno);
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: %s.\n", why.data());
        spoolBoundNote(why, budget);
        failed = true;
      }
    }
    budget -= bytes;
    close(fd);
    if (!failed && !at_once && rename(temp.data(), final_name.data()) != 0) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
               temp.data(), final_name.data(), errno);
      failed = true;
    }
    if (failed) {
      unlink(temp.data());
      break;
    }
    received.push_back(final_name);
    // A small file's bytes go into the journal with the job (the caller's batch), and its own
    // sync comes after the job is confirmed.
    const std::string kind = "ickpt." + std::to_string(n);
    if (rc == 2 && jobQueue->keepSpoolCopy(job->jobQueueKey, kind, copy) != 0) {
      dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot keep a copy of %s in JobQueue.\n",
               final_name.data());
      failed = true;
      break;
    }
    if (rc == 2)
      copied->push_back(kind);
    else if (synced)
      *synced = true;
    dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %lld bytes read.\n",
             final_name.data(), static_cast<long long>(bytes));
  }
  // A job keeps all its executables or none.
  if (failed)
    for (const string& f : received) unlink(f.data());
  return failed ? 0 : 1;
}

int ZmDaemon::receiveSubmitUsersJCF(ZqStream& stream, Job* job, std::vector<std::string>* copied,
                                    bool* synced) {
  static const char* const fn = "int ZmDaemon::receiveSubmitUsersJCF(ZqStream&, Job*)";
  string name = spoolFileName(job->jobQueueKey, "jcf");
  dprintfx(D_MUSTER, "(VERIDO) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
           name.data(), job->jobQueueKey);
  int fd = openNewSpoolFile(name);
  if (fd < 0) return 0;
  // What the executables took already counts against the job's bound.
  int64_t budget = maxJobSpoolBytes();
  for (int n = 0; n < job->executables.size(); ++n) {
    struct stat st;
    if (lstat(spoolFileName(job->jobQueueKey, "ickpt", n).data(), &st) == 0) budget -= st.st_size;
  }
  int64_t bytes = 0;
  string why;
  std::string copy;
  int rc = SpoolFileTransfer::receive(stream, fd, bytes, why, budget, copied ? &copy : nullptr,
                                      JobQueue::MAX_SPOOL_COPY);
  close(fd);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", fn, name.data(), errno);
    dprintfx(D_ALWAYS, "%s: %s.\n", fn, why.data());
    spoolBoundNote(why, budget);
    unlink(name.data());
    return 0;
  }
  if (rc == 2 && jobQueue->keepSpoolCopy(job->jobQueueKey, "jcf", copy) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot keep a copy of %s in JobQueue.\n", fn, name.data());
    unlink(name.data());
    return 0;
  }
  if (rc == 2)
    copied->push_back("jcf");
  else if (synced)
    *synced = true;
  return 1;
}

void ZmDaemon::queueSpoolFlush(int key, std::vector<std::string> copied) {
  if (copied.empty()) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> g(spool_flush_m_);
    if (spool_flush_.empty()) spool_flush_due_ = Clock::deadline_in(SPOOL_FLUSH_DELAY_MS);
    spool_flush_.emplace_back(key, std::move(copied));
    start = !spool_flushing_;
    spool_flushing_ = true;
  }
  if (!start) {
    spool_flush_cv_.notify_all();
    return;
  }
  if (startWorker(&ZmDaemon::spoolFlushMain, this, nullptr, "spoolFlush") < 0) {
    // Not flushed now: the copies stay in the journal and the next start-up writes them out.
    std::lock_guard<std::mutex> g(spool_flush_m_);
    spool_flushing_ = false;
  }
}

void ZmDaemon::flushSpoolNow() {
  {
    std::lock_guard<std::mutex> g(spool_flush_m_);
    spool_flush_now_ = true;
  }
  spool_flush_cv_.notify_all();
}

void ZmDaemon::spoolFlushMain(void* p, void*) {
  static const char* const fn = "static void ZmDaemon::spoolFlushMain(void*, void*)";
  auto* d = static_cast<ZmDaemon*>(p);
  for (;;) {
    // The journal's commit made the files durable already (it holds their bytes), so their
    // own syncs wait and are made for many jobs at once: a sync per job after its reply would
    // compete with the next job's commit for the disk.
    std::vector<std::pair<int, std::vector<std::string>>> round;
    {
      std::unique_lock<std::mutex> lk(d->spool_flush_m_);
      Clock::current()->wait_until(lk, d->spool_flush_cv_, d->spool_flush_due_, [&] {
        return d->spool_flush_now_ || d->spool_flush_.size() >= SPOOL_FLUSH_JOBS;
      });
      round.swap(d->spool_flush_);
      if (round.empty()) {
        d->spool_flushing_ = false;
        return;
      }
      d->spool_flush_due_ = Clock::deadline_in(SPOOL_FLUSH_DELAY_MS);
    }
    // One sync of the spool's file system makes every file of the batch and their names
    // durable: a sync per file (two a job) and one of the directory took the disk from the
    // next arrivals' commits, whose sync is the one a submitter waits for.
    std::vector<int> done;
    bool present = false;
    for (auto& [key, kinds] : round) {
      bool ok = true;
      for (const std::string& kind : kinds) {
        const string path = spoolPathOf(*d, key, kind);
        struct stat st;
        if (lstat(path.data(), &st) == 0) {
          present = true;
        } else if (errno != ENOENT) {
          // ENOENT: the job ended and took its files (and its copies) with it.
          dprintfx(D_ALWAYS, "%s: Cannot find spool file %s: %s; its copy stays in JobQueue.\n",
                   fn, path.data(), strerror(errno));
          ok = false;
        }
      }
      if (ok) done.push_back(key);
    }
    if (done.empty()) continue;
    if (present && durable::syncFileSystem(d->spoolDirectory().data()) != 0) {
      dprintfx(D_ALWAYS,
               "%s: Cannot sync the file system of spool directory %s: %s; the copies stay in "
               "JobQueue.\n",
               fn, d->spoolDirectory().data(), strerror(errno));
      continue;
    }
    // Dropped without waiting: a drop the disk loses only writes the same files again.
    for (int key : done) d->jobQueue->dropSpoolCopies(key);
  }
}

// Whether the file at path is this daemon's spool file and holds exactly bytes: a crash
// (not a power loss) leaves the files an arrival wrote whole in the page cache, and those
// need only the sync that follows, not a rewrite.
static bool holdsCopy(const string& path, std::string_view bytes) {
  int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 07777) == 0700 && static_cast<size_t>(st.st_size) == bytes.size();
  std::string held(same ? bytes.size() : 0, '\0');
  for (size_t off = 0; same && off < held.size();) {
    ssize_t r = read(fd, held.data() + off, held.size() - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) same = false;
    else off += static_cast<size_t>(r);
  }
  close(fd);
  return same && held == bytes;
}

void ZmDaemon::replaySpoolCopies() {
  static const char* const fn = "void ZmDaemon::replaySpoolCopies()";
  std::set<int> keys;
  size_t copies = 0, rewritten = 0;
  bool ok = true;
  jobQueue->forEachSpoolCopy([&](int key, std::string_view kind, std::string_view bytes) {
    keys.insert(key);
    ++copies;
    StoreRecord held;
    if (!validSpoolKind(kind) || jobQueue->SpoolStore::fetch(JobQueue::clusterKey(key), held) != 1)
      return;
    const string path = spoolPathOf(*this, key, kind);
    if (holdsCopy(path, bytes)) return;
    int fd = openNewSpoolFile(path);
    bool wrote = fd >= 0;
    for (size_t off = 0; wrote && off < bytes.size();) {
      ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) wrote = false;
      else off += static_cast<size_t>(w);
    }
    if (fd >= 0) close(fd);
    if (!wrote) {
      dprintfx(D_ALWAYS, "%s: Cannot write spool file %s from its copy in JobQueue: %s.\n", fn,
               path.data(), strerror(errno));
      ok = false;
      return;
    }
    dprintfx(D_FULLDEBUG, "%s: Spool file %s written again from its copy in JobQueue.\n", fn,
             path.data());
    ++rewritten;
  });
  if (keys.empty()) return;
  // Files rewritten and files found whole but perhaps never synced alike: one sync of the
  // spool's file system makes all of them and their names durable, where a sync per file
  // after a burst of arrivals would take minutes.
  if (durable::syncFileSystem(spool_dir_.data()) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot sync the file system of spool directory %s: %s.\n", fn,
             spool_dir_.data(), strerror(errno));
    ok = false;
  }
  dprintfx(D_FULLDEBUG, "%s: %zu spool copies of %zu jobs in JobQueue, %zu files written again.\n",
           fn, copies, keys.size(), rewritten);
  // Kept for the next start when anything failed.
  if (!ok) return;
  for (int key : keys) jobQueue->dropSpoolCopies(key);
}

void ZmDaemon::clearSpoolDirectory(Job* job, int all) {
  static const char* const fn = "void ZmDaemon::clearSpoolDirectory(Job*, int)";
  UiLink<Step>* link = nullptr;
  Step* first = job->getFirstJobStep(link);
  const bool everything = all != 0 || first == nullptr || first->reservationBinding != 1;
  int n = 0;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link), ++n) {
    ScheddStep* r = findStep(s->id(), fn);
    if (r == nullptr) continue;
    {
      // The executable lock of the shared step is its step lock.
      Step::writeLock(s, fn, __LINE__);
      string ckpt = spoolFileName(job->jobQueueKey, "ckpt", n);
      if (exists(ckpt)) {
        dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                 job->name.data(), n, ckpt.data());
        unlink(ckpt.data());
      }
      if (everything) removeExecutable(job->name, n, spoolFileName(job->jobQueueKey, "ickpt", n));
      Step::unlock(s, fn, __LINE__);
    }
    r->rel_stepRef(fn);
  }
  if (!everything) return;
  removeJcf(job->name, spoolFileName(job->jobQueueKey, "jcf"));
  // The staged copies go with the job; a deletion that fails is only logged by the proxy.
  string discarded;
  deleteClusterFiles(job, discarded);
}

void ZmDaemon::clearArrivalFiles(Job* job) {
  for (int n = 0; n < job->executables.size(); ++n)
    removeExecutable(job->name, n, spoolFileName(job->jobQueueKey, "ickpt", n));
  removeJcf(job->name, spoolFileName(job->jobQueueKey, "jcf"));
}
