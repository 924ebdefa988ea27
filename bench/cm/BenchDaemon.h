#pragma once
// The negotiator daemon object the in-process benchmarks run over, and the filing of their
// steps.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bench/support/ScratchDir.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "cm/sched/Scheduler.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"

namespace bench {

// A daemon object (hold and defer, an empty model, no log) over a configuration written to
// a fresh directory below /tmp (removed at exit): admin is the administration file's text, config the rest of
// the configuration (ADMIN_FILE is added). Null when the configuration does not load.
inline cm* daemonObject(const char* name, const char* admin, const std::string& config) {
  const std::string dir = scratch::directory(name);
  if (dir.empty()) return nullptr;
  const std::string adminFile = dir + "/admin", conf = dir + "/config";
  FILE* a = fopen(adminFile.c_str(), "w");
  if (a == nullptr) return nullptr;
  fputs(admin, a);
  fclose(a);
  FILE* c = fopen(conf.c_str(), "w");
  if (c == nullptr) return nullptr;
  fprintf(c, "ADMIN_FILE = %s\n%s", adminFile.c_str(), config.c_str());
  fclose(c);
  Printer::setDefPrinter(nullptr);
  ZqConfigSources src;
  src.config_file = conf.c_str();
  if (ZqConfig::load(name, &src) != 0) return nullptr;
  cmModel::reset();
  cm* daemon = new cm;
  daemon->scheduler = new HoldandDefer;
  return daemon;
}

// A daemon object configured as the frame configures it first (this cluster's record, the
// scheduler the configuration names, the negotiator interval) from the configuration file
// conf; null when it does not load. host, when given, is the name the configuration is read
// for.
inline cm* configuredDaemon(const char* name, const std::string& conf, const char* host = nullptr) {
  ZqConfigSources src;
  src.config_file = conf.c_str();
  if (host) src.host = host;
  if (ZqConfig::load(name, &src) != 0) return nullptr;
  cmModel::reset();
  cm* daemon = new cm;
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, "bench");
  daemon->config();
  config_release(lock, "bench");
  return daemon;
}

// Files step s into job j (on the job path already): on the global step path and its queues.
inline void fileStep(cm* daemon, cmJob* j, cmStep* s) {
  j->addStep(s);
  s->initialize();
  string key = s->id();
  cmModel::the().global_steppath.enqueue(s, &key);
  daemon->lockQueues("bench");
  daemon->stepQueues().add_step_queue(s);
  daemon->unlockQueues("bench");
}

}  // namespace bench
