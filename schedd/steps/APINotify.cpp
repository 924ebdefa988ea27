/*
 * Sends step events to an interactive job's API process and keeps one delivery queue per job for
 * them. tellAPI and tellISS check the job, look up its machine, build a transaction and put it on
 * the queue that queueOf finds or makes. When the transaction runs, do_command sends a private
 * copy of the step and reads a reply, and reInit decides whether a failed try is repeated. The map
 * of queues is shared and guarded by queues_m; dropQueue takes a job's entry out again. The
 * hand-over begun by tellISS is completed in its transaction's destructor, not in do_command.
 */
#include "schedd/steps/APINotify.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "lib/model/StepEvent.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/Heartbeat.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/ScheddPeers.h"
#include "schedd/ScheddRecords.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/RecordBytes.h"

namespace {

const char* const kRefTag = "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)";

std::mutex queues_m;
std::map<std::string, MachineQueue*> queues;  // by job id

// The job's queue to its API port, made on first use.
MachineQueue* queueOf(const string& jobId, int port, uid_t owner) {
  // The lock covers lookup and creation together, so two first notices for one job cannot make two
  // queues. A new id gets a null entry, which is what leads to the queue being made; port and
  // owner count only then, and later calls get the queue as it was first made.
  std::lock_guard<std::mutex> g(queues_m);
  MachineQueue*& q = queues[jobId.data()];
  if (q == nullptr) {
    // The queue stops when the job's runtime record goes.
    ScheddJob::setGone(&apinotify::dropQueue);
    q = apinotify::userQueue(port, owner, TavekEventOutboundTransaction::RETRY_LIMIT);
  }
  return q;
}

}  // namespace

TavekEventOutboundTransaction::TavekEventOutboundTransaction(ScheddStep* step)
    : OutboundTransAction(NUMBER, SOCKET_STREAM), step_(step), job_(step->scheddJob()) {
  step_->get_stepRef(kRefTag);
  job_->get_ref(kRefTag);
  // Host and port are copied here, so reInit can name the target without going back to the job
  // record.
  host_ = job_->job()->submitHost;
  port_ = job_->job()->apiPort;
}

TavekEventOutboundTransaction::~TavekEventOutboundTransaction() {
  job_->dropRef("virtual TavekEventOutboundTransaction::~TavekEventOutboundTransaction()");
  step_->rel_stepRef(kRefTag);
}

void TavekEventOutboundTransaction::do_command() {
  static const char* const fn = "virtual void TavekEventOutboundTransaction::do_command()";
  status = 0;
  ZqStream* s = transactionStream();
  Step* st = step_->step();
  if (s == nullptr || st == nullptr || job_->job() == nullptr) return;
  const char* h = host_.data();
  const string jobId = job_->id();
  const string stepId = step_->id();
  // The step is copied under its read lock and sent from the copy: no lock is held while
  // its bytes go out.
  std::string bytes;
  Step::readLock(st, fn, __LINE__);
  bytes = record_bytes::encode(*st, routeFlag());
  Step::unlock(st, fn, __LINE__);
  std::string error;
  Context* made =
      bytes.empty() ? nullptr : record_bytes::decode(bytes, routeFlag(), KIND_Step, error);
  auto* copy = dynamic_cast<Step*>(made);
  // Starting at 3 makes a step that could not be encoded or decoded log as an unsent step, because
  // send is then not called. Any value other than 1 to 3 returns without a log line.
  int which = 3;
  const int sent = copy != nullptr && step_event::send(*s, jobId, stepId, *copy, &which);
  // The release goes through made, not copy: if the decoded object is no Step, copy is null while
  // made still has to be let go.
  if (made != nullptr) made->rel_ref("spool");
  if (!sent) {
    if (which == 1)
      dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.data(), h);
    else if (which == 2)
      dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.data(), h);
    else if (which == 3)
      dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.data(), h);
    return;
  }
  dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.data(), h);
  int reply = 0;
  s->decode();
  // The reply's value is not examined; an int followed by the end of its record is enough for
  // status 1. Every earlier return leaves status at 0.
  if (!s->route(reply) || !s->skiprecord()) return;
  status = 1;
}

// Runs before the base destructor, so step_ and job_ are still referenced here. It does not look
// at status, so the outcome of the sending makes no difference.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
  static const char* const fn = "APINotifyOutboundTransaction::~APINotifyOutboundTransaction()";
  Machine* api = peerMachine();
  if (api == nullptr || ZmDaemon::theZmDaemon == nullptr) return;
  for (size_t i = 0; i < step_->machines.size(); ++i) {
    ZqMachine* m = step_->machines[i];
    // A machine matches by pointer or by name, since the step's list may hold another object for
    // the same host. Only the first match is handled, and its index tells forceRemove which
    // machine is meant.
    if (m == nullptr || (m != api && !(m->name() == api->name()))) continue;
    {
      // completeJobCommand tests and sets this flag under the same lock, so a completion order
      // that arrives later is refused as already under way.
      ScheddLockGuard g(job_->completedStepCount_lock, fn, "completedStepCount_lock");
      job_->completionRequested = 1;
    }
    if (job_->heartbeat != nullptr) job_->heartbeat->cancel();
    forced::forceRemove(*ZmDaemon::theZmDaemon, step_, static_cast<int>(i));
    return;
  }
}

int TavekEventOutboundTransaction::reInit(int) {
  const char* h = host_.length() > 0 ? host_.data() : "unknown";
  // Counts its own tries and ignores the argument. With RETRY_LIMIT 2 the first and second
  // failures return 1 and the third returns 0, which makes three sends in all.
  if (++retries_ > RETRY_LIMIT) {
    dprintfx(D_ALWAYS,
             "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling "
             "notification.\n",
             step_->id().data(), h, port_);
    return 0;
  }
  dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
           step_->id().data(), h, port_);
  return 1;
}

namespace apinotify {

namespace {

// The job's API process when the notices can reach it: its machine, else null (logged as
// unable by the caller).
Machine* apiMachine(Job* job) {
  if (job->submitHost.length() == 0 || job->apiPort <= 0 || job->apiPort > 65535) return nullptr;
  return Machine::get_machine(job->submitHost.data());
}

}  // namespace

void tellISS(ScheddStep* r) {
  if (r == nullptr || r->step() == nullptr || r->scheddJob() == nullptr) return;
  Job* job = r->scheddJob()->job();
  if (job == nullptr || !job->interactive) return;
  Machine* m = apiMachine(job);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n",
             job->submitHost.data());
    return;
  }
  MachineQueue* q = queueOf(r->scheddJob()->id(), job->apiPort,
                            static_cast<uid_t>(job->credential().uid));
  // A transaction the queue does not take is freed by it (and so ends the hand-over).
  if (!q->enQueue(new APINotifyOutboundTransaction(r), m)) {
    dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n",
             job->submitHost.data());
    return;
  }
  dprintfx(D_SCHEDD, "tellISS: Sending APINotifyOutboundTx to %s.\n", job->submitHost.data());
}

void tellAPI(ScheddStep* r) {
  if (r == nullptr || r->step() == nullptr || r->scheddJob() == nullptr) return;
  Job* job = r->scheddJob()->job();
  if (job == nullptr || !job->interactive) return;
  // The name is taken now, for the log lines only. do_command encodes the step when it runs, so a
  // step that changes while its notice is queued goes out in its later state.
  const char* state = Step::stateName(r->step()->state);
  // A port outside the range names no process that could be listening.
  Machine* m = apiMachine(job);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state,
             job->submitHost.data());
    return;
  }
  auto* tx = new TavekEventOutboundTransaction(r);
  tx->setQualifiers(step_event::kQualifier1, step_event::kQualifier2);
  MachineQueue* q = queueOf(r->scheddJob()->id(), job->apiPort,
                            static_cast<uid_t>(job->credential().uid));
  // A transaction the queue does not take is freed by it.
  if (!q->enQueue(tx, m)) {
    dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state,
             job->submitHost.data());
    return;
  }
  dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", state, job->submitHost.data());
}

// A job without a queue, or one already dropped, is ignored. The entry leaves the map under the
// lock, but the queue is stopped after the lock is released, so a slow shutdown does not hold up
// notices of other jobs.
void dropQueue(const string& jobId) {
  MachineQueue* q = nullptr;
  {
    std::lock_guard<std::mutex> g(queues_m);
    auto it = queues.find(jobId.data());
    if (it == queues.end()) return;
    q = it->second;
    queues.erase(it);
  }
  q->shutdown();
  q->rel_ref("apinotify::dropQueue");
}

int queueCount() {
  std::lock_guard<std::mutex> g(queues_m);
  return static_cast<int>(queues.size());
}

}  // namespace apinotify
