#include "schedd/cluster/SentJobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "lib/model/Job.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/log/ZqError.h"

namespace sentjobs {

namespace {

constexpr const char* kStore = "sent_job_queue";

std::mutex m;
JobQueue* store = nullptr;
bool failed = false;
std::map<std::string, int> keys;  // job id -> key in the store

// The store, opened on first use (under m); null when it cannot be.
JobQueue* open() {
  if (store != nullptr || failed) return store;
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) return nullptr;
  const std::string path = std::string(d->spoolDirectory().data()) + "/" + kStore;
  const mode_t old = umask(0);
  try {
    store = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660);
  } catch (ZqError* e) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot open %s; the output files of jobs sent to other clusters "
             "cannot come back.\n", "sentjobs::open", path.c_str());
    delete e;
    failed = true;
  }
  umask(old);
  if (store == nullptr) return nullptr;
  store->scan([](Job* job) {
    const int key = store->keyOf(*job);
    if (key > 0) keys[job->name.data()] = key;
    job->rel_ref("sentjobs::open");
    return 0;
  });
  return store;
}

bool hasOutputFiles(Job& job) {
  JobClusterFiles* f = job.clusterFiles.find();
  return f != nullptr && f->output.list.count > 0;
}

}  // namespace

int keep(Job& job, bool always) {
  if (!always && !hasOutputFiles(job)) return 0;
  std::lock_guard<std::mutex> g(m);
  JobQueue* q = open();
  if (q == nullptr) return -1;
  auto it = keys.find(job.name.data());
  const int key = it != keys.end() ? it->second : q->getCluster();
  if (key <= 0 || q->store(job, key) != 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: The record of job %s, sent to another cluster, cannot be kept.\n",
             "sentjobs::keep", job.name.data());
    return -1;
  }
  keys[job.name.data()] = key;
  dprintfx(D_MUSTER, "(VERIDO) %s: The record of job %s is kept.\n", "sentjobs::keep", job.name.data());
  return 0;
}

Job* find(const string& id) {
  std::lock_guard<std::mutex> g(m);
  // Opened first: the keys are learnt from the store.
  JobQueue* q = open();
  auto it = keys.find(id.data());
  return q && it != keys.end() ? q->fetch(it->second) : nullptr;
}

void forget(const string& id) {
  std::lock_guard<std::mutex> g(m);
  JobQueue* q = open();
  auto it = keys.find(id.data());
  if (q == nullptr || it == keys.end()) return;
  if (q->eliminate(it->second) < 0) {
    dprintfx(D_ALWAYS, "(VERIDO) %s: The record of job %s cannot be dropped.\n", "sentjobs::forget", id.data());
    return;
  }
  keys.erase(it);
  dprintfx(D_MUSTER, "(VERIDO) %s: The record of job %s is dropped.\n",
           "sentjobs::forget", id.data());
}

}  // namespace sentjobs
