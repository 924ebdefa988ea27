#include "starter/StarterTransactions.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/object/Registry.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/StarterLinks.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "starter/Checkpoint.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

// The destination of the last attempt as the retry messages name it.
string lastDestination(OutboundTransAction* t) {
  if (MachineQueue* q = t->queue()) return q->identity();
  if (Starter::theStarter) return Starter::theStarter->localStartdDestination();
  return string("path ?");
}

// The ladder's end on one route: after the local socket the port is tried with a fresh
// counter; after the port the failure is final.
int ladderEnd(int& retry_count, const char* what_failed, const string& where) {
  dprintfx(D_ALWAYS, what_failed, sid(), where.data());
  Starter* s = Starter::theStarter;
  if (s == nullptr) return 0;
  if (s->localStartdDestinationKind() == ZqSingleNetProcess::STARTD_BY_PORT) {
    s->setOutboundRc(Starter::OUTBOUND_FAILED);
  } else {
    retry_count = 0;
    s->setOutboundRc(Starter::OUTBOUND_USE_PORT);
  }
  return 0;
}

}  // namespace

// ---- Outbound ----

StarterOutboundTransaction::StarterOutboundTransaction(int number, int retry_limit)
    : OutboundTransAction(number, SOCKET_STREAM), retry_limit_(retry_limit) {
  setQualifiers(ROUTE_STARTER, ROUTE_STARTD);
}

int StarterOutboundTransaction::reInit(int) {
  ++retry_count_;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", sid(),
           transaction_name(number()), retry_count_);
  if (retry_count_ <= retry_limit_) return 1;
  string fmt = string("%s Failed to transmit ") + transaction_name(number()) +
               " outbound transaction to %s.\n";
  return ladderEnd(retry_count_, fmt.data(), lastDestination(this));
}

void AvailableStarterOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  setQualifiers(ROUTE_STARTER, ROUTE_STARTD);
  int pid = static_cast<int>(getpid());
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  s.encode();
  status = s.route(pid) && s.endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* job, const string* step_id,
                                                               int receiver)
    : StarterOutboundTransaction(88), job_(job), step_id_(step_id), receiver_(receiver) {
  setQualifiers(ROUTE_STARTER, receiver);
}

void SendJobStepOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  string id = *step_id_;
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", sid(), id.data());
  s.encode();
  if (!(status = s.route(id) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", sid(), errno);
    return;
  }
  int ack = 0;
  s.decode();
  if (!(status = s.route(ack) && s.skiprecord())) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid(),
             errno);
    return;
  }
  if (ack == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", sid());
    if (Starter::theStarter) Starter::theStarter->setOutboundRc(Starter::OUTBOUND_FAILED);
    return;
  }
  s.setRouteFlag(route_flag_word(receiver_, ROUTE_STARTER, 88));
  Element* e = job_;
  int decoded = Element::route_decode(s, e) && e == job_;
  s.skiprecord();
  if (decoded) {
    s.encode();
    int one = 1;
    if (!(status = s.route(one) && s.endofrecord(1)))
      dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
  } else {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
    status = 0;
  }
}

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* step, JobMgr* mgr)
    : OutboundTransAction(63, SOCKET_STREAM), mgr_(mgr) {
  setQualifiers(ROUTE_STARTER, ROUTE_STARTD);
  step_id_ = step ? step->id() : string();
  const char* state = "UNKNOWN";
  if (mgr && mgr->statusMgr() && mgr->statusMgr()->statusRec())
    state = mgr->statusMgr()->statusRec()->stateName();
  state_name_ = state;
  dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", step_id_.data(),
           state);
  if (step == nullptr || !encode_step_report(step, buffer_))
    dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", step_id_.data());
}

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(const string& stepId,
                                                                   const string& state,
                                                                   const std::string& bytes)
    : OutboundTransAction(63, SOCKET_STREAM), step_id_(stepId), state_name_(state), mgr_(nullptr) {
  setQualifiers(ROUTE_STARTER, ROUTE_STARTD);
  buffer_.dsize = static_cast<int>(bytes.size());
  buffer_.dptr = new char[bytes.size() > 0 ? bytes.size() : 1];
  if (!bytes.empty()) memcpy(buffer_.dptr, bytes.data(), bytes.size());
}

StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() { delete[] buffer_.dptr; }

void StarterStatusOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  const char* cmd = dprintf_command();
  dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", step_id_.data(), state_name_.data());
  s.encode();
  string id = step_id_;
  if (!(status = s.route(id))) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", cmd,
             step_id_.data());
    return;
  }
  datum copy = buffer_;
  if (!(status = s.route(&copy))) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 50, "%1$s: 2539-424 Cannot send step %2$s.\n", cmd,
             step_id_.data());
    return;
  }
  if (!(status = s.endofrecord(1))) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 51, "%1$s: 2539-425 Cannot send end of record for step %2$s.\n",
             cmd, step_id_.data());
    return;
  }
  s.decode();
  int ack = -1;
  if (!(status = s.route(ack) && s.skiprecord())) {
    dprintfx(D_CATALOG | D_ALWAYS, 28, 53,
             "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", cmd,
             step_id_.data());
    return;
  }
  ack_ = ack;
}

int StarterStatusOutboundTransaction::reInit(int) {
  ++retry_count_;
  dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n", sid(),
           retry_count_);
  if (retry_count_ <= retry_limit_) return 1;
  return ladderEnd(retry_count_, "%s Failed to transmit status outbound transaction to %s.\n",
                   lastDestination(this));
}

void UserTasksTerminatedOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", step_id_.data());
  s.encode();
  string id = step_id_;
  if (!(status = s.route(id) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", sid(), errno);
    return;
  }
  int ack = 0;
  s.decode();
  if (!(status = s.route(ack) && s.skiprecord()))
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", sid(),
             errno);
}

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string& message,
                                                                     int attempts)
    : OutboundTransAction(87, SOCKET_STREAM), retry_count_(attempts), message_(message) {
  setQualifiers(ROUTE_STARTER, ROUTE_STARTER);
}

void StartupFailureOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", sid());
  s.encode();
  int pid = static_cast<int>(getpid());
  if (!(status = s.route(pid))) {
    dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", sid(), errno);
    return;
  }
  string msg = message_;
  if (!(status = s.route(msg) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n",
             sid(), errno);
    return;
  }
  s.decode();
  int ack = 0;
  if (!(status = s.route(ack) && s.skiprecord()))
    dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n",
             sid(), errno);
}

int StartupFailureOutboundTransaction::reInit(int) { return --retry_count_ > 0 ? 1 : 0; }

SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(int task_id, int wait_status,
                                                                     int soft_limit)
    : StarterOutboundTransaction(168, 2),
      task_id_(task_id),
      wait_status_(wait_status),
      soft_limit_(soft_limit) {
  setQualifiers(ROUTE_STARTER, ROUTE_STARTER);
}

void SendTaskStatusOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  dprintfx(D_FULLDEBUG, "%s Sending SendTaskStatusCmd to master Starter.\n", sid());
  s.encode();
  if (!(status = s.route(task_id_))) {
    dprintfx(D_ALWAYS, "%s Could not send Task id to Starter, errno=%d.\n", sid(), errno);
    return;
  }
  if (!(status = s.route(wait_status_))) {
    dprintfx(D_ALWAYS, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n", sid(),
             errno);
    return;
  }
  status = s.route(soft_limit_) && s.endofrecord(1);
}

int SendTaskStatusOutboundTransaction::reInit(int) {
  ++retry_count_;
  dprintfx(D_ALWAYS, "%s Task Status Outbound transaction failed, retry_count=%d.\n", sid(),
           retry_count_);
  // A task that exited normally is not worth ending the step for.
  if (WIFEXITED(wait_status_) && !WCOREDUMP(wait_status_)) return 0;
  if (retry_count_ <= retry_limit_) return 1;
  dprintfx(D_ALWAYS, "%s Failed to transmit Task Status outbound transaction to %s.\n", sid(),
           lastDestination(this).data());
  if (Starter::theStarter && Starter::theStarter->jobMgr())
    Starter::theStarter->jobMgr()->removeOrder();
  return 0;
}

// ---- Inbound ----

void PingInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ Ping\n");
  ZqStream& s = stream();
  s.encode();
  int one = 1;
  status = s.route(one);
  if (status) status = s.endofrecord(1);
}

void JobStepInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "JobStepCmd");
  Starter* starter = Starter::theStarter;
  ZqStream& s = stream();
  dprintfx(D_STARTER, "%s Received JOB STEP command.\n", sid());
  s.setRouteFlag(route_flag_word(ROUTE_STARTD, ROUTE_STARTER, 128));
  s.decode();
  Job* job = new Job;
  job->get_ref("JobStepInboundTransaction");
  Element* e = job;
  int decoded = Element::route_decode(s, e) && e == job;
  s.skiprecord();
  auto drop = [&] { job->rel_ref("JobStepInboundTransaction"); };
  if (!decoded) {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
    if (starter) starter->setOutboundRc(Starter::OUTBOUND_FAILED);
    status = 0;
    drop();
    return;
  }
  Job* running = starter && starter->jobMgr() ? starter->jobMgr()->job() : nullptr;
  if (running != nullptr && running->name != job->name) {
    dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job step %s.\n",
             sid(), job->name.data(), running->name.data());
    drop();
    return;
  }
  s.encode();
  int one = 1;
  if (!(status = s.route(one) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
  if (starter && starter->jobMgr() == nullptr && starter->job() == nullptr) {
    starter->assignJob(job);  // takes the reference
    return;
  }
  drop();
}

void SendJobInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "SendJob");
  Starter* starter = Starter::theStarter;
  ZqStream& s = stream();
  s.setRouteFlag(route_flag_word(ROUTE_STARTER, ROUTE_STARTD, 88));
  s.encode();
  Job* job = starter ? starter->job() : nullptr;
  Element* e = job;
  int pid = static_cast<int>(getpid());
  status = Element::route_element(s, e) && s.route(pid) && s.endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s Could not send job to Startd, errno=%d.\n", sid(), errno);
}

void CompleteJobInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "CompleteJob");
  Starter* starter = Starter::theStarter;
  if (starter && starter->jobMgr()) starter->jobMgr()->completeOrder();
}

void InitiateExecInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ InitiateExecutable\n");
  Starter* starter = Starter::theStarter;
  if (starter && starter->jobMgr()) starter->jobMgr()->initiateExecOrder();
}

void SendMasterPortInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ SendMasterPortCmd\n");
  ZqStream& s = stream();
  s.decode();
  int port = 0;
  string host;
  if (!(status = s.route(port) && s.route(host))) {
    dprintfx(D_ALWAYS, "%s Cannot receive the master port, errno=%d.\n", sid(), errno);
    return;
  }
  s.skiprecord();
  Starter* starter = Starter::theStarter;
  if (starter && starter->jobMgr()) starter->jobMgr()->setMasterHostPort(host, port);
}

void StartupFailureInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "StarterFailure");
  ZqStream& s = stream();
  dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", sid());
  s.decode();
  int pid = 0;
  if (!(status = s.route(pid))) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", sid(),
             errno);
    return;
  }
  string message;
  if (!(status = s.route(message))) {
    dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n",
             sid(), errno);
    return;
  }
  s.skiprecord();
  s.encode();
  int one = 1;
  if (!(status = s.route(one) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid(), errno);
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", sid(),
           pid);
  Starter* starter = Starter::theStarter;
  if (starter && starter->jobMgr()) starter->jobMgr()->childStartupFailure(pid, message);
}

void TaskInstancePidsUpdateInboundTransAction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "TaskInstancePidsUpdateCmd");
  ZqStream& s = stream();
  s.decode();
  int count = 0;
  if (!(status = s.route(count))) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from vrund, errno=%d.\n", sid(), errno);
    return;
  }
  // A count from outside is bounded before anything is allocated.
  if (count < 0 || count > MAX_PIDS ||
      !s.admitDecode(static_cast<uint64_t>(count), sizeof(int), 4)) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from vrund, errno=%d.\n", sid(), EINVAL);
    status = 0;
    return;
  }
  std::unique_ptr<int[]> pids(new int[count > 0 ? count : 1]);
  for (int i = 0; i < count; ++i)
    if (!(status = s.route(pids[i]))) {
      dprintfx(D_ALWAYS, "%s Could not receive process id from vrund, errno=%d.\n", sid(), errno);
      return;
    }
  s.skiprecord();
  string text;
  for (int i = 0; i < count; ++i) text += string(" Task[") + string(i) + "]=" + string(pids[i]);
  Starter* starter = Starter::theStarter;
  if (starter && starter->jobMgr())
    starter->jobMgr()->updateTaskPids(pids.release(), count);
  s.encode();
  int one = 1;
  if (!(status = s.route(one) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp vrund, errno=%d.\n", sid(), errno);
  dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from vrund.\n", sid(), text.data());
}

void SendTaskStatusInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ %s\n", "SendTaskStatusCmd");
  ZqStream& s = stream();
  dprintfx(D_STARTER, "%s Received MPICH SEND TASK STATUS command.\n", sid());
  s.decode();
  int task_id = 0, exit_status = 0, flag = 0;
  if (!(status = s.route(task_id))) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", sid(), errno);
    return;
  }
  if (!(status = s.route(exit_status))) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", sid(), errno);
    return;
  }
  if (!(status = s.route(flag))) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", sid(), errno);
    return;
  }
  s.skiprecord();
  Starter* starter = Starter::theStarter;
  string machine = peer() ? peer()->name() : string();
  if (starter && starter->jobMgr())
    starter->jobMgr()->processTaskStatus(static_cast<unsigned>(task_id),
                                         static_cast<unsigned>(exit_status), machine, flag);
}

// ---- Grallix requests of the step's launcher ----

namespace {

// The exchange of 151 and 188: the partition id and the step id out, one acknowledgement in.
// True when it all went; partition and name are what was sent.
bool gxExchange(ZqStream& s, string& partition, string& name) {
  JobMgr* mgr = Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr;
  Job* job = mgr ? mgr->job() : nullptr;
  UiLink<Step>* link = nullptr;
  Step* step = job ? job->getFirstJobStep(link) : nullptr;
  if (step == nullptr) return false;
  partition = step->grallix.view().gxPartitionId;
  name = step->id();
  // The request is its header alone: its record is ended here, or the acknowledgement after
  // the answer would be read as the rest of it and never found.
  s.decode();
  if (!s.skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive the Grallix request from API, errno=%d.\n", sid(), errno);
    return false;
  }
  s.encode();
  dprintfx(D_ALWAYS, "%s Grallix partition id %s.\n", sid(), partition.data() ? partition.data() : "");
  if (!s.route(partition)) {
    dprintfx(D_ALWAYS, "%s Could not send Grallix partition id to API, errno=%d.\n", sid(), errno);
    return false;
  }
  dprintfx(D_ALWAYS, "%s Grallix Job Name %s.\n", sid(), name.data());
  if (!(s.route(name) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s Could not send Grallix job name to API, errno=%d.\n", sid(), errno);
    return false;
  }
  s.decode();
  int ack = 0;
  if (!(s.route(ack) && s.skiprecord())) {
    dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", sid(), errno);
    return false;
  }
  return true;
}

}  // namespace

void GxJobInfoInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Receiving request for Grallix job info.\n", sid());
  string partition, name;
  status = gxExchange(stream(), partition, name);
}

void GxJobErrorInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Receiving request for Grallix job error.\n", sid());
  string partition, name;
  if (!(status = gxExchange(stream(), partition, name))) return;
  JobMgr* mgr = Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr;
  if (mgr == nullptr) return;
  string why = string("Grallix Step ") + name + " is rejected because partition " + partition +
               " failed to boot.";
  mgr->rejectOrder(why);
}

void MpichErrorInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Receiving MpichErrorCmd from API.\n", sid());
  ZqStream& s = stream();
  s.decode();
  string message;
  if (!(status = s.route(message) && s.skiprecord())) {
    dprintfx(D_ALWAYS, "%s Could not receive  error_msg  from API, errno=%d.\n", sid(), errno);
    return;
  }
  s.encode();
  int ack = 0;
  if (!(status = s.route(ack) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s Could not send ack to API, errno=%d.\n", sid(), errno);
  JobMgr* mgr = Starter::theStarter ? Starter::theStarter->jobMgr() : nullptr;
  if (mgr == nullptr) return;
  int n = message.length();
  while (n > 0 && message[n - 1] == '\n') --n;
  mgr->removeStep(string(message.data(), static_cast<size_t>(n)));
}

void starter_command_table() {
  Starter* s = Starter::theStarter;
  s->registerCommand(31, "QueryJob", &CommandDriver<QueryJobInboundTransaction>::run);
  s->registerCommand(64, "InitiateExecutable", &CommandDriver<InitiateExecInboundTransaction>::run);
  s->registerCommand(75, "Ping", &CommandDriver<PingInboundTransaction>::run);
  s->registerCommand(78, "JobLimit", &CommandDriver<JobLimitInboundTransaction>::run);
  s->registerCommand(87, "StarterFailure", &CommandDriver<StartupFailureInboundTransaction>::run);
  s->registerCommand(88, "SendJob", &CommandDriver<SendJobInboundTransaction>::run);
  s->registerCommand(89, "CompleteJob", &CommandDriver<CompleteJobInboundTransaction>::run);
  s->registerCommand(93, "CkptUpdate", &CommandDriver<StarterCkptUpdateInboundTransaction>::run);
  s->registerCommand(94, "CkptOrder", &CommandDriver<StarterCkptOrderInboundTransaction>::run);
  s->registerCommand(95, "JobPreempt", &CommandDriver<PreemptInboundTransaction>::run);
  s->registerCommand(96, "JobResume", &CommandDriver<UnpreemptInboundTransaction>::run);
  s->registerCommand(122, "TaskInstancePidsUpdateCmd",
                     &CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
  s->registerCommand(128, "JobStepCmd", &CommandDriver<JobStepInboundTransaction>::run);
  s->registerCommand(151, "GxJobInfoCmd", &CommandDriver<GxJobInfoInboundTransaction>::run);
  s->registerCommand(156, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolJobsInboundTransaction>::run);
  s->registerCommand(163, "SendMasterPortCmd", &CommandDriver<SendMasterPortInboundTransaction>::run);
  s->registerCommand(168, "SendTaskStatusCmd",
                     &CommandDriver<SendTaskStatusInboundTransaction>::run);
  s->registerCommand(188, "GxJobErrorCmd", &CommandDriver<GxJobErrorInboundTransaction>::run);
  s->registerCommand(189, "MpichErrorCmd", &CommandDriver<MpichErrorInboundTransaction>::run);
}
