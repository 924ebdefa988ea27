// The central manager's orders on queued steps at Zorq_schedd as a program: the test plays the
// central manager (orders over real sockets, a fake negotiator taking the daemon's status
// reports), submits jobs with the test submit client, and checks the answers, the store after
// a restart, the spool and the job history file, also when the daemon is killed during a
// burst of removals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "lib/stream/SpoolFileTransfer.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/History.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

// One field of an order.
struct Field {
  bool text;
  std::string s;
  int i;
};
Field T(const std::string& s) { return {true, s, 0}; }
Field I(int i) { return {false, "", i}; }

class StepOrders : public ScheddFixture {
 protected:
  StepOrders() : ScheddFixture({"batch", "short"}) { debug = "D_SCHEDD D_SPOOL"; }
  void start(const std::string& extra = "") {
    ScheddFixture::start("ACCT = A_ON\nHISTORY = " + history() + "\n" + extra);
  }
  std::string history() const { return spool + "/history"; }
  // Submits a job of steps steps; its id.
  std::string submitJob(int steps) {
    return submitSteps(port, steps);
  }
  // Submits a job of steps steps whose step n is of class classes[n] (else "batch").
  std::string submitJob(const std::vector<std::string>& classes) {
    auto [host, number] = getJobId(port);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    spec.steps = static_cast<int>(classes.size());
    Job* job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    int n = 0;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link))
      st->stepVars().className = classes[n++].c_str();
    Submit r = submit(port, job);
    job->rel_ref("test");
    EXPECT_EQ(r.second, 1);
    return host + "." + std::to_string(number);
  }
  // 31: the jobs answered, each "<job id>:<step numbers>", in order; "-" when the answer did
  // not end with the ending integer.
  std::vector<std::string> query(QueryParms& q) { return queryJobs(port, q); }
  // Sends an order as the central manager (at version); the int answered, -9 when none came.
  int order(int number, const std::vector<Field>& fields,
            int version = ZqStream::CURRENT_VERSION) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, number, true, version)) return -9;
    s.encode();
    for (const Field& f : fields) {
      string text(f.s.c_str());
      int i = f.i;
      if (!(f.text ? s.route(text) : s.route(i))) return -9;
    }
    if (!s.endofrecord(1)) return -9;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -9;
  }
  // The stored steps by id (the daemon stopped).
  std::map<std::string, Step*> storedSteps() {
    std::map<std::string, Step*> steps;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
        st->get_ref("test");
        steps[st->id().data()] = st;
      }
      held.push_back(j);
    }
    return steps;
  }
  // The step ids of the history file, each as often as recorded; report gets what was damaged.
  std::map<std::string, int> historySteps(std::string* report = nullptr) {
    std::map<std::string, int> ids;
    history::read_jobs(history().c_str(), [&](Job* j) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        ++ids[st->id().data()];
      j->rel_ref("test");
      return 0;
    }, report);
    return ids;
  }
  // Status reports received by the fake negotiator: step id -> the numbers (8, 10) it got.
  std::vector<int> reports(const std::string& step) {
    std::lock_guard<std::mutex> g(m);
    return statuses[step];
  }
  bool waitReport(const std::string& step, int number) {
    return within(10, [&] {
      auto r = reports(step);
      return std::find(r.begin(), r.end(), number) != r.end();
    });
  }
  ~StepOrders() override {
    for (Job* j : held) j->rel_ref("test");
  }

  std::mutex m;
  std::map<std::string, std::vector<int>> statuses;
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = h.route_flag & 0xFFFFFF;
    int ack = 1;
    if (number == 7) {
      takeAnnouncedJob(s);
      return;
    }
    if (number == 8 || number == 10) {
      string id;
      int dispatch = -1, code = 0;
      if (!s.route(id) || !s.route(dispatch) || (number == 10 && !s.route(code))) return;
      std::lock_guard<std::mutex> g(m);
      statuses[id.data()].push_back(number);
    } else {
      return;
    }
    s.encode();
    if (s.route(ack)) s.endofrecord(1);
  }
  std::vector<Job*> held;
};

// Hold flags and times travel as the sender's version carries them; the rest keeps the step's
// own values, and all of it survives a restart.
TEST_F(StepOrders, JobFlagsStoresWhatTheSendersVersionCarries) {
  start();
  struct Case {
    int version;
    std::vector<Field> times;
    int64_t total, user, system;
  };
  const std::vector<Case> cases = {
      {159, {}, 0, 0, 0},
      {160, {I(300), I(1700000100)}, 300, 1700000100, 0},
      {161, {I(400), I(1700000200), I(1700000300)}, 400, 1700000200, 1700000300},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string step = submitJob(1) + ".0";
    ids.push_back(step);
    std::vector<Field> fields = {T(step), I(Step::USER_HOLD)};
    fields.insert(fields.end(), c.times.begin(), c.times.end());
    EXPECT_EQ(order(4, fields, c.version), 1) << c.version;
  }
  // A sender whose times do not come gets no answer, and the step keeps its flags.
  const std::string cut = submitJob(1) + ".0";
  EXPECT_EQ(order(4, {T(cut), I(Step::SYSTEM_HOLD), I(5)}, 161), -9);
  stop();
  start();
  stop();
  auto steps = storedSteps();
  for (size_t i = 0; i < cases.size(); ++i) {
    Step* st = steps[ids[i]];
    ASSERT_NE(st, nullptr) << ids[i];
    EXPECT_EQ(st->flags & Step::USER_HOLD, Step::USER_HOLD) << cases[i].version;
    EXPECT_EQ(st->state, Step::IDLE);
    EXPECT_EQ(st->userHoldTotal, cases[i].total) << cases[i].version;
    EXPECT_EQ(st->userHoldTime, cases[i].user) << cases[i].version;
    EXPECT_EQ(st->systemHoldTime, cases[i].system) << cases[i].version;
  }
  ASSERT_NE(steps[cut], nullptr);
  EXPECT_EQ(steps[cut]->flags & Step::SYSTEM_HOLD, 0);
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// A new priority is stored; an order about a step this daemon does not hold is answered 1 and
// the central manager is told to forget the step, as it is for a removed one.
TEST_F(StepOrders, JobPrioStoresAndUnknownStepsAreReportedRemoved) {
  start();
  const std::string step = submitJob(2) + ".1";
  EXPECT_EQ(order(5, {T(step), I(77)}), 1);
  EXPECT_EQ(order(5, {T("nohost.9.0"), I(10)}), 1);
  EXPECT_TRUE(waitReport("nohost.9.0", 8));
  EXPECT_EQ(order(4, {T("nohost.9.1"), I(0), I(0), I(0), I(0)}), 1);
  EXPECT_TRUE(waitReport("nohost.9.1", 8));
  // A field missing: no answer, nothing changed.
  EXPECT_EQ(order(5, {T(step)}), -9);
  stop();
  start();
  stop();
  auto steps = storedSteps();
  ASSERT_NE(steps[step], nullptr);
  EXPECT_EQ(steps[step]->stepVars().userPriority, 77);
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// Removal: an idle step is removed at once and reported; a job whose steps have all ended
// leaves the store and the spool, its steps recorded in the history file; the orders that
// cannot be read are answered -1.
TEST_F(StepOrders, JobRemoveEndsStepsAndTheJobLeavesWithItsHistory) {
  start();
  const std::string job = submitJob(2);
  const std::string s0 = job + ".0", s1 = job + ".1";
  EXPECT_EQ(order(6, {T(""), T("alice")}), -1);
  EXPECT_EQ(order(6, {T(s0)}), -1);
  EXPECT_EQ(order(6, {T(s0), T("alice")}), 1);
  EXPECT_TRUE(waitReport(s0, 8));
  // Orders on a removed step change nothing and tell the central manager once more.
  EXPECT_EQ(order(5, {T(s0), I(3)}), 1);
  EXPECT_TRUE(within(10, [&] { return reports(s0).size() == 2; }));
  stop();
  start();
  {
    stop();
    auto steps = storedSteps();
    ASSERT_NE(steps[s0], nullptr);
    EXPECT_EQ(steps[s0]->state, Step::REMOVED);
    EXPECT_EQ(steps[s0]->completionCode, Step::COMPLETION_REMOVED);
    EXPECT_NE(std::string(steps[s0]->getMessages().data()).find("alice"), std::string::npos);
    EXPECT_EQ(steps[s1]->state, Step::IDLE);
    EXPECT_EQ(steps[s0]->stepVars().userPriority, 50);
    EXPECT_EQ(steps[s0]->recorded, 1);
    EXPECT_EQ(steps[s1]->recorded, 0);
    for (auto& [id, st] : steps) st->rel_ref("test");
    // The step's record is written when it ends, not when its job does.
    EXPECT_EQ(historySteps(), (std::map<std::string, int>{{s0, 1}}));
    start();
  }
  EXPECT_EQ(order(6, {T(s1), T("alice")}), 1);
  EXPECT_TRUE(waitReport(s1, 8));
  // The job has gone: a further removal finds no step.
  EXPECT_EQ(order(6, {T(s1), T("alice")}), 1);
  EXPECT_TRUE(within(10, [&] { return reports(s1).size() == 2; }));
  stop();
  auto steps = storedSteps();
  EXPECT_EQ(steps.count(s0) + steps.count(s1), 0u);
  for (auto& [id, st] : steps) st->rel_ref("test");
  std::string report;
  auto recorded = historySteps(&report);
  EXPECT_EQ(recorded, (std::map<std::string, int>{{s0, 1}, {s1, 1}}));
  EXPECT_EQ(report, "");
  const std::string key = job.substr(job.rfind('.') + 1);
  char name[64];
  snprintf(name, sizeof name, "/job%06d.ickpt.0", std::stoi(key));
  EXPECT_NE(access((spool + name).c_str(), F_OK), 0);
}

// Not run: the step ends as Not Run with the central manager's messages, which is not
// reported back to it; an unknown step is answered 1 and nothing is sent; a step that has
// ended already (removed, or not run before) is answered 1 and changes in nothing: no new
// state, message or history record.
TEST_F(StepOrders, JobNotRunEndsTheStepWithoutReportingIt) {
  start();
  const std::string job = submitJob(3);
  const std::string s0 = job + ".0", s1 = job + ".1";
  EXPECT_EQ(order(65, {T(s0)}), -1);
  EXPECT_EQ(order(65, {T(s0), T("no machine has the memory\n")}), 1);
  EXPECT_EQ(order(65, {T("nohost.1.0"), T("x")}), 1);
  EXPECT_EQ(order(6, {T(s1), T("alice")}), 1);
  EXPECT_TRUE(waitReport(s1, 8));
  for (const std::string& ended : {s0, s1}) {
    SCOPED_TRACE(ended);
    EXPECT_EQ(order(65, {T(ended), T("not run once more\n")}), 1);
    EXPECT_TRUE(daemon->waitOutput("NOT_RUN: Step " + ended + " has ended already", 10));
  }
  EXPECT_EQ(order(118, {}), 1);
  // The queue was released: a report queued later still goes out.
  EXPECT_EQ(order(6, {T("nohost.2.0"), T("bob")}), 1);
  EXPECT_TRUE(waitReport("nohost.2.0", 8));
  stop();
  EXPECT_TRUE(reports(s0).empty());
  EXPECT_TRUE(reports("nohost.1.0").empty());
  EXPECT_EQ(reports(s1), std::vector<int>{8});
  auto steps = storedSteps();
  ASSERT_NE(steps[s0], nullptr);
  ASSERT_NE(steps[s1], nullptr);
  EXPECT_EQ(steps[s0]->state, Step::NOT_RUN);
  EXPECT_EQ(steps[s0]->completionCode, Step::COMPLETION_NOT_RUN);
  EXPECT_NE(std::string(steps[s0]->getMessages().data()).find("the memory"), std::string::npos);
  EXPECT_EQ(steps[s1]->state, Step::REMOVED);
  EXPECT_EQ(steps[s1]->completionCode, Step::COMPLETION_REMOVED);
  for (const std::string& ended : {s0, s1})
    EXPECT_EQ(std::string(steps[ended]->getMessages().data()).find("once more"), std::string::npos)
        << ended;
  EXPECT_EQ(steps[job + ".2"]->state, Step::IDLE);
  for (auto& [id, st] : steps) st->rel_ref("test");
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{{s0, 1}, {s1, 1}}));
}

// Terminate: by its type a step is removed, or put on user or system hold (a step on no
// execute machine has nothing to vacate), or only told who ended it; all of it stored.
TEST_F(StepOrders, JobTerminateRemovesOrHoldsByItsType) {
  start();
  struct Case {
    int type;
    std::string user;
    int state, holdFlags;
    bool userHoldStarted, systemHoldStarted;
  };
  const std::vector<Case> cases = {
      {0, "carol", Step::REMOVED, 0, false, false},
      {1, "carol", Step::IDLE, 0, false, false},
      {2, "carol", Step::IDLE, Step::USER_HOLD, true, false},
      {3, "carol", Step::IDLE, Step::SYSTEM_HOLD, false, true},
      {4, "carol", Step::IDLE, 0, false, false},
      {2, "", Step::IDLE, Step::USER_HOLD, true, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // Two steps each, so that the job stays when one is removed.
    ids.push_back(submitJob(2) + ".0");
    EXPECT_EQ(order(133, {T(ids.back()), T(c.user), I(c.type)}), 1) << c.type;
  }
  EXPECT_EQ(order(133, {T(ids[1]), T("carol")}), -1);
  EXPECT_EQ(order(133, {T(""), T("carol"), I(0)}), -1);
  EXPECT_EQ(order(133, {T("nohost.3.0"), T("carol"), I(0)}), 1);
  EXPECT_TRUE(waitReport("nohost.3.0", 8));
  EXPECT_TRUE(waitReport(ids[0], 8));
  stop();
  start();
  stop();
  auto steps = storedSteps();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Step* st = steps[ids[i]];
    ASSERT_NE(st, nullptr) << i;
    EXPECT_EQ(st->state, c.state) << i;
    EXPECT_EQ(st->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), c.holdFlags) << i;
    EXPECT_EQ(st->userHoldTime != 0, c.userHoldStarted) << i;
    EXPECT_EQ(st->systemHoldTime != 0, c.systemHoldStarted) << i;
    EXPECT_EQ(std::string(st->getMessages().data()).find("carol") != std::string::npos,
              !c.user.empty())
        << i;
  }
  for (auto& [id, st] : steps) st->rel_ref("test");
}

// Each selection a query record allows answers its jobs, whole or with the selected steps
// only, then the ending integer.
TEST_F(StepOrders, QuerySelectsJobsAndSteps) {
  start();
  {
    QueryParms none;
    none.flags = QueryParms::QUERY_ALL;
    EXPECT_EQ(query(none), std::vector<std::string>{});
  }
  const std::string a = submitJob({"batch", "short"}), b = submitJob({"batch"});
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    const char* what;
    int flags;
    std::vector<std::string> jobs, steps, users, classes;
    std::vector<std::string> answer;
  };
  const std::string A = a + ":", B = b + ":";
  const std::vector<Case> cases = {
      {"all", 0x1, {}, {}, {}, {}, {A + "0,1,", B + "0,"}},
      {"by job id", 0x2, {b}, {}, {}, {}, {B + "0,"}},
      {"a job id twice", 0x2, {a, a}, {}, {}, {}, {A + "0,1,", A + "0,1,"}},
      {"letter case counts", 0x2, {upper}, {}, {}, {}, {}},
      {"by step id", 0x4, {}, {a + ".1"}, {}, {}, {A + "1,"}},
      {"two steps of one job", 0x4, {}, {a + ".1", a + ".0"}, {}, {}, {A + "0,1,"}},
      {"job ids and step ids", 0x6, {b}, {a + ".1", b + ".0"}, {}, {}, {B + "0,", A + "1,"}},
      {"by owner", 0x8, {}, {}, {me()}, {}, {A + "0,1,", B + "0,"}},
      {"owner list empty", 0x8, {}, {}, {}, {}, {}},
      {"by class", 0x20, {}, {}, {}, {"short"}, {A + "1,"}},
      {"class list empty", 0x20, {}, {}, {}, {}, {}},
      {"owner and class", 0x28, {}, {}, {me()}, {"batch"}, {A + "0,", B + "0,"}},
      {"another owner", 0x28, {}, {}, {"nobody"}, {"batch"}, {}},
      {"nothing served", 0x40, {}, {}, {}, {}, {}},
  };
  auto fill = [](Vector<string>& list, const std::vector<std::string>& items) {
    for (const auto& i : items) list.insert(string(i.c_str()));
  };
  for (const Case& c : cases) {
    QueryParms q;
    q.flags = c.flags;
    // The name inside the record selects nothing and proves nothing.
    q.userName = "someoneelse";
    fill(q.jobs, c.jobs);
    fill(q.steps, c.steps);
    fill(q.users, c.users);
    fill(q.classes, c.classes);
    EXPECT_EQ(query(q), c.answer) << c.what;
  }
}

// 49: the status, and for 1 the file's bytes (written to into); the collector then answers ack.
int getHistory(int port, int which, std::string& into, int ack = 1) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  s.setTimeout(10);
  if (!sendHeader(s, 49, true)) return -9;
  s.encode();
  if (!s.route(which) || !s.endofrecord(1)) return -9;
  s.decode();
  int status = -9;
  if (!s.route(status) || status != 1) return status;
  char path[] = "/tmp/zq_history_XXXXXX";
  int fd = mkstemp(path);
  int64_t size = 0;
  string why;
  const int got = SpoolFileTransfer::receive(s, fd, size, why);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  into = text.str();
  close(fd);
  unlink(path);
  if (got != 1) return -8;
  s.encode();
  if (s.route(ack)) s.endofrecord(1);
  return status;
}

// GetHistory hands an administrator the job history file and empties it once the collector
// has it; another user is refused at the door.
TEST_F(StepOrders, GetHistoryServesAdministratorsAndEmptiesTheFile) {
  start("ZORQ_ADMIN = " + me() + "\n");
  std::string bytes;
  EXPECT_EQ(getHistory(port, 0, bytes), -1) << "an empty file is not sent";
  EXPECT_EQ(getHistory(port, 1, bytes), -2) << "no reservation accounting";
  const std::string job = submitJob(2);
  ASSERT_EQ(order(6, {T(job + ".0"), T("root")}), 1);
  const std::string before = readFile(history());
  ASSERT_FALSE(before.empty());
  // A collector that did not keep the file leaves it as it is.
  EXPECT_EQ(getHistory(port, 0, bytes, 0), 1);
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(readFile(history()), before);
  EXPECT_EQ(getHistory(port, 0, bytes), 1);
  EXPECT_EQ(bytes, before);
  EXPECT_TRUE(within(10, [&] { return readFile(history()).empty(); }));
  // Records go on into the emptied file.
  ASSERT_EQ(order(6, {T(job + ".1"), T("root")}), 1);
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{{job + ".1", 1}}));
  stop();
  start("ZORQ_ADMIN = someoneelse\n");
  EXPECT_EQ(getHistory(port, 0, bytes), -3);
}

// A burst of removals cut short by SIGKILL: every removal that was answered has its step's
// history record, once; no record is torn; what was not answered is removed after the restart.
TEST_F(StepOrders, HistorySurvivesAKillDuringABurstOfRemovals) {
  start();
  std::vector<std::string> steps;
  for (int i = 0; i < 24; ++i) steps.push_back(submitJob(1) + ".0");
  std::mutex am;
  std::vector<std::string> answered;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (size_t i = t; i < steps.size(); i += 4) {
        if (order(6, {T(steps[i]), T("root")}) == 1) {
          std::lock_guard<std::mutex> g(am);
          answered.push_back(steps[i]);
        }
        ++done;
      }
    });
  ASSERT_TRUE(within(30, [&] { return done.load() >= 8; }));
  ASSERT_TRUE(daemon->signal(SIGKILL));
  for (auto& t : senders) t.join();
  daemon->waitExit(20);
  std::string report;
  auto recorded = historySteps(&report);
  EXPECT_EQ(report, "");
  EXPECT_GE(answered.size(), 8u);
  for (const std::string& id : answered) EXPECT_EQ(recorded[id], 1) << id;
  for (auto& [id, n] : recorded) EXPECT_EQ(n, 1) << id;
  // After the restart every step is removed again (those gone already are unknown now), and
  // each is recorded once, also one whose record was written just before the kill.
  start();
  for (const std::string& id : steps) EXPECT_EQ(order(6, {T(id), T("root")}), 1) << id;
  stop();
  recorded = historySteps(&report);
  EXPECT_EQ(report, "");
  for (const std::string& id : steps) EXPECT_EQ(recorded[id], 1) << id;
}

}  // namespace
