// Steps to their end at Zorq_schedd as a program: a fake negotiator sends the start order of a
// submitted step; test execute-node daemons on 127.0.0.2 and up take the fan-out and report
// their machine's status (63) and usage (60) from their own address, as the execute-node
// daemon does. A serial and a parallel batch job go Idle -> Pending -> Starting -> Running ->
// Completed: the negotiator hears them running and completed with the exit status, the history
// record is appended, mail goes out by the job's notification setting, the nodes drop the
// step's files, the spool files go and the job leaves the store. Reports from a machine that
// is not the step's are refused. A burst of completions cut short by SIGKILL leaves every job
// queued (and finished once the nodes report again after the restart) or gone with its
// history written once. The daemon's own start count and the machines' SMT states are stored
// with the step, a step that ran and is not restartable is not started again, and a stored
// change still pending for the life cycle is applied at start-up. The daemon and the fake
// negotiator are those of tests/support/ScheddFixture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/PowerLoss.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/History.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

std::string nodeName(int i) { return "127.0.0." + std::to_string(i + 2); }
constexpr int64_t kDispatched = 1700000100;

// A connection to the job queue daemon on loopback from a node's own address.
SocketConnection* connectFrom(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &self.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return nullptr;
  }
  return new SocketConnection(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// What a node reports of its machine.
struct Report {
  int code = 0, exit = 0;
  std::string message;
  int64_t userTime = -1;  // >= 0: a usage report (60) goes first
  int smt = 0;  // the machine's SMT state
};

// One execute node: takes the fan-out (103) and the order to run the tasks (64), records the
// job commands it got, and reports to the job queue daemon as machine i. A verification (55)
// makes it report its last status of the step again, as the execute-node daemon does.
class TestNode {
 public:
  TestNode(int i, int port, int schedd)
      : i_(i), schedd_(schedd),
        peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { take(s, h); },
              port, nodeName(i).c_str()) {}
  bool ready() const { return peer_.ready(); }
  // The node's own answer to job command `command` from now on (0, the default: carried out);
  // any other code is reported to the job queue daemon as the node's failure.
  void answer(int command, int code) {
    std::lock_guard<std::mutex> g(m_);
    answers_[command] = code;
  }
  // The node no longer holds the step (as an execute-node daemon whose part of it ended):
  // a verification of it is not answered with a report.
  void forget(const std::string& step) {
    std::lock_guard<std::mutex> g(m_);
    last_.erase(step);
  }
  std::vector<int> commands(const std::string& step) {
    std::lock_guard<std::mutex> g(m_);
    return commands_[step];
  }
  // Sends the report as 63 (after 60 when it carries usage); the daemon's answer to 63, -9
  // when the exchange broke.
  int report(const std::string& step, const Report& r, int64_t dispatched = kDispatched) {
    {
      std::lock_guard<std::mutex> g(m_);
      last_[step] = r;
    }
    if (r.userTime >= 0 && send(60, step, r, dispatched) != 1) return -9;
    return send(63, step, r, dispatched);
  }
  int send(int number, const std::string& step, const Report& r, int64_t dispatched) {
    std::unique_ptr<SocketConnection> c(connectFrom(nodeName(i_), schedd_));
    if (!c) return -9;
    ZqStream s(c.release());
    s.setTimeout(20);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, nodeName(i_))) return -9;
    s.setRouteFlag(0x42000000u | static_cast<unsigned>(number));
    s.encode();
    auto* st = new Status;
    st->get_ref("test");
    st->state_code = r.code;
    st->exitStatus = r.exit;
    st->smtState = r.smt;
    st->machineName = nodeName(i_).c_str();
    if (!r.message.empty()) st->setMessage(r.message.c_str(), 1);
    if (number == 60) {
      auto* du = new DispatchUsage;
      du->stepUserTime = r.userTime;
      st->dispatchUsage(du);
    }
    string id(step.c_str());
    int when = static_cast<int>(dispatched);
    Element* e = st;
    const bool sent = s.route(id) && (number != 63 || s.route(when)) && Element::route_element(s, e) &&
                      s.endofrecord(1);
    st->rel_ref("test");
    if (!sent) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
  // 158 (statuses) or 160 (usage) for the machines named, each with its code (and the SMT
  // state smt); the answer.
  int sendList(int number, const std::string& step, const std::vector<std::pair<std::string, int>>& pairs,
               int64_t dispatched = kDispatched, int smt = 0) {
    std::unique_ptr<SocketConnection> c(connectFrom(nodeName(i_), schedd_));
    if (!c) return -9;
    ZqStream s(c.release());
    s.setTimeout(20);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, nodeName(i_))) return -9;
    s.setRouteFlag(0x42000000u | static_cast<unsigned>(number));
    s.encode();
    Step::MachineList list;
    for (auto& [name, code] : pairs) {
      auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(name.c_str()));
      list.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
      Status* st = list.associations.last->elem->attribute;
      st->state_code = code;
      st->smtState = smt;
      st->machineName = name.c_str();
      if (number == 160) {
        auto* du = new DispatchUsage;
        du->stepUserTime = 1'000'000;
        st->dispatchUsage(du);
      }
    }
    string id(step.c_str());
    int when = static_cast<int>(dispatched);
    if (!s.route(id) || (number == 158 && !s.route(when)) || !list.route(s) || !s.endofrecord(1))
      return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }

 private:
  void take(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number == 64) {
      string id;
      s.decode();
      if (!s.route(id)) return;
      s.skiprecord();
      {
        std::lock_guard<std::mutex> g(m_);
        commands_[id.data()].push_back(64);
      }
      s.encode();
      int zero = 0;
      s.route(zero);
      s.endofrecord(1);
      return;
    }
    if (number != HIERARCHICAL_MESSAGE) return;
    HierarchicalCommunique comm;
    s.decode();
    if (!comm.route(s) || !comm.data) return;
    s.skiprecord();
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
    auto* cmd = dynamic_cast<HierJobCmd*>(comm.data.get());
    auto* order = dynamic_cast<JobStartOrder*>(comm.data.get());
    std::string step = cmd ? cmd->stepId.data() : order ? order->stepId.data() : "";
    int own = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      commands_[step].push_back(cmd ? cmd->command : 103);
      if (cmd && answers_.count(cmd->command)) own = answers_[cmd->command];
    }
    // Passed on down the tree; the failures of this node's subtree go to the job queue daemon
    // from the node's own address.
    auto failures = hierarchical::forward(comm, own, peer_.port(), 5);
    if (!failures.empty()) reportFailure(comm, failures);
    if (cmd && cmd->command == 55) {
      Report again;
      bool known = false;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = last_.find(step);
        if (it != last_.end()) {
          again = it->second;
          known = true;
        }
      }
      if (known) {
        again.userTime = -1;
        std::thread([this, step, again] { send(63, step, again, kDispatched); }).detach();
      }
    }
  }

  // 102: the failures of comm's record, sent to the job queue daemon as this node.
  void reportFailure(HierarchicalCommunique& comm, const std::vector<std::pair<string, int>>& failures) {
    std::unique_ptr<SocketConnection> c(connectFrom(nodeName(i_), schedd_));
    if (!c) return;
    ZqStream s(c.release());
    s.setTimeout(10);
    const int flag = static_cast<int>((static_cast<unsigned>(comm.sendingKind) << 28) |
                                      ((comm.receivingKind & 0xf) << 24) | HIERARCHICAL_FAILURE);
    if (!sendHeader(s, flag, true, ZqStream::CURRENT_VERSION, nodeName(i_))) return;
    comm.data->errors = failures;
    s.encode();
    if (!comm.routeFailure(s) || !s.endofrecord(1)) return;
    s.decode();
    int answer = -9;
    s.route(answer);
  }

  int i_, schedd_;
  std::mutex m_;
  std::map<int, int> answers_;
  std::map<std::string, std::vector<int>> commands_;
  std::map<std::string, Report> last_;
  FakePeer peer_;  // last: it serves until it goes, before what it serves with
};

Report at(int code) {
  Report r;
  r.code = code;
  return r;
}

struct Heard {
  int number;
  std::string step;
  int code;
};

class StepCompletion : public ScheddFixture {
 protected:
  void SetUp() override {
    ScheddFixture::SetUp();
    startdPort = freePort();
    debug = "D_SCHEDD D_SPOOL";
  }
  void TearDown() override {
    // The nodes first: they report to the daemon, which the base stops next.
    node.clear();
    ScheddFixture::TearDown();
    for (Job* j : jobs) j->rel_ref("test");
  }
  std::string mailFile() const { return cluster.dir() + "/mail"; }
  std::string history() const { return spool + "/history"; }
  std::string settings() const {
    return "STARTD_STREAM_PORT = " + std::to_string(startdPort) + "\nACCT = A_ON\nHISTORY = " +
           history() + "\nMAIL_FILE = " + mailFile() + "\n";
  }
  void start() { ScheddFixture::start(settings()); }
  void nodes(int n) {
    for (int i = 0; i < n; ++i) {
      node.push_back(std::make_unique<TestNode>(i, startdPort, port));
      ASSERT_TRUE(node.back()->ready()) << nodeName(i);
    }
  }
  // A submitted one-step job with the notification setting; the job (kept by the fixture).
  Job* submitted(int notification, int jobType = Step::JOB_SERIAL,
                 int varFlags = StepVars::RESTARTABLE) {
    auto [host, number] = getJobId(port);
    EXPECT_GT(number, 0);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    Job* job = makeJob(spec);
    jobs.push_back(job);
    Step* s = first(job);
    s->stepVars().notification = notification;
    s->stepVars().executable = "/bin/true";
    s->jobType = jobType;
    s->stepVars().flags = varFlags;
    Submit r = submit(port, job);
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 1);
    return job;
  }
  static Step* first(Job* job) {
    UiLink<Step>* link = nullptr;
    return job->getFirstJobStep(link);
  }
  static std::string stepOf(Job* job) { return first(job)->id().data(); }
  // 3: the job's step on nodes 0..n-1; the answer, -9 when none came.
  int startOrder(Job* job, int n) {
    Step* s = first(job);
    for (int i = s->machines.associations.count; i < n; ++i) {
      auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(i).c_str()));
      s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
      s->machines.associations.last->elem->attribute->machineName = m->name();
    }
    s->dispatchTime = kDispatched;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream st(c);
    st.setTimeout(20);
    if (!sendHeader(st, 3, true)) return -9;
    st.encode();
    string sid = s->id();
    Element* e = s;
    if (!st.route(sid) || !Element::route_element(st, e) || !st.endofrecord(1)) return -9;
    st.decode();
    int answer = -9;
    return st.route(answer) ? answer : -9;
  }
  std::vector<Heard> heardOf(const std::string& step) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Heard> out;
    for (auto& h : heard)
      if (h.step == step) out.push_back(h);
    return out;
  }
  bool heardNumber(const std::string& step, int number) {
    for (auto& h : heardOf(step))
      if (h.number == number) return true;
    return false;
  }
  std::map<std::string, int> historySteps(std::string* report = nullptr) {
    std::map<std::string, int> ids;
    history::read_jobs(history().c_str(), [&](Job* j) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) ++ids[st->id().data()];
      j->rel_ref("test");
      return 0;
    }, report);
    return ids;
  }
  // A one-step job stored before the daemon starts, with its executable in the spool; its
  // step in state, then adjusted by fill.
  Job* storedJob(int number, int state, const std::function<void(Step*)>& fill) {
    JobSpec spec;
    spec.number = number;
    Job* job = makeJob(spec);
    jobs.push_back(job);
    Step* s = first(job);
    s->state = state;
    fill(s);
    {
      JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
      EXPECT_GE(q.store(*job, job->jobQueueKey), 0);
    }
    char name[64];
    snprintf(name, sizeof name, "spool/job%06d.ickpt.0", number);
    EXPECT_TRUE(cluster.writeFile(name, "#!/bin/sh\n").size() > 0);
    return job;
  }
  // A copy of the stored step (the daemon stopped), with a reference; null when none.
  Step* storedStep(const std::string& id) {
    Step* found = nullptr;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        if (found == nullptr && st->id().data() == id) {
          found = st;
          found->get_ref("test");
        }
      j->rel_ref("test");
    }
    return found;
  }
  // The stored steps by id and state (the daemon stopped).
  std::map<std::string, int> storedStates() {
    std::map<std::string, int> out;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) out[st->id().data()] = st->state;
      j->rel_ref("test");
    }
    return out;
  }
  std::string executable(Job* job) {
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", job->jobQueueKey);
    return spool + name;
  }
  bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  // The step's state changes as the daemon logged them, each once, in order.
  std::vector<std::string> changes(const std::string& step) {
    std::vector<std::string> out;
    const std::string text = daemon->output(), mark = "ZQ: Step " + step + ": state change ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      size_t from = text.find("(cur)->", at), to = text.find("(new)", at);
      std::string s = text.substr(from + 7, to - from - 7);
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  std::mutex m;
  std::vector<Heard> heard;
  // The negotiator records the status reports it hears and answers them and the job's
  // announcement with 1.
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    Heard got{number, "", 0};
    if (number == 7) {
      {
        std::lock_guard<std::mutex> g(m);
        heard.push_back(got);
      }
      takeAnnouncedJob(s);
      return;
    }
    if (number == 8 || number == 9 || number == 10 || number == 11 || number == 12 ||
        number == 98 || number == 99 || number == 114) {
      string id, machine;
      int when = 0;
      if (!s.route(id) || !s.route(when)) return;
      if (number == 11 && !s.route(machine)) return;
      if (number == 10 && !s.route(got.code)) return;
      got.step = id.data();
    } else {
      return;
    }
    {
      std::lock_guard<std::mutex> g(m);
      heard.push_back(got);
    }
    s.encode();
    int ack = 1;
    if (s.route(ack)) s.endofrecord(1);
  }
  std::vector<std::unique_ptr<TestNode>> node;
  std::vector<Job*> jobs;
  int startdPort = 0;
};

TEST_F(StepCompletion, SerialAndParallelBatchJobsRunToCompletion) {
  start();
  nodes(2);
  // Parallel, notification never, on two machines (started below); serial, notification on
  // completion, on one.
  Job* parallel = submitted(StepVars::NOTIFY_NEVER, Step::JOB_PARALLEL);
  const std::string p0 = stepOf(parallel);
  ASSERT_EQ(startOrder(parallel, 2), 1);
  Job* serial = submitted(StepVars::NOTIFY_COMPLETE);
  const std::string s0 = stepOf(serial);
  ASSERT_EQ(startOrder(serial, 1), 1);
  ASSERT_TRUE(within(10, [&] { return !node[0]->commands(s0).empty(); }));
  // The step's reports are taken only from its machine, and only for its dispatch.
  EXPECT_EQ(node[1]->report(s0, at(Status::READY)), -1);
  EXPECT_EQ(node[0]->report(s0, at(Status::READY), kDispatched + 1), -1);
  EXPECT_TRUE(daemon->waitOutput("STATUS_UPDATE: " + s0 + " Cannot find status object for machine " + nodeName(1), 5));
  EXPECT_EQ(node[0]->report(s0, at(Status::READY)), 1);
  EXPECT_EQ(node[0]->report(s0, at(Status::RUNNING)), 1);
  EXPECT_TRUE(within(10, [&] { return heardNumber(s0, 9); }));
  // A serial step gets no order to run its tasks: its node starts them itself.
  EXPECT_EQ(node[0]->commands(s0), std::vector<int>{103});
  Report done{Status::COMPLETED, 3 << 8, "Task exited with code 3", 2'000'000};
  EXPECT_EQ(node[0]->report(s0, done), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(s0, 10); }));
  EXPECT_EQ(heardOf(s0).back().code, 3 << 8);
  // The nodes drop the step's files; the job's own files go and the job leaves the store.
  EXPECT_TRUE(within(10, [&] { return node[0]->commands(s0).size() == 2; }));
  EXPECT_EQ(node[0]->commands(s0).back(), 17);
  EXPECT_TRUE(within(10, [&] { return !exists(executable(serial)); }));
  EXPECT_EQ(changes(s0), (std::vector<std::string>{"Pending", "Starting", "Running", "Completed"}));
  // A report after the end is refused: the job is gone.
  Report late = done;
  late.userTime = -1;
  EXPECT_EQ(node[0]->report(s0, late), -1);
  const std::string mail = readFile(mailFile());
  EXPECT_NE(mail.find("To: " + me() + "@"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: " + std::string(serial->name.data())), std::string::npos) << mail;
  EXPECT_NE(mail.find("Zorqen Job Step: " + s0), std::string::npos) << mail;
  EXPECT_NE(mail.find("\tState for machine: " + nodeName(0) + "\n\tTask exited with code 3\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("This job step was dispatched to run 1 time(s)."), std::string::npos) << mail;
  EXPECT_NE(mail.find("Completed at: "), std::string::npos) << mail;
  EXPECT_NE(mail.find("      Job Step User Time:   0 00:00:02\n"), std::string::npos) << mail;

  // The parallel step's tasks run once both machines are ready.
  ASSERT_TRUE(within(10, [&] { return !node[1]->commands(p0).empty(); }));
  EXPECT_EQ(node[1]->report(p0, at(Status::READY)), 1);
  EXPECT_EQ(node[0]->report(p0, at(Status::READY)), 1);
  EXPECT_TRUE(within(10, [&] {
    auto c = node[0]->commands(p0);
    return std::find(c.begin(), c.end(), 64) != c.end();
  }));
  EXPECT_EQ(node[1]->report(p0, at(Status::RUNNING)), 1);
  EXPECT_EQ(node[0]->report(p0, at(Status::RUNNING)), 1);
  EXPECT_TRUE(within(10, [&] { return heardNumber(p0, 9); }));
  // Machine 0 ends first: the other is told to complete, and the step waits for it.
  EXPECT_EQ(node[0]->report(p0, at(Status::COMPLETED)), 1);
  EXPECT_TRUE(within(10, [&] {
    auto c = node[1]->commands(p0);
    return std::find(c.begin(), c.end(), 89) != c.end();
  }));
  EXPECT_FALSE(heardNumber(p0, 10));
  EXPECT_EQ(node[1]->report(p0, at(Status::COMPLETED)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(p0, 10); }));
  EXPECT_EQ(heardOf(p0).back().code, 0);
  EXPECT_TRUE(within(10, [&] { return !exists(executable(parallel)); }));
  EXPECT_EQ(changes(p0),
            (std::vector<std::string>{"Pending", "Starting", "Running", "Complete Pending", "Completed"}));
  stop();
  // No mail for the job that asks for none; each step recorded once; both jobs gone.
  EXPECT_EQ(readFile(mailFile()).find(p0), std::string::npos);
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{{s0, 1}, {p0, 1}}));
  EXPECT_TRUE(storedStates().empty());
}

// The other machine of a parallel step has ended its part when the order to complete comes,
// its own report still on its way: it answers that the order does not apply, which stands for
// that report, and the step completes; the report, coming after, is refused as late.
TEST_F(StepCompletion, AParallelStepCompletesWhenItsOtherMachineEndedBeforeTheOrderToComplete) {
  start();
  nodes(2);
  node[1]->answer(89, HIC_NOT_APPLICABLE);
  Job* parallel = submitted(StepVars::NOTIFY_NEVER, Step::JOB_PARALLEL);
  const std::string id = stepOf(parallel);
  ASSERT_EQ(startOrder(parallel, 2), 1);
  ASSERT_TRUE(within(10, [&] { return !node[1]->commands(id).empty(); }));
  ASSERT_EQ(node[1]->report(id, at(Status::READY)), 1);
  ASSERT_EQ(node[0]->report(id, at(Status::READY)), 1);
  ASSERT_TRUE(within(10, [&] {
    auto c = node[0]->commands(id);
    return std::find(c.begin(), c.end(), 64) != c.end();
  }));
  ASSERT_EQ(node[1]->report(id, at(Status::RUNNING)), 1);
  ASSERT_EQ(node[0]->report(id, at(Status::RUNNING)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(id, 9); }));
  EXPECT_EQ(node[0]->report(id, at(Status::COMPLETED)), 1);
  EXPECT_TRUE(within(10, [&] { return heardNumber(id, 10); })) << "the step waits for a report that was refused";
  EXPECT_EQ(node[1]->report(id, at(Status::COMPLETED)), -1);
  // Both nodes drop the step's files.
  for (int i : {0, 1})
    EXPECT_TRUE(within(10, [&] { return node[i]->commands(id).back() == 17; })) << "node " << i;
  EXPECT_EQ(changes(id),
            (std::vector<std::string>{"Pending", "Starting", "Running", "Complete Pending", "Completed"}));
}

// The first machine of a parallel step reports Completed and has its answer; the daemon is
// killed before the other machines end. After the restart no machine knows the step any more
// (each forgot it once its part ended): the step completes once, and is neither vacated nor
// put back in the queue to run its program again.
TEST_F(StepCompletion, AParallelStepWhoseFirstMachineCompletedBeforeAKillCompletesOnceAfterTheRestart) {
  start();
  nodes(3);
  Job* parallel = submitted(StepVars::NOTIFY_NEVER, Step::JOB_PARALLEL);
  const std::string id = stepOf(parallel);
  ASSERT_EQ(startOrder(parallel, 3), 1);
  for (int i : {0, 1, 2}) ASSERT_TRUE(within(10, [&] { return !node[i]->commands(id).empty(); }));
  for (int i : {2, 1, 0}) ASSERT_EQ(node[i]->report(id, at(Status::READY)), 1);
  ASSERT_TRUE(within(10, [&] {
    auto c = node[0]->commands(id);
    return std::find(c.begin(), c.end(), 64) != c.end();
  }));
  for (int i : {2, 1, 0}) ASSERT_EQ(node[i]->report(id, at(Status::RUNNING)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(id, 9); }));
  ASSERT_EQ(node[0]->report(id, at(Status::COMPLETED)), 1);
  node[0]->forget(id);
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(20);
  // Meanwhile the other machines ended their parts quietly.
  for (int i : {0, 1, 2}) {
    node[i]->forget(id);
    node[i]->answer(55, HIC_NOT_APPLICABLE);
    node[i]->answer(89, HIC_NOT_APPLICABLE);
  }
  {
    std::lock_guard<std::mutex> g(m);
    heard.clear();
  }
  start();
  ASSERT_TRUE(within(30, [&] { return heardNumber(id, 10); })) << daemon->output();
  EXPECT_TRUE(within(10, [&] { return !exists(executable(parallel)); }));
  stop();
  int completions = 0;
  for (const Heard& h : heardOf(id)) {
    completions += h.number == 10;
    EXPECT_NE(h.number, 12) << "the step was reported vacated";
  }
  EXPECT_EQ(completions, 1);
  const std::vector<std::string> after = changes(id);
  EXPECT_EQ(std::find(after.begin(), after.end(), "Idle"), after.end()) << "the step went back to the queue";
  EXPECT_EQ(std::find(after.begin(), after.end(), "Vacate Pending"), after.end());
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_TRUE(storedStates().empty());
}

// A step that runs again after a preemption is reported as resumed (99), not as started (9):
// the central manager counts a start only once.
TEST_F(StepCompletion, AResumedStepIsReportedResumedNotStarted) {
  start();
  nodes(1);
  Job* job = submitted(StepVars::NOTIFY_NEVER);
  const std::string id = stepOf(job);
  ASSERT_EQ(startOrder(job, 1), 1);
  ASSERT_TRUE(within(10, [&] { return !node[0]->commands(id).empty(); }));
  ASSERT_EQ(node[0]->report(id, at(Status::READY)), 1);
  ASSERT_EQ(node[0]->report(id, at(Status::RUNNING)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(id, 9); }));
  // The central manager's orders: preempt (95, naming the preempting step), then resume (96).
  auto order = [&](int number, const std::vector<std::string>& texts) {
    return sendTextOrder(port, number, texts);
  };
  ASSERT_EQ(order(95, {id, "other.1.0"}), 1);
  ASSERT_EQ(node[0]->report(id, at(Status::PREEMPTED)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(id, 98); }));
  ASSERT_EQ(order(96, {id}), 1);
  ASSERT_EQ(node[0]->report(id, at(Status::RUNNING)), 1);
  ASSERT_TRUE(within(10, [&] { return heardNumber(id, 99); })) << "the resumed step is not reported resumed";
  int starts = 0;
  for (const Heard& h : heardOf(id)) starts += h.number == 9;
  EXPECT_EQ(starts, 1) << "the resumption was reported as a second start";
  EXPECT_EQ(changes(id), (std::vector<std::string>{"Pending", "Starting", "Running", "Preempt Pending",
                                                   "Preempted", "Resume Pending", "Running"}));
}

// Completions cut short by SIGKILL: a job is either still queued, and done once the nodes
// report again after the restart (the daemon verifies its steps with them), or gone with
// its history record; no step is recorded twice and no completed job stays queued.
TEST_F(StepCompletion, KillDuringCompletionsLosesNoJobAndRecordsEachOnce) {
  start();
  nodes(1);
  std::vector<std::string> steps;
  for (int i = 0; i < 10; ++i) {
    Job* j = submitted(StepVars::NOTIFY_NEVER);
    const std::string id = stepOf(j);
    ASSERT_EQ(startOrder(j, 1), 1);
    ASSERT_TRUE(within(10, [&] { return !node[0]->commands(id).empty(); }));
    ASSERT_EQ(node[0]->report(id, at(Status::READY)), 1);
    ASSERT_EQ(node[0]->report(id, at(Status::RUNNING)), 1);
    steps.push_back(id);
  }
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([&, t] {
      for (size_t i = t; i < steps.size(); i += 2) {
        node[0]->report(steps[i], at(Status::COMPLETED));
        ++sent;
      }
    });
  ASSERT_TRUE(within(30, [&] { return sent.load() >= 3; }));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  for (auto& t : senders) t.join();
  daemon->waitExit(20);
  {
    auto recorded = historySteps();
    auto stored = storedStates();
    for (const std::string& id : steps) {
      SCOPED_TRACE(id);
      // Every step is somewhere: queued, or recorded and gone.
      EXPECT_TRUE(stored.count(id) || recorded[id] == 1);
      if (stored.count(id) && stored[id] == Step::COMPLETED) {
        EXPECT_EQ(recorded[id], 1);
      }
    }
    for (auto& [id, n] : recorded) EXPECT_EQ(n, 1) << id;
  }
  // The restart ends what was left: completed steps' jobs go at once, running ones once
  // their node reports again.
  start();
  EXPECT_TRUE(within(30, [&] {
    for (const std::string& id : steps)
      if (node[0]->report(id, at(Status::COMPLETED)) == 1) return false;
    return true;
  }));
  stop();
  std::string report;
  auto recorded = historySteps(&report);
  EXPECT_EQ(report, "");
  for (const std::string& id : steps) EXPECT_EQ(recorded[id], 1) << id;
  EXPECT_TRUE(storedStates().empty());
}

// Statuses gathered up the fan-out (158) are taken from a machine of the step for its
// machines; a machine named that is not the step's is told to drop it (161), and a report
// from a machine that is not the step's, or for a step this daemon does not know, is refused.
// Usage gathered the same way (160) is taken from a machine of the step.
TEST_F(StepCompletion, GatheredReportsComeFromAndNameTheStepsMachines) {
  start();
  nodes(3);
  Job* job = submitted(StepVars::NOTIFY_NEVER, Step::JOB_PARALLEL);
  const std::string id = stepOf(job);
  ASSERT_EQ(startOrder(job, 2), 1);
  ASSERT_TRUE(within(10, [&] { return !node[1]->commands(id).empty(); }));
  // The machines' SMT state is on; gathered reports record it from the ready ones.
  EXPECT_EQ(node[1]->sendList(158, id, {{nodeName(0), Status::READY}, {nodeName(1), Status::READY},
                                        {nodeName(2), Status::READY}}, kDispatched, 1),
            1);
  // Both machines ready: the order to run the tasks goes to machine 0; the stranger drops it.
  EXPECT_TRUE(within(10, [&] {
    auto c = node[0]->commands(id);
    return std::find(c.begin(), c.end(), 64) != c.end();
  }));
  EXPECT_TRUE(within(10, [&] { return node[2]->commands(id) == std::vector<int>{161}; }));
  EXPECT_EQ(node[2]->sendList(158, id, {{nodeName(0), Status::RUNNING}}), -1);
  EXPECT_TRUE(daemon->waitOutput("the report from " + nodeName(2) + ", no machine of the step, is refused", 5));
  EXPECT_EQ(node[0]->sendList(158, id + "9", {{nodeName(0), Status::RUNNING}}), -1);
  EXPECT_EQ(node[0]->sendList(158, id, {{nodeName(0), Status::RUNNING}, {nodeName(1), Status::RUNNING}}), 1);
  EXPECT_TRUE(within(10, [&] { return heardNumber(id, 9); }));
  EXPECT_EQ(node[0]->sendList(160, id, {{nodeName(0), 0}, {nodeName(1), 0}}), 1);
  EXPECT_EQ(node[2]->sendList(160, id, {{nodeName(0), 0}}), -1);
  EXPECT_EQ(node[0]->sendList(160, id + "9", {{nodeName(0), 0}}), -1);
  stop();
  Step* stored = storedStep(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->smtStatus(string(nodeName(0).c_str())), 1);
  EXPECT_EQ(stored->smtStatus(string(nodeName(1).c_str())), 1);
  EXPECT_EQ(stored->smtStatus(string(nodeName(2).c_str())), -1) << "not a machine of the step";
  stored->rel_ref("test");
}

// A job whose steps had all ended when the daemon stopped (its end stored, its history
// written, the job not yet removed) is terminated at start-up: its files go and it leaves
// the store.
TEST_F(StepCompletion, AJobWhoseStepsEndedBeforeAStopIsTerminatedAtStartUp) {
  Job* job = storedJob(42, Step::COMPLETED, [](Step* s) { s->recorded = 1; });
  ASSERT_TRUE(exists(executable(job)));
  start();
  EXPECT_TRUE(within(10, [&] { return !exists(executable(job)); }));
  stop();
  EXPECT_TRUE(storedStates().empty());
}

// The daemon counts a step's starts itself and keeps the SMT state its machines report, both
// stored with the step. A step that is not restartable and has run once is not started
// again: the second start order (whose copy from the negotiator counts no start) is refused
// and the step ends removed.
TEST_F(StepCompletion, AStepThatRanOnceAndIsNotRestartableIsNotStartedAgain) {
  start();
  nodes(1);
  Job* job = submitted(StepVars::NOTIFY_NEVER, Step::JOB_SERIAL, 0);
  const std::string id = stepOf(job);
  ASSERT_EQ(startOrder(job, 1), 1);
  // The machine's SMT state is on: every report says so.
  auto smtOn = [](int code) {
    Report r = at(code);
    r.smt = 1;
    return r;
  };
  ASSERT_EQ(node[0]->report(id, smtOn(Status::READY)), 1);
  ASSERT_EQ(node[0]->report(id, smtOn(Status::RUNNING)), 1);
  ASSERT_TRUE(within(20, [&] { return heardNumber(id, 9); }));
  // The machine refuses it now: rejected, the step is back in the queue.
  ASSERT_EQ(node[0]->report(id, smtOn(Status::REJECTED)), 1);
  ASSERT_TRUE(within(20, [&] { return heardNumber(id, 11); }));
  ASSERT_TRUE(within(10, [&] { return changes(id).back() == "Idle"; }));
  stop();
  Step* stored = storedStep(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->state, Step::IDLE);
  EXPECT_EQ(stored->startCount, 1);
  EXPECT_EQ(stored->smtStatus(string(nodeName(0).c_str())), 1);
  stored->rel_ref("test");
  start();
  EXPECT_EQ(startOrder(job, 1), -1);
  EXPECT_TRUE(within(20, [&] { return heardNumber(id, 8); }));
  EXPECT_TRUE(daemon->waitOutput("COMPLETE_NONRESTARTABLE_JOB: Step " + id + " Completing.", 10));
  EXPECT_TRUE(within(20, [&] { return historySteps().count(id) == 1; }));
}

// A change the daemon stored but had not put through the step's life cycle when it stopped
// (the central manager's report that the machine failed) goes through it at start-up: the
// running step is vacated, and the negotiator hears it.
TEST_F(StepCompletion, AStoredPendingChangeIsAppliedAtStartUp) {
  nodes(1);
  Job* job = storedJob(43, Step::RUNNING, [](Step* s) {
    s->dispatchTime = kDispatched;
    s->stepVars().flags = StepVars::RESTARTABLE;
    auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(0).c_str()));
    s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
    Status* st = s->machines.associations.last->elem->attribute;
    st->machineName = m->name();
    st->state_code = Status::MACHINE_FAILED;
    st->savedState = Status::RUNNING;
    st->pendingUpdate = 1;
  });
  start();
  const std::string id = stepOf(job);
  EXPECT_TRUE(within(20, [&] { return heardNumber(id, 12); })) << daemon->output();
  stop();
  Step* stored = storedStep(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->state, Step::IDLE);
  stored->rel_ref("test");
}

// The power goes once completed jobs have left the store (the spool holds only what was
// synced, the preloaded disk model): each job is then recorded in the history file, for its
// history record reaches the disk before the job leaves the store; none is lost between the
// two, and none is recorded twice.
TEST_F(StepCompletion, AFinishedJobsHistoryRecordOutlivesAPowerLoss) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  ASSERT_TRUE(launch(settings(), [&] {
    disk.reset();
    disk.arm(0);
  }));
  disk.disarm();
  nodes(1);
  std::vector<std::string> steps;
  for (int i = 0; i < 3; ++i) {
    Job* j = submitted(StepVars::NOTIFY_NEVER);
    const std::string id = stepOf(j);
    ASSERT_EQ(startOrder(j, 1), 1);
    ASSERT_TRUE(within(10, [&] { return !node[0]->commands(id).empty(); }));
    ASSERT_EQ(node[0]->report(id, at(Status::RUNNING)), 1);
    Report done{Status::COMPLETED, 0, "", 1'000'000};
    ASSERT_EQ(node[0]->report(id, done), 1);
    steps.push_back(id);
    ASSERT_TRUE(daemon->waitOutput("terminateJob: Job " + std::string(j->name.data()) +
                                       "[" + j->name.data() + "] removed from Job Queue",
                                   20));
  }
  ASSERT_TRUE(daemon->signal(SIGKILL));
  ASSERT_NE(daemon->waitExit(20), -1);
  disk.powerLoss();
  const std::map<std::string, int> recorded = historySteps();
  const std::map<std::string, int> queued = storedStates();
  for (const std::string& id : steps) {
    SCOPED_TRACE(id);
    EXPECT_EQ(recorded.count(id) ? recorded.at(id) : 0, 1) << "its history record";
    EXPECT_EQ(queued.count(id), 0u) << "it left the store";
  }
}

// A stop while the fan-outs of many start orders hang on a node that takes the connections and
// never answers: the daemon breaks them off, the rejections they lead to reach the store before
// it closes, and the daemon ends by itself, bounded, with every job stored. (A few rounds: the
// threads of the rejections race with the closing of the store.)
TEST_F(StepCompletion, AStopWhileFanOutsHangOnASilentNodeEndsTheDaemonByItself) {
  // Node 0's port takes connections (the kernel completes them) and never reads or answers.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(startdPort));
  inet_pton(AF_INET, nodeName(0).c_str(), &a.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 256), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(system(("rm -rf " + spool + "/*").c_str()), 0);
    start();
    std::vector<std::string> steps;
    for (int i = 0; i < 120; ++i) {
      Job* j = submitted(StepVars::NOTIFY_NEVER);
      ASSERT_EQ(startOrder(j, 1), 1);
      steps.push_back(stepOf(j));
    }
    ASSERT_TRUE(daemon->signal(SIGTERM));
    const int st = daemon->waitExit(60);
    ASSERT_NE(st, -1) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(daemon->output().find("Shutdown completed. Exiting now."), std::string::npos);
    const std::map<std::string, int> stored = storedStates();
    for (const std::string& id : steps) EXPECT_EQ(stored.count(id), 1u) << id << " is stored";
  }
  close(silent);
}

}  // namespace
