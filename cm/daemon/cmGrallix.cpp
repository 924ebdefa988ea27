// The negotiator's Grallix objects: made once when the configuration enables Grallix, the
// bridge library loaded, the bridge's own messages copied into the log by a thread of their
// own, and the scheduling model reloaded at every dispatching cycle.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Thread.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/DebugFlags.h"

void cm::initGrallix() {
  static const char* const fn = "void cm::initGrallix()";
  if (gx_manager_ == nullptr) {
    gx_manager_ = new cmGxManager(&cluster_);
    gx_machine_ = new cmGxMachine;
    gx_machine_->get_ref(fn);
    gx_query_machine_ = new cmGxMachine;
    gx_query_machine_->get_ref(fn);
    gx_part_manager_ = new cmGxPartitionManager(gx_machine_);
    gx_manager_->initializeGx(gx_machine_);
    // The query answers with the images and name the bridge configuration gave.
    for (int k = 0; k < 10; ++k) gx_query_machine_->texts[k] = gx_machine_->texts[k];
    clean_gx_partitions.update_interval(600000);
  }
  // The categories as configured: the log's printer may not have them yet at start-up.
  const uint64_t flags = parse_debug_flags(get_debugflags().data());
  if (!gx_log_running_ && (flags & D_FULLDEBUG)) {
    FileDesc* fds[2] = {nullptr, nullptr};
    const int rc = FileDesc::pipe(fds);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n", fn, rc);
    } else if ((gx_log_stream_ = fdopen(dup(fds[1]->fd()), "w")) == nullptr) {
      const int err = errno;
      dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", fn, fds[1]->fd(), err, strerror(err));
      delete fds[0];
      delete fds[1];
    } else {
      delete fds[1];  // the stream keeps its own descriptor of the write end
      gx_log_running_ = true;
      const int t = Thread::start(Thread::default_attrs, &cm::gxBridgeLogThread, fds[0], 0,
                                  "cm::gxBridgeLogThread");
      if (t < 0) {
        dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", t);
        gx_log_running_ = false;
        delete fds[0];
      }
    }
  }
  setGxBridgeVerbosity(flags);
}

void cm::setGxBridgeVerbosity(uint64_t flags) {
  if (!gx_manager_->gxActive() || !gx_log_running_ || !setSayMessageParams_p) return;
  const int verbosity = (flags & 0x10000000000ULL) ? 4 : (flags & D_FULLDEBUG) ? 3 : 0;
  setSayMessageParams_p(gx_log_stream_, verbosity);
}

int cm::loadGxMachine() {
  if (gx_manager_ == nullptr) return GxManager::GX_NOT_SUPPORTED;
  const bool wasActive = gx_manager_->gxActive();
  gx_machine_->machineLock().p();  // "gx_machine.lock"
  const int rc = gx_manager_->loadResources(gx_machine_, 1);
  gx_machine_->machineLock().v();
  // A library loaded again knows nothing of the message stream yet.
  if (!wasActive) setGxBridgeVerbosity(parse_debug_flags(get_debugflags().data()));
  return rc;
}

void cm::gxBridgeLogThread(void* arg) {
  if (thecm) thecm->startGxBridgeLog(static_cast<FileDesc*>(arg));
  delete static_cast<FileDesc*>(arg);
}

void cm::startGxBridgeLog(FileDesc* fd) {
  static const char* const fn = "void cm::startGxBridgeLog(FileDesc*)";
  const int err = gxBridgeLogLoop(fd->fd());
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%s]\n", fn, err, strerror(err));
  config_release(lock, fn);
  gx_log_running_ = false;
}
