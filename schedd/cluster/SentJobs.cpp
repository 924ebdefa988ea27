/*
 * Keeps job records on disk in the spool and finds them again by job name. The free functions at
 * the end take one mutex, get the shared store from open() and pass the call to the store's own
 * method. A map in memory gives each job name its key on disk and the time its age counts from; it
 * is rebuilt by a scan when the store is opened. Since open() also drops records past their time,
 * a lookup can remove the very record it was asked for.
 */
#include "schedd/cluster/SentJobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/JobQueue.h"

namespace sentjobs {

namespace {

constexpr const char* kStore = "sent_job_queue";

bool hasOutputFiles(Job& job) {
  JobClusterFiles* f = job.clusterFiles.find();
  return f != nullptr && f->output.list.count > 0;
}

// The bound of a record's age, in seconds.
int64_t keepSeconds() {
  // The default of 30 days gives 30 * 24 * 3600 = 2592000 seconds.
  const int days = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SENT_JOB_KEEP_DAYS", 30, 1, 3650) : 30;
  return int64_t{days} * 24 * 3600;
}

int64_t now() { return Clock::current()->wall_s(); }

std::mutex m;
Store* store = nullptr;
// Set once opening has thrown; from then on open() returns null without another try for the life
// of the process.
bool failed = false;

// The daemon's store, opened on first use (under m), with the records past their time
// dropped; null when it cannot be.
Store* open() {
  if (store == nullptr && !failed) {
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    // Returns without setting failed, so a call made once the daemon object exists can still open
    // the store.
    if (d == nullptr) return nullptr;
    const std::string path = std::string(d->spoolDirectory().data()) + "/" + kStore;
    try {
      store = new Store(path);
    } catch (ZqError* e) {
      dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot open %s; the output files of jobs sent to other clusters "
               "cannot come back.\n", "sentjobs::open", path.c_str());
      delete e;
      failed = true;
    }
  }
  if (store != nullptr) store->expire(now(), keepSeconds());
  return store;
}

}  // namespace

Store::Store(const std::string& path) {
  // The umask would cut the mode, 022 turning 0660 into 0640. It belongs to the whole process, so
  // both the normal and the throwing path put it back.
  const mode_t old = umask(0);
  try {
    queue_ = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660);
  } catch (...) {
    umask(old);
    throw;
  }
  umask(old);
  const int64_t opened = now();
  queue_->scan([&](Job* job) {
    const int key = queue_->keyOf(*job);
    if (key > 0) kept_[job->name.data()] = Kept{key, job->queueDate > 0 ? job->queueDate : opened};
    job->rel_ref("sentjobs::Store");
    return 0;
  });
}

Store::~Store() { delete queue_; }

int Store::keep(Job& job, int64_t at) {
  auto it = kept_.find(job.name.data());
  // A job kept again reuses its key, so one name never holds two keys in the map.
  const int key = it != kept_.end() ? it->second.key : queue_->getCluster();
  if (key <= 0 || queue_->store(job, key) != 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: The record of job %s, sent to another cluster, cannot be kept.\n",
             "sentjobs::keep", job.name.data());
    return -1;
  }
  kept_[job.name.data()] = Kept{key, job.queueDate > 0 ? job.queueDate : at};
  dprintfx(D_MUSTER, "(VERIDO) %s: The record of job %s is kept.\n", "sentjobs::keep", job.name.data());
  return 0;
}

Job* Store::find(const string& id) {
  auto it = kept_.find(id.data());
  return it != kept_.end() ? queue_->fetch(it->second.key) : nullptr;
}

void Store::forget(const string& id) {
  auto it = kept_.find(id.data());
  if (it == kept_.end()) return;
  // On failure the map entry stays, so a later call can try again.
  if (queue_->eliminate(it->second.key) < 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: The record of job %s cannot be dropped.\n", "sentjobs::forget", id.data());
    return;
  }
  kept_.erase(it);
  dprintfx(D_MUSTER, "(VERIDO) %s: The record of job %s is dropped.\n", "sentjobs::forget", id.data());
}

int Store::expire(int64_t at, int64_t keep) {
  // Names are gathered first because forget() erases from the map being walked.
  std::vector<std::string> old;
  for (const auto& [id, k] : kept_)
    if (at - k.since > keep) old.push_back(id);
  int dropped = 0;
  for (const std::string& id : old) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: The record of job %s is past its time: its output files are no longer "
             "waited for.\n", "sentjobs::expire", id.c_str());
    const size_t before = kept_.size();
    forget(string(id.c_str()));
    // forget() returns nothing, so a smaller map is the sign that the record went.
    dropped += kept_.size() < before;
  }
  return dropped;
}

int keep(Job& job, bool always) {
  // Decided before open(), so such a job creates no store.
  if (!always && !hasOutputFiles(job)) return 0;
  std::lock_guard<std::mutex> g(m);
  Store* s = open();
  return s ? s->keep(job, now()) : -1;
}

Job* find(const string& id) {
  std::lock_guard<std::mutex> g(m);
  Store* s = open();
  return s ? s->find(id) : nullptr;
}

void forget(const string& id) {
  std::lock_guard<std::mutex> g(m);
  if (Store* s = open()) s->forget(id);
}

void expire() {
  std::lock_guard<std::mutex> g(m);
  // A daemon that never sent a job makes no store for it.
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  struct stat st {};
  if (store == nullptr && d != nullptr &&
      stat((std::string(d->spoolDirectory().data()) + "/" + kStore + ".dir").c_str(), &st) != 0)
    return;
  open();
}

}  // namespace sentjobs
