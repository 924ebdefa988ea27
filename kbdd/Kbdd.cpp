#include "kbdd/Kbdd.h"

#include <cstdlib>
#include <cstring>

#include "kbdd/KbddLinux.h"
#include "lib/frame/DaemonNames.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Version.h"

Kbdd* Kbdd::theKbdd = nullptr;

namespace {

string localText(const char* key, const char* dflt = "") {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, dflt) : string(dflt);
}
int localInt(const char* key, int dflt) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_int(key, dflt) : dflt;
}

}  // namespace

void XEventCommand::do_command() {
  endTransactionRecord();
  if (ZqStream* s = transactionStream())
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());
}

void KeyboardTimer::IntervalAction() {
  static const char* const fn = "virtual void KeyboardTimer::IntervalAction()";
  Kbdd* k = Kbdd::theKbdd;
  if (k == nullptr) return;
  k->check_orphan();
  Thread::loseControl();
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  if (k->platform()) k->platform()->checkKeyboard();
  config_release(lock, fn);
  Thread::gainControl();
}

Kbdd::Kbdd(int kind) : ZqNetProcess(kind) { theKbdd = this; }

Kbdd::~Kbdd() {
  timer_.stop();
  if (startd_queue_) startd_queue_->rel_ref("virtual Kbdd::~Kbdd()");
  startd_queue_ = nullptr;
  delete platform_;
  platform_ = nullptr;
  if (theKbdd == this) theKbdd = nullptr;
}

const char* Kbdd::myName() { return kbddName; }
const char* Kbdd::myDCEName() { return kbddName_DCE; }
void Kbdd::form_logfilename(string& name) { name = localText("KBDD_LOG"); }
string Kbdd::get_debugflags() { return localText("KBDD_DEBUG"); }
int Kbdd::get_max_log_size() { return localInt("MAX_KBDD_LOG", 0); }
int Kbdd::get_max_logbuffer_size() { return localInt("KBDD_LOG_BUFFER", 0); }
int Kbdd::get_trunc_on_open() { return localInt("TRUNC_KBDD_LOG_ON_OPEN", 0); }

void Kbdd::config() {
  static const char* const fn = "virtual void Kbdd::config()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_release(lock, fn);
  config_write(lock, fn);
  init_platform();
  init_params();
  if (startd_queue_ == nullptr && !config_failed_) {
    string path = commDirectory() + "/" + StartdUnixDgramFileName;
    startd_queue_ = new MachineDgramQueue(path.data(), 0);
  }
  config_release(lock, fn);
  config_read(lock, fn);
  // The banner goes into the daemon's log.
  init_printer(0);
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "***          ZORQ_KBDD STARTING UP          ***\n");
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "\n");
}

void Kbdd::init_platform() {
  delete platform_;
  platform_ = allocKbddLinux();
}

void Kbdd::init_params() {
  ZqNetProcess::init_params();
  // The X authority file comes from the configuration only, never from the environment the
  // daemon was started with.
  string xauth = localText("x_authority");
  if (xauth.length() > 0)
    setenv("XAUTHORITY", xauth.data(), 1);
  else
    unsetenv("XAUTHORITY");
  if (platform_) platform_->init_x_kbdd();
  init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
  polling_frequency_ = DEFAULT_POLLING_FREQUENCY;
  if (char* v = param("POLLING_FREQUENCY")) {
    string value(v);
    delete[] v;
    if (value.isint()) {
      polling_frequency_ = atoi(value.data());
    } else {
      dprintfx(D_ALWAYS, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY",
               value.data());
    }
  }
  // Milliseconds in an int: a frequency past what fits is taken as the longest period.
  long long ms = static_cast<long long>(polling_frequency_) * 1000;
  if (ms > INT_MAX) ms = INT_MAX;
  if (ms < INT_MIN) ms = INT_MIN;
  polling_interval_ = static_cast<int>(ms);
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", polling_interval_ / 1000);
  timer_.update_interval(polling_interval_);
}

void Kbdd::update_startd() {
  if (startd_queue_ == nullptr) return;
  startd_queue_->enQueue(new XEventCommand, localMachine());
}

void Kbdd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Kbdd::exitOnSignal(const char* name) {
  dprintfx(D_ALWAYS, "Received %s. Exiting Keybdd.\n", name);
  timer_.stop();
  exit(0);
}

void Kbdd::handleSigint() { exitOnSignal("SIGINT"); }
void Kbdd::handleSigquit() { exitOnSignal("SIGQUIT"); }
void Kbdd::handleSigterm() { exitOnSignal("SIGTERM"); }

void Kbdd::handleSighup() {
  static const char* const fn = "virtual void Kbdd::handleSighup()";
  dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
  if (ZqNetProcess::theZqNetProcess == nullptr) return;
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_write(lock, fn);
  init_params();
  config_release(lock, fn);
}
