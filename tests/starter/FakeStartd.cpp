/*
 * Plays the startd's side of the conversation with a starter, so that tests can see what a starter
 * sends and choose what it is told. Builder functions make jobs with steps, tasks and machines,
 * and setJob hands one over to be served when a starter asks for it. Requests arrive through a
 * port or a local socket, and both routes lead to handle, which records each transaction and
 * answers those that expect it. The handlers run beside the test's thread, so the job and the list
 * of transactions are shared under one mutex. The static senders go the other way and open
 * connections to a starter's own socket.
 */
#include "tests/starter/FakeStartd.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/trans/StarterLinks.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace startertest {

// The caller gets the job holding one "test" reference and must release it. For number 7 and step
// number 0 on host h the job is named h.7 and its step h.7.0. The step has one node with a single
// master task, whose instances are numbered from 0, and the local machine carries status_code as
// its state.
Job* makeJob(int number, int step_number, int job_type, int tasks, int status_code, int flags) {
  std::string host = localOfficialHostname();
  Job* job = new Job;
  job->get_ref("test");
  job->name = (host + "." + std::to_string(number)).c_str();
  job->number = number;
  job->credential().uid = 0;
  job->credential().gid = 0;
  auto* step = new JobStep;
  step->stepId = (host + "." + std::to_string(number) + "." + std::to_string(step_number)).c_str();
  step->number = step_number;
  step->jobType = job_type;
  step->stepVars().flags = flags;
  Node* node = new Node;
  Task* task = new Task;
  task->type = Task::MASTER;
  task->instanceCount = tasks;
  for (int i = 0; i < tasks; ++i) {
    auto* inst = new TaskInstance;
    inst->taskId = i;
    task->addInstance(inst);
  }
  node->addTask(task);
  step->addNode(node);
  auto* machine = dynamic_cast<ZqMachine*>(Machine::get_machine(host.c_str()));
  auto* a = new Step::MachineList::AttributedAssociation(machine);
  a->attribute->state_code = status_code;
  step->machines.associations.insert_last(a);
  job->addStep(step);
  return job;
}

// The uid and gid are filled in and ok becomes true only when both the creation and the lookup
// succeed, so a test must check ok before using them.
ScratchUser::ScratchUser() : name("zqstarter" + std::to_string(getpid())) {
  // One left by an earlier test of the same pid goes first.
  zqtest::userDb("userdel", name);
  if (zqtest::userDb("useradd -M -N -s /bin/false", name) != 0) return;
  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  ok = true;
}

ScratchUser::~ScratchUser() { zqtest::userDb("userdel", name); }

void setOwner(Job* job, const ScratchUser& user) {
  job->credential().uid = static_cast<int>(user.uid);
  job->credential().gid = static_cast<int>(user.gid);
  job->credential().userName = user.name.c_str();
}

// Extends makeJob's step, whose master task has one instance, with a parallel task that has only a
// count and no instance objects. With per 4 the node holds the master instance and a task
// announcing four more. The caller owns the "test" reference from makeJob.
Job* makeWaitingStep(int number, const ScratchUser& user, int per, int status_code, int flags) {
  Job* job = makeJob(number, 0, Step::JOB_PARALLEL, 1, status_code, flags);
  setOwner(job, user);
  UiLink<Step>* link = nullptr;
  Step* step = job->getFirstJobStep(link);
  UiLink<Node>* nl = nullptr;
  auto* tasks = new Task;
  tasks->type = Task::PARALLEL;
  tasks->index = 1;
  tasks->instanceCount = per;
  step->getFirstNode(nl)->addTask(tasks);
  auto* peer = dynamic_cast<ZqMachine*>(Machine::get_machine(kPeerHost));
  auto* a = new Step::MachineList::AttributedAssociation(peer);
  a->attribute->state_code = status_code;
  // The peer goes in front, so the local machine is the second in the step's list.
  step->machines.associations.insert_first(a);
  return job;
}

// The low 24 bits of the route flag are the transaction number and the four bits above them the
// receiver: 0x02000058 is transaction 88 for receiver 2. If the pipe can't be made, no local
// thread is started, which is why the destructor asks whether it is joinable.
FakeStartd::FakeStartd(const std::string& comm, bool local_socket, int port)
    : comm_(comm), peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        handle(s, static_cast<int>(h.route_flag & 0xFFFFFF), "port",
               static_cast<int>((h.route_flag >> 24) & 0xF));
      }, port) {
  if (pipe(wake_) != 0) return;
  if (local_socket) {
    string why;
    local_ = UnixSocket::bind(startd_socket_path(comm.c_str()).data(), SOCK_STREAM, 0700, why);
  }
  thread_ = std::thread([this] { serveLocal(); });
}

FakeStartd::~FakeStartd() {
  peer_.stop();
  if (thread_.joinable()) {
    char c = 'x';
    // The byte stays in the pipe until the thread next waits, so it also ends a thread that is
    // busy in handle now. The join must come before the pipe is closed and local_ deleted, as the
    // thread uses both.
    if (write(wake_[1], &c, 1) != 1) perror("FakeStartd wake");
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  delete local_;
  if (job_) job_->rel_ref("test");
}

void FakeStartd::setJob(Job* job) {
  std::lock_guard<std::mutex> g(m_);
  // The new reference is taken before the old one is dropped, so setting the same job again can't
  // free it. Null leaves no job to serve.
  if (job) job->get_ref("test");
  if (job_) job_->rel_ref("test");
  job_ = job;
}

// Serves one local connection at a time until the destructor writes to the wake pipe. Without a
// local socket it just waits for that byte.
void FakeStartd::serveLocal() {
  for (;;) {
    if (local_ == nullptr) {
      pollfd p{wake_[0], POLLIN, 0};
      poll(&p, 1, -1);
      return;
    }
    int err = 0;
    SocketConnection* c = local_->accept(wake_[0], -1, err);
    if (c == nullptr) {
      // ECANCELED means the wake pipe ended the wait; after other errors the loop goes on
      // accepting.
      if (err == ECANCELED) return;
      continue;
    }
    if (refuse_local_) {
      delete c;
      continue;
    }
    ZqStream s(c);
    // Set before the header is read, because handle sets its own limit only after that.
    s.setTimeout(10);
    TransHeader h;
    string why;
    if (read_trans_header(s, h, why) == HeaderRead::Ok)
      handle(s, static_cast<int>(h.route_flag & 0xFFFFFF), "path",
             static_cast<int>((h.route_flag >> 24) & 0xF));
  }
}

// Reads one transaction according to its number, records it and sends the answer that number calls
// for. It can run on the port's side and on the local thread, so r and recorded are local and only
// job_ and received_ need the lock.
void FakeStartd::handle(ZqStream& s, int number, const char* via, int receiver) {
  // A starter that stops talking must not hold the double (its destructor joins the thread).
  s.setTimeout(10);
  Received r;
  r.number = number;
  r.via = via;
  bool recorded = false;
  // Recorded before the answer goes out, so that a starter that has its answer finds the
  // transaction here.
  auto record = [&] {
    std::lock_guard<std::mutex> g(m_);
    received_.push_back(r);
    recorded = true;
  };
  s.decode();
  if (number == 129) {
    s.route(r.pid);
  } else if (number == 88) {
    string id;
    s.route(id);
    s.skiprecord();
    r.stepId = id.data();
    Job* job;
    {
      // The extra reference is taken under the lock, so a setJob during the sending can't free the
      // job.
      std::lock_guard<std::mutex> g(m_);
      job = job_;
      if (job) job->get_ref("test");
    }
    record();
    s.encode();
    // 1 promises that the job follows in the next record; 0 says there is none, and the exchange
    // ends there.
    int ack = job ? 1 : 0;
    s.route(ack);
    s.endofrecord(1);
    if (job) {
      // Asked as the job queue daemon (a parallel step's master node), it answers as one.
      s.setRouteFlag(route_flag_word(receiver == ROUTE_SCHEDD ? ROUTE_SCHEDD : ROUTE_STARTD,
                                     ROUTE_STARTER, 88));
      Element* e = job;
      Element::route_element(s, e);
      s.endofrecord(1);
      s.decode();
      int starter_ack = 0;
      s.route(starter_ack);
      job->rel_ref("test");
    }
  } else if (number == 63) {
    string id;
    datum d{nullptr, 0};
    s.route(id);
    s.route(&d);
    s.skiprecord();
    r.stepId = id.data();
    // A report that can't be decoded is still recorded with its step id and answered with 1.
    if (Step* step = decode_step_report(d)) {
      std::string host = localOfficialHostname();
      Step::MachineList::cursor_t link = nullptr;
      for (auto* a = step->machines.associations.next(link); a;
           a = step->machines.associations.next(link))
        if (host == a->object->name().data()) {
          // Only the local machine's entry is copied; the states of other machines in the report
          // are passed over.
          r.state = a->attribute->state_code;
          r.message = a->attribute->message.data();
          r.exitStatus = a->attribute->exitStatus;
          if (DispatchUsage* u = a->attribute->dispatchUsage()) r.stepUserTime = u->stepUsage().userTime;
        }
      UiLink<Node>* nl = nullptr;
      for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
        ContextList<Task>::cursor_t tl = nullptr;
        for (Task* t = n->tasks.list.next(tl); t; t = n->tasks.list.next(tl))
          t->traverseTaskInstances([&](TaskInstance& i) {
            // The states of all nodes and tasks go into one flat list in traversal order, so a
            // master with one instance and a task with two give three entries.
            r.taskStates.push_back(i.state_code);
            return 1;
          });
      }
      step->rel_ref("test");
    }
    delete[] d.dptr;
    record();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
  } else if (number == 92) {
    string adapter;
    Vector<int> windows(0, 5);
    s.route(adapter);
    s.route(windows);
    s.skiprecord();
    // The adapter's name is kept in message and the window numbers in taskStates: windows 3 and 5
    // give {3, 5}.
    r.message = adapter.data();
    for (int i = 0; i < windows.size(); ++i) r.taskStates.push_back(windows[i]);
    record();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
  } else if (number == 93) {
    auto* data = new CkptUpdateData;
    data->get_ref("test");
    Element* e = data;
    // The decoded object must be the one passed in, since the fields are read from data. If not,
    // the transaction is recorded below with just its number and route.
    if (Element::route_decode(s, e) && e == data) {
      s.skiprecord();
      r.stepId = data->stepId.data();
      r.ckptEvent = data->event;
      r.ckptRc = data->returnCode;
      r.ckptPrimary = data->primaryError;
      r.message = data->message.data();
      r.ckptStart = data->startTime;
      record();
      // Only a request waits for an answer; other events are recorded and left unanswered.
      if (data->event == CkptUpdateData::REQUEST) {
        s.encode();
        int answer = ckpt_answer_;
        s.route(answer);
        s.endofrecord(1);
      }
    }
    data->rel_ref("test");
  } else if (number == 164 || number == 166) {
    // As the job queue daemon: an MPICH master's port (its text in the message) or its
    // request to end the step; neither is answered.
    string id, message;
    int port = 0;
    s.route(id);
    if (number == 164 ? s.route(port) : s.route(message)) {
      r.stepId = id.data();
      r.message = number == 164 ? std::to_string(port) : std::string(message.data());
    }
    s.skiprecord();
  } else if (number == 117) {
    string id;
    s.route(id);
    s.skiprecord();
    r.stepId = id.data();
    record();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
  }
  // Catches the transactions no branch has recorded, among them 129, 164, 166 and unknown numbers.
  if (!recorded) record();
}

// Returns a copy, so callers can walk it without the lock while more transactions arrive.
std::vector<Received> FakeStartd::received() {
  std::lock_guard<std::mutex> g(m_);
  return received_;
}

// A null via counts both routes; "port" or "path" counts one.
int FakeStartd::count(int number, const char* via) {
  int n = 0;
  for (const Received& r : received())
    if (r.number == number && (via == nullptr || r.via == via)) ++n;
  return n;
}

// Transactions received before the call count too, so waiting for a second one needs times set to
// 2.
bool FakeStartd::waitFor(int number, int seconds, int times) {
  return zqtest::within(seconds, [&] { return count(number) >= times; });
}

// The state in the latest 63 report, or -1 if none has come.
int FakeStartd::lastState() {
  int state = -1;
  for (const Received& r : received())
    if (r.number == 63) state = r.state;
  return state;
}

// Returns the starter's own acknowledgement, -2 if its socket can't be reached, or -1 if sending
// or reading the answer fails.
int FakeStartd::sendJobStep(const std::string& comm, pid_t starter, Job* job) {
  SocketConnection* c = zqtest::connectLocal(starter_startd_socket_path(comm.c_str(), starter).data());
  if (c == nullptr) return -2;
  ZqStream s(c);
  s.setTimeout(10);
  if (!zqtest::sendHeader(s, route_flag_word(ROUTE_STARTD, ROUTE_STARTER, 128), false)) return -1;
  s.setRouteFlag(route_flag_word(ROUTE_STARTD, ROUTE_STARTER, 128));
  Element* e = job;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return -1;
  s.decode();
  int ack = 0;
  return s.route(ack) ? ack : -1;
}

// Sends only the header and leaves the stream open for the caller to route the rest; null if
// connecting or sending fails.
std::unique_ptr<ZqStream> FakeStartd::openTo(const std::string& comm, pid_t starter, int number) {
  SocketConnection* c = zqtest::connectLocal(starter_startd_socket_path(comm.c_str(), starter).data());
  if (c == nullptr) return nullptr;
  auto s = std::make_unique<ZqStream>(c);
  s->setTimeout(10);
  if (!zqtest::sendHeader(*s, route_flag_word(ROUTE_STARTD, ROUTE_STARTER, number), false))
    return nullptr;
  s->setRouteFlag(route_flag_word(ROUTE_STARTD, ROUTE_STARTER, number));
  return s;
}

// True means the header was sent, not that the starter acted on it; no body follows and no answer
// is read.
bool FakeStartd::sendBare(const std::string& comm, pid_t starter, int number) {
  SocketConnection* c = zqtest::connectLocal(starter_startd_socket_path(comm.c_str(), starter).data());
  if (c == nullptr) return false;
  ZqStream s(c);
  return zqtest::sendHeader(s, route_flag_word(ROUTE_STARTD, ROUTE_STARTER, number), false);
}

}  // namespace startertest
