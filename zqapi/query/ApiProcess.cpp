#include "lib/query/ApiProcess.h"

#include <cstdlib>
#include <mutex>

#include "lib/thread/Semaphore.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqConfigApi.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() : ZqNetProcess(0) {}

ApiProcess::~ApiProcess() {
  if (theApiProcess == this) theApiProcess = nullptr;
}

ApiProcess* ApiProcess::create(int reconfig) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (theApiProcess == nullptr) {
    // The records of the daemons' answers are decoded into the library's classes.
    register_shared_records();
    theApiProcess = new ApiProcess;
    theApiProcess->readConfig();
  } else if (reconfig) {
    theApiProcess->readConfig();
  }
  return theApiProcess;
}

ZqConfig* ApiProcess::allocateConfig() { return new ZqConfigApi; }

void ApiProcess::readConfig() {
  static const char* const fn = "static ApiProcess* ApiProcess::create(int)";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_failed_ = 0;
  config_read(lock, fn);
  config();
  configured_ = config_failed_ == 0 && ZqConfig::this_cluster != nullptr;
  // theConfig tells the library's callers whether a configuration was obtained.
  if (configured_ && theConfig == nullptr) {
    theConfig = allocateConfig();
    theConfig->get_ref("ApiProcess::readConfig");
  } else if (!configured_ && theConfig != nullptr) {
    theConfig->rel_ref("ApiProcess::readConfig");
    theConfig = nullptr;
  }
  // The clusters of the multicluster, for -X all.
  if (configured_ && ZqMCluster::load() > 0) {
    // A tool ends with exit() wherever it is done: the records go with the process.
    static std::once_flag once;
    std::call_once(once, [] { atexit([] { ZqMCluster::clear_known(); }); });
  }
  config_release(lock, fn);
}
