/*
 * Builds the negotiator's daemon object and gives the frame its ports, local socket path, log
 * settings and listeners. The constructor publishes the object as thecm and points the library's
 * factories at the negotiator's record types, so records decoded later are cmJob, cmStep and
 * cmMachine. Signal handlers pass through a counter that the destructor waits on.
 */
#include "cm/cm.h"

#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "lib/object/Context.h"
#include "lib/thread/Clock.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextFactory.h"

cm* cm::thecm = nullptr;

namespace {
// The local socket's file name in the communication directory.
const char* const kUnixStreamFileName = "negotiator_stream_sun";

// A setting of this machine, or dflt before any configuration was read.
string localText(const char* key, const char* dflt = "") {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, dflt) : string(dflt);
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}
// Without a cluster configuration the default stands: the stream port is then 9614 and the
// collector port 9612.
int clusterPort(const char* key, int dflt) {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int(key, dflt, 1, 65535) : dflt;
}
}  // namespace

cm::cm() : ZqNetProcess(1), start_time(0), update_queues_lock(1, 0, 0) {
  thecm = this;
  start_time = Clock::current()->wall_s();
  cycle_requested = 0;
  // The library's decoders and machine registry make the negotiator's records from now on.
  register_jobstep_records();
  ZqMachine::register_model_kinds();
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_Job, []() -> Context* { return allocJob(); });
  f.add_context_allocator(KIND_Step, []() -> Context* { return allocStep(); });
  f.add_context_allocator(KIND_ZqMachine, []() -> Context* { return alloccmMachine(); });
  Machine::_allocFcn = []() -> Machine* {
    cmMachine* m = alloccmMachine();
    // The registry's own reference: registered records live until clear_registry.
    m->Context::get_ref("registry");
    return m;
  };
}

cm::~cm() {
  {
    // The inner scope gives handlers_m_ back before the members, this mutex among them, are
    // destroyed.
    std::unique_lock<std::mutex> lk(handlers_m_);
    if (!Clock::current()->wait_until(lk, handlers_cv_, Clock::deadline_in(10000),
                                      [&] { return handlers_ == 0; }))
      ZQEXCEPT("a signal handler of %s did not end", myName());
  }
  // Cleared only when it still points here: if a second cm was built since, its pointer stays.
  if (thecm == this) thecm = nullptr;
}

// Runs base with the handler counted but without holding handlers_m_, so that several handlers can
// overlap and the destructor can wait meanwhile.
template <class F>
void cm::inHandler(F base) {
  {
    std::lock_guard<std::mutex> lk(handlers_m_);
    ++handlers_;
  }
  base();
  std::lock_guard<std::mutex> lk(handlers_m_);
  --handlers_;
  // Notified with the mutex still held: the destructor cannot leave its wait and destroy
  // handlers_cv_ while notify_all is using it.
  handlers_cv_.notify_all();
}

void cm::handleSigint() {
  inHandler([this] { ZqNetProcess::handleSigint(); });
}
void cm::handleSigterm() {
  inHandler([this] { ZqNetProcess::handleSigterm(); });
}
void cm::handleSighup() {
  inHandler([this] { ZqNetProcess::handleSighup(); });
}

cmJob* cm::allocJob() { return new cmJob; }
cmStep* cm::allocStep() { return new cmStep; }
cmMachine* cm::alloccmMachine() { return new cmMachine; }

void cm::recordJobKey(cmStep* step, int key) { job_keys.recordJobKey(step, key); }
void cm::returnJobKey(cmStep* step, int key) { job_keys.returnJobKey(step, key); }

int cm::netprocessStreamPort() {
  return clusterPort("NEGOTIATOR_STREAM_PORT", DEFAULT_STREAM_PORT);
}

int cm::collectorPort() {
  return clusterPort("NEGOTIATOR_COLLECTOR_PORT", DEFAULT_COLLECTOR_PORT);
}

const char* cm::netprocessUnixPath() {
  // Built once and then kept, so the returned pointer stays good for later callers; a
  // communication directory that changes afterwards is not picked up.
  if (unix_path.length() == 0) {
    unix_path = commDirectory();
    unix_path += "/";
    unix_path += kUnixStreamFileName;
  }
  return unix_path.data();
}

void cm::form_logfilename(string& name) { name = localText("NEGOTIATOR_LOG"); }
string cm::get_debugflags() { return localText("NEGOTIATOR_DEBUG"); }
int cm::get_max_log_size() { return localInt("MAX_NEGOTIATOR_LOG", 0); }
int cm::get_max_logbuffer_size() { return localInt("NEGOTIATOR_LOG_BUFFER_SIZE", 0); }
int cm::get_trunc_on_open() { return localInt("TRUNC_NEGOTIATOR_LOG_ON_OPEN", 0); }

Machine* cm::init_cm() {
  // The negotiator runs on the central manager.
  Machine* self = localMachine();
  setCentralManager(self);
  return self;
}

int cm::startCollectorConnectionThread() {
  collector_listener.port = collectorPort();
  collector_listener.service = "Zorq_negotiator_collector";
  return startStreamConnectionThread(&collector_listener);
}

void cm::startThreads() {
  static const char* const fn = "virtual void cm::startThreads()";
  // A listener that cannot start leaves the negotiator deaf on that port: stop at once.
  if (startStreamConnectionThread() < 0 || startCollectorConnectionThread() < 0 ||
      startUnixConnectionThread() < 0) {
    dprintfx(D_ALWAYS, "%s: %s: a listener could not be started.\n", myName(), fn);
    // Set before shutdown, which can wake main before it returns; main could otherwise see the old
    // status.
    exit_status_ = 1;
    shutdown();
  }
}

void SetSyscalls() {}
