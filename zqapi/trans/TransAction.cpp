#include "lib/trans/TransAction.h"

#include <cstdlib>

#include "lib/thread/Thread.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/PeerVersion.h"
#include "zqapi/trans/TransLock.h"

namespace {

thread_local int tls_dispatch_keeps = 1;
std::atomic<SemaphoreConfig*> g_config_lock{nullptr};

const char* peer_name(TransAction* t) {
  Machine* m = t->peerMachine();
  return m ? m->name().data() : "an unknown machine";
}

// The list codecs ask for the peer's version of the calling thread's transaction: its
// machine's last known version (set from every header it sends), else its stream's.
int read_peer_version(TransAction* t) {
  if (Machine* m = t->peerMachine()) return m->getLastKnownVersion();
  if (ZqStream* s = t->transactionStream()) return s->remoteVersion();
  return Machine::VERSION_UNKNOWN;
}
const bool peer_version_installed = (set_peer_version_reader(read_peer_version), true);

}  // namespace

void set_transaction_config_lock(SemaphoreConfig* lock) { g_config_lock.store(lock); }

void TransAction::setDispatchControl(int keeps) { tls_dispatch_keeps = keeps ? 1 : 0; }
int TransAction::dispatchControl() { return tls_dispatch_keeps; }

int TransAction::get_ref(const char*) {
  ref_lock_.p();
  int n = ref_count_.fetch_add(1) + 1;
  ref_lock_.v();
  return n;
}

int TransAction::rel_ref(const char*) {
  ref_lock_.p();
  int n = ref_count_.fetch_sub(1) - 1;
  ref_lock_.v();
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

int TransAction::remoteVersion() {
  if (trans_stream_) return trans_stream_->remoteVersion();
  if (peer_machine_) {
    int v = peer_machine_->getLastKnownVersion();
    if (v != Machine::VERSION_UNKNOWN) return v;
  }
  return ZqStream::CURRENT_VERSION;
}

void TransAction::set_thread_control() {
  if (dispatchControl())
    Thread::gainControl();
  else
    Thread::loseControl();
}

void TransAction::log_trans_start() {
  if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
  RouteFlag_t flag = routeFlag();
  dprintfx(D_FULLDEBUG, "Transaction %u (route flag 0x%08x) with %s started.\n", flag & 0xFFFFFF,
           flag, peer_name(this));
}

void TransAction::log_trans_end() {
  if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
  dprintfx(D_FULLDEBUG, "Transaction %u with %s ended, status %d, %d run(s).\n",
           routeFlag() & 0xFFFFFF, peer_name(this), status, driver_runs_);
}

int TransAction::reExecute() {
  static const char* const fn = "int TransAction::reExecute()";
  Thread* self = Thread::self();
  TransAction* outer = self->transaction();
  self->set_transaction(this);
  SemaphoreConfig* config = g_config_lock.load();
  if (driver_runs_ == 0) {
    if (config) config_read(*config, fn);
    log_trans_start();
    set_thread_control();
  }
  driver_done_ = 1;
  do_command();
  ++driver_runs_;
  int done = driver_done_;
  if (done) {
    log_trans_end();
    if (config) config_release(*config, fn);
  }
  self->set_transaction(outer);
  return done;
}

const ProvenIdentity& InboundTransAction::identity() const {
  auto* carrier = dynamic_cast<IdentifiedConnection*>(trans_stream_->connection());
  return carrier ? carrier->identity : ProvenIdentity::unproven();
}

OutboundTransAction::OutboundTransAction(int number, SocketType socketType)
    : number_(number & 0xFFFFFF), socket_type_(socketType) {}

int OutboundTransAction::executeCommand(ZqStream* stream) {
  trans_stream_ = stream;
  if (stream) stream->setRouteFlag(routeFlag());
  status = 1;
  driver_runs_ = 0;
  while (reExecute() == 0) {
  }
  trans_stream_ = nullptr;
  return status;
}

int OutboundTransAction::enqueued(MachineQueue* queue) {
  queue_ = queue;
  return 1;
}

void OutboundTransAction::dequeued() { queue_ = nullptr; }

void OutboundTransAction::purge() {
  purged_.store(1);
  if (MachineQueue* q = queue_) q->remove(this);
}

int ZqUserCommand::initialize_for_usercommand() {
  const ProvenIdentity& id = identity();
  if (!id.proven()) return 0;
  user_name_ = id.user;
  return 1;
}

void EOTCmd::set_thread_control() { Thread::loseControl(); }

void OutboundTransAction::endTransactionRecord() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  status = s->endofrecord(1) ? 1 : 0;
}

void EOTCmd::do_command() {
  if (ZqStream* s = transactionStream()) {
    endTransactionRecord();
    if (s->streamKind() == NetStream::SSL_STREAM) s->sslShutdown();
  }
}

TransAction* current_transaction() { return Thread::self()->transaction(); }

Machine* current_transaction_peer() {
  TransAction* t = current_transaction();
  return t ? t->peerMachine() : nullptr;
}

void trans_log_ref(const char* signature, int count, int incremented) {
  if (!dprintf_flag_is_set(D_LOCKING)) return;
  dprintfx(D_LOCKING,
           incremented ? "%s: Transaction reference count incremented to %d\n"
                       : "%s: Transaction reference count decremented to %d\n",
           signature, count);
}

void trans_log_filtered() {
  dprintfx(D_CATALOG | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
           dprintf_command());
}
