// The negotiator program answers the tools' queries over real sockets. Steps enter it the
// way a job queue daemon hands them over (a reset, then the daemon's full job list from a
// fake job queue daemon); the job query's every selection form is checked field by field
// against those steps, and the ending integer follows the proven user, not the name the
// request carries.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "tests/cm/FakeSchedd.h"
#include "tests/cm/FakeStartd.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

// What the negotiator holds of one step, as the fake job queue daemon handed it over.
struct StepSeen {
  std::string id;
  std::string cls;
  int state;
  // The defaulted comparison covers every member, so comparing two replies also checks the order
  // of jobs and steps, not just their presence.
  bool operator==(const StepSeen&) const = default;
};
struct JobSeen {
  std::string id;
  std::string host;
  std::string owner;
  std::vector<StepSeen> steps;
  bool operator==(const JobSeen&) const = default;
};

// A reply cut short keeps the jobs read so far but leaves the ending at -1, which differs from
// both real endings, 0 and 1.
struct Reply {
  std::vector<JobSeen> jobs;
  int ending = -1;  // -1: no ending integer came
};

// googletest prints a mismatch through this, as job@host/owner followed by each step's id, class
// and state.
std::ostream& operator<<(std::ostream& o, const JobSeen& j) {
  o << j.id << "@" << j.host << "/" << j.owner << "[";
  for (const StepSeen& s : j.steps) o << " " << s.id << ":" << s.cls << ":" << s.state;
  return o << " ]";
}

// Sends a job query and reads the jobs up to the ending integer.
Reply queryJobs(int port, QueryParms& parms, int number = 31) {
  // Every failure on the way returns r as it stands. No error is reported here; the caller notices
  // the missing ending integer.
  Reply r;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return r;
  ZqStream s(c);
  if (!sendHeader(s, number, true)) return r;
  s.encode();
  Element* e = &parms;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return r;
  // The request has been closed as a record, so the stream is turned round to read the reply.
  s.decode();
  for (;;) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return r;
    // Any element that is not a job is taken as the ending integer and stops the loop.
    if (got->sub_type() != KIND_Job) {
      got->to_int(r.ending);
      Element::free_elem(got);
      return r;
    }
    Job* j = static_cast<Job*>(got);
    // The texts are copied into std::string members, so what was seen stays valid after the job is
    // freed below.
    JobSeen seen{j->name.data(), j->scheddHost.data(), j->credential().userName.data(), {}};
    // The link is the cursor of the walk: the first call sets it and each next call moves it on.
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
      seen.steps.push_back({st->id().data(), st->stepVars().className.data(), st->state});
    r.jobs.push_back(seen);
    Element::free_elem(got);
  }
}

// Sends a request (a query record, or none) and reads the elements up to the ending
// integer: each element's text (a machine's name, a string element's text, the cluster's
// kind) and, for machines, their processors.
struct ElementsReply {
  // Every element adds a name but only machines add a processor count, so the two vectors match
  // index by index only when the reply holds nothing but machines.
  std::vector<std::string> names;
  std::vector<int> cpus;
  int ending = -1;
};
ElementsReply askElements(int port, int number, QueryParms* parms) {
  ElementsReply r;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return r;
  ZqStream s(c);
  if (!sendHeader(s, number, true)) return r;
  s.encode();
  Element* e = parms;
  // Without a parameter record the request is the header and an empty record. The record still has
  // to be closed, so endofrecord runs in both cases.
  if ((parms && !Element::route_element(s, e)) || !s.endofrecord(1)) return r;
  s.decode();
  for (;;) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return r;
    if (got->type() == KIND_Integer) {
      got->to_int(r.ending);
      Element::free_elem(got);
      return r;
    }
    // The tests run from the special to the general: a machine gives its name and processors, the
    // cluster a fixed word, and whatever is left is read as text.
    if (auto* m = dynamic_cast<ZqMachine*>(got)) {
      r.names.push_back(m->name().data());
      r.cpus.push_back(m->cpus);
    } else if (got->sub_type() == KIND_ZqCluster) {
      r.names.push_back("cluster");
    } else {
      string text;
      got->to_string(text);
      r.names.push_back(text.data());
    }
    Element::free_elem(got);
  }
}

// The list is emptied first, so the result does not depend on what the record held before.
void setList(Vector<string>& list, const std::vector<std::string>& items) {
  list.clear();
  for (const std::string& i : items) list.insert(string(i.c_str()));
}

// The account the test runs under, which is the user the negotiator proves for requests sent from
// this process. It is empty when the account has no password entry.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// Every test starts its own negotiator and gets control once the two jobs are known to it. Job,
// machine, cluster and class queries go to port, while machine reports and the active job queue
// daemon query go to collector.
class QueriesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test reads the replies as a tool does: with the shared record kinds.
    register_shared_records();
    // The fakes must be up before the configuration is written, since it names their ports.
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(schedd.ready());
    // The function builds new records each time it is called. The steps and the job that name no
    // class or owner are expected below as class small and owner alice; large and bob are the
    // exceptions that the filters pick out.
    schedd.hold([] {
      return std::vector<cmJob*>{
          wireJob("localhost.1", "localhost",
                  {{"localhost.1.0", Step::IDLE}, {"localhost.1.1", Step::IDLE, "large"},
                   {"localhost.1.2", Step::IDLE}}),
          wireJob("localhost.2", "localhost", {{"localhost.2.0", Step::IDLE}}, 0, "", "bob")};
    });
    port = freePort();
    collector = freePort();
    // The class capped may run no job at all, which the class query test uses to get a class with
    // slots but none free.
    admin = cluster.writeFile(
        "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n"
                 "capped: type = class\n\tmaxjobs = 0\nlocalhost: type = machine\n");
    // Making the test's own account the administrator is what gives the ending integer 1 in the
    // tests that keep this configuration.
    writeConfig(me());
    negotiator = std::make_unique<DaemonProcess>(
        "cm/Zorq_negotiator", conf, std::vector<std::string>{"-f", "-c", cluster.comm()},
        cluster.dir() + "/negotiator.out");
    ASSERT_TRUE(negotiator->start());
    // A started process need not have opened its socket yet, so the first request waits until the
    // port listens.
    ASSERT_TRUE(within(20, [&] { return listening(port); }));
    // A reset makes the negotiator fetch the daemon's jobs.
    EXPECT_EQ(askInt(connectTcp(port), 22, true), -1);
    ASSERT_TRUE(schedd.waitReceived(25, 20));
    // The wait is for the step of the last job handed over. Querying before it is logged could
    // find the job list half taken in.
    ASSERT_TRUE(negotiator->waitOutput(
        "Checking Step localhost.2.0 for scheduler-specific limitations", 20));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, possibly before the process
    // object was made.
    if (!negotiator) return;
    negotiator->signal(SIGTERM);
    const int status = negotiator->waitExit(30);
    // The negotiator must end by itself with status 0 after SIGTERM. Dying from the signal fails
    // the test as much as a timeout does.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
  }
  // Needs admin, port and collector to be set already. Tests call it again with another
  // administrator and everything else unchanged, then send SIGHUP.
  void writeConfig(const std::string& administrators) {
    conf = cluster.writeConfig(
        "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
        "\nZORQ_ADMIN = " + administrators +
        "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_INTERVAL = 0\n");
  }

  // Members are destroyed in reverse order, so the process object at the end goes first, while the
  // fakes and the cluster directory it uses still exist.
  TestCluster cluster;
  FakeSchedd schedd;
  FakeStartd startd;
  int port = 0, collector = 0;
  std::string admin, conf;
  std::unique_ptr<DaemonProcess> negotiator;
};

// The steps as SetUp handed them over. The expected replies are put together from these, so a
// change to the jobs there has to be repeated here.
const StepSeen s10{"localhost.1.0", "small", Step::IDLE};
const StepSeen s11{"localhost.1.1", "large", Step::IDLE};
const StepSeen s12{"localhost.1.2", "small", Step::IDLE};
const StepSeen s20{"localhost.2.0", "small", Step::IDLE};
JobSeen job1(std::vector<StepSeen> steps) { return {"localhost.1", "localhost", "alice", steps}; }
JobSeen job2() { return {"localhost.2", "localhost", "bob", {s20}}; }

TEST_F(QueriesProgram, TheJobQueryAnswersEachSelectionFormWithTheSelectedSteps) {
  struct Case {
    const char* name;
    int flags;
    std::vector<std::string> jobs, steps, users, classes, hosts;
    std::vector<JobSeen> expected;
  };
  // The replies keep the negotiator's order, not the request's: steps 1.2 and 1.0 come back as 1.0
  // and 1.2, and owners bob and alice as alice's job, then bob's. When both lists are given, jobs
  // from the job list come before those from the step list. Filters combine, so owner alice with
  // class small drops her large step 1.1. An owner filter with an empty list matches nobody,
  // whereas unknown ids are skipped without spoiling the rest.
  const std::vector<Case> cases = {
      {"all jobs, every step", QueryParms::QUERY_ALL, {}, {}, {}, {}, {},
       {job1({s10, s11, s12}), job2()}},
      {"two steps of one job: the job once, just those steps", 0, {},
       {"localhost.1.2", "localhost.1.0"}, {}, {}, {}, {job1({s10, s12})}},
      {"a job list with an unknown job", 0, {"localhost.9", "localhost.2"}, {}, {}, {}, {},
       {job2()}},
      {"a job list and a step list", 0, {"localhost.2"}, {"localhost.1.1"}, {}, {}, {},
       {job2(), job1({s11})}},
      {"an unknown step", 0, {}, {"localhost.1.7"}, {}, {}, {}, {}},
      {"owner", QueryParms::QUERY_USER, {}, {}, {"alice"}, {}, {}, {job1({s10, s11, s12})}},
      {"owner filter with an empty list", QueryParms::QUERY_USER, {}, {}, {}, {}, {}, {}},
      {"class", QueryParms::QUERY_CLASS, {}, {}, {}, {"large"}, {}, {job1({s11})}},
      {"owner and class", QueryParms::QUERY_USER | QueryParms::QUERY_CLASS, {}, {},
       {"bob", "alice"}, {"small"}, {}, {job1({s10, s12}), job2()}},
      {"another job queue daemon's host", QueryParms::QUERY_HOST, {}, {}, {}, {}, {"exec9"}, {}},
      {"its own host", QueryParms::QUERY_HOST, {}, {}, {}, {}, {"localhost"},
       {job1({s10, s11, s12}), job2()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParms parms;
    parms.flags = c.flags;
    setList(parms.jobs, c.jobs);
    setList(parms.steps, c.steps);
    setList(parms.users, c.users);
    setList(parms.classes, c.classes);
    setList(parms.hosts, c.hosts);
    Reply r = queryJobs(port, parms);
    EXPECT_EQ(r.jobs, c.expected);
    // The ending integer comes even when no job was selected.
    EXPECT_EQ(r.ending, 1) << "the proven user is an administrator";
  }
  // The job queue daemon's form answers alike.
  QueryParms all;
  all.flags = QueryParms::QUERY_ALL;
  EXPECT_EQ(queryJobs(port, all, 147).jobs, (std::vector<JobSeen>{job1({s10, s11, s12}), job2()}));
  // The output gathers over the whole run, so the messages for the two unknown names can be looked
  // up after the loop.
  EXPECT_NE(negotiator->output().find("Job localhost.9 does not exist"), std::string::npos);
  EXPECT_NE(negotiator->output().find("Step localhost.1.7 does not exist"), std::string::npos);
}

TEST_F(QueriesProgram, TheEndingIntegerFollowsTheProvenUserNotTheNameTheRequestCarries) {
  writeConfig("alice");
  ASSERT_TRUE(negotiator->signal(SIGHUP));
  // Without this wait the query could still be answered under the old administrator list and end
  // with 1.
  ASSERT_TRUE(negotiator->waitOutput("Re reading config file", 20));
  QueryParms parms;
  parms.flags = QueryParms::QUERY_ALL;
  parms.userName = "alice";  // claimed, not proven
  parms.uid = 1234;
  Reply r = queryJobs(port, parms);
  // Losing administrator rights does not hide the jobs: both still come, and the ending integer
  // alone changes to 0.
  EXPECT_EQ(r.jobs.size(), 2u);
  EXPECT_EQ(r.ending, 0);
  EXPECT_NE(negotiator->output().find("zqq: by " + me() + " from"), std::string::npos);
}

TEST_F(QueriesProgram, MachineClusterAndActiveScheddQueriesAnswerWhatReported) {
  // The job queue daemon of localhost reset and is up: the master hears its name.
  ElementsReply active = askElements(collector, 14, nullptr);
  EXPECT_EQ(active.names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(active.ending, 1);

  QueryParms all;
  all.flags = QueryParms::QUERY_ALL;
  FakeStartd::Report report;
  report.cpus = 6;
  ASSERT_TRUE(startd.sendStartdInfo(collector, report));
  // Sending the report does not mean it has been taken in. The log line shows that the machine is
  // known before it is queried.
  ASSERT_TRUE(negotiator->waitOutput("STARTD update for \"localhost\"", 20));

  struct Case {
    const char* name;
    int flags;
    std::vector<std::string> hosts;
    std::vector<std::string> expected;
  };
  // The host list counts only with its flag: the last case lists localhost but sets no flag, and
  // gets no machine.
  const std::vector<Case> cases = {
      {"all machines", QueryParms::QUERY_ALL, {}, {"localhost"}},
      {"a listed host", QueryParms::QUERY_HOST, {"exec9", "localhost"}, {"localhost"}},
      {"only other hosts", QueryParms::QUERY_HOST, {"exec9"}, {}},
      {"neither flag: only the ending integer", 0, {"localhost"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParms parms;
    parms.flags = c.flags;
    setList(parms.hosts, c.hosts);
    ElementsReply r = askElements(port, 32, &parms);
    EXPECT_EQ(r.names, c.expected);
    // The 6 is the processor count from the report sent above, showing that the reply carries
    // reported data. Cases expecting no machine have no count to compare.
    if (!c.expected.empty()) {
      EXPECT_EQ(r.cpus, std::vector<int>{6});
    }
    EXPECT_EQ(r.ending, 1);
  }

  ElementsReply cluster_reply = askElements(port, 18, &all);
  EXPECT_EQ(cluster_reply.names, std::vector<std::string>{"cluster"});
  EXPECT_EQ(cluster_reply.ending, 1);
  // With no flag set the cluster is left out of the reply.
  QueryParms none;
  EXPECT_EQ(askElements(port, 18, &none).names, std::vector<std::string>{});

  // The execute-node daemon's report carries the job queue daemon as down: once that daemon
  // is up by its own report, the other daemon's record does not take it down.
  EXPECT_EQ(askElements(collector, 14, nullptr).names, std::vector<std::string>{"localhost"});
}

// The class query's four lists, then its ending integer.
struct ClassesReply {
  // The first four vectors run in parallel: index i in each of them belongs to the class names[i].
  std::vector<std::string> names;
  std::vector<int> maximum, free, constraints;
  int ending = -1;
  std::vector<std::string> records{};  // the names of the class records after the lists
  // The records are left out of the comparison because the expected values never fill them. The
  // test checks them on their own.
  bool operator==(const ClassesReply& o) const {
    return names == o.names && maximum == o.maximum && free == o.free &&
           constraints == o.constraints && ending == o.ending;
  }
};
std::ostream& operator<<(std::ostream& o, const ClassesReply& r) {
  // A list shorter than the names prints -1 in the gap, so a reply with uneven lists can still be
  // shown without reading past an end.
  for (size_t i = 0; i < r.names.size(); ++i)
    o << r.names[i] << ":" << (i < r.maximum.size() ? r.maximum[i] : -1) << "/"
      << (i < r.free.size() ? r.free[i] : -1) << "/"
      << (i < r.constraints.size() ? r.constraints[i] : -1) << " ";
  return o << "end " << r.ending;
}

ClassesReply askClasses(int port, QueryParms& parms) {
  ClassesReply r;
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return r;
  ZqStream s(c);
  if (!sendHeader(s, 119, true)) return r;
  s.encode();
  Element* e = &parms;
  if (!Element::route_element(s, e) || !s.endofrecord(1)) return r;
  s.decode();
  SimpleVector<string> names;
  SimpleVector<int> ints[3];
  // The position decides how an element is read: 0 is the names, 1 to 3 are the integer lists, and
  // from 4 on come class records until an integer ends the reply.
  for (int k = 0;; ++k) {
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return r;
    // Worked out before the element is freed, because the loop's exit test comes after that.
    const bool end = k >= 4 && got->type() == KIND_Integer;
    if (k == 0) got->to_vector(names);
    else if (k < 4) got->to_vector(ints[k - 1]);
    else if (end) got->to_int(r.ending);
    else if (auto* c = dynamic_cast<ZqClass*>(got)) r.records.push_back(c->name.data());
    Element::free_elem(got);
    if (end) break;
  }
  // The lists are copied out only once the reply is complete. A reply that breaks off earlier
  // returns them empty, with the ending at -1.
  for (int i = 0; i < names.size(); ++i) r.names.push_back(names[i].data());
  for (int i = 0; i < ints[0].size(); ++i) r.maximum.push_back(ints[0][i]);
  for (int i = 0; i < ints[1].size(); ++i) r.free.push_back(ints[1][i]);
  for (int i = 0; i < ints[2].size(); ++i) r.constraints.push_back(ints[2][i]);
  return r;
}

TEST_F(QueriesProgram, TheClassQueryCountsTheSlotsOfTheReportedMachines) {
  using RC = FakeStartd::RunClass;
  struct Case {
    const char* name;
    std::string state;
    int max_tasks;
    std::vector<RC> classes;
    std::vector<std::string> only;  // with the class flag
    ClassesReply expected;
  };
  // With a starter limit of 2, small's 3 slots count as 2, and its constraint becomes 3; large's 2
  // slots fit, so its constraint stays 0. With a limit of 4 nothing is cut. The capped class keeps
  // its 2 slots in the maximum but has 0 free, with constraint 4. A draining machine keeps 3 and
  // has 0 free, while one that is down leaves all the lists empty and the ending integer still
  // comes.
  const std::vector<Case> cases = {
      {"slots within the starter limit", "Idle", 4, {{"small", 3}, {"large", 2}, {"closed", 1, 0, 0x2}},
       {}, {{"small", "large", "closed"}, {3, 2, 1}, {3, 2, 0}, {0, 0, 0}, 1}},
      {"a starter limit below the slots", "Idle", 2, {{"small", 3}, {"large", 2}}, {},
       {{"small", "large"}, {2, 2}, {2, 2}, {3, 0}, 1}},
      {"a class at its max_jobs", "Idle", 4, {{"capped", 2}}, {},
       {{"capped"}, {2}, {0}, {4}, 1}},
      {"a draining machine: its slots, none free", "Drain", 4, {{"small", 3}}, {},
       {{"small"}, {3}, {0}, {0}, 1}},
      {"a machine that is down offers nothing", "Down", 4, {{"small", 3}}, {}, {{}, {}, {}, {}, 1}},
      {"only the listed classes; an unknown one is not made up", "Idle", 4,
       {{"small", 3}, {"large", 2}}, {"large", "nosuch"}, {{"large"}, {2}, {2}, {0}, 1}},
  };
  // Each report gets a higher configuration time than the one before, and the distance from 100
  // also counts the reports sent so far.
  int configtime = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStartd::Report report;
    report.state = c.state;
    report.running = 0;
    report.runpolicy = true;
    report.max_tasks = c.max_tasks;
    report.classes = c.classes;
    report.configtime = ++configtime;
    ASSERT_TRUE(startd.sendStartdInfo(collector, report));
    // All reports log the same line, so waiting for its mere presence would be satisfied by an
    // earlier case. The count must reach the number sent: 1 in the first case, 2 in the second.
    ASSERT_TRUE(within(20, [&] {
      return count(negotiator->output(), "STARTD update for \"localhost\"") >=
             static_cast<size_t>(configtime - 100);
    }));
    QueryParms parms;
    // Without the flag the request asks for every class.
    if (!c.only.empty()) {
      parms.flags = QueryParms::QUERY_CLASS;
      setList(parms.classes, c.only);
    }
    const ClassesReply got = askClasses(port, parms);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.records, c.expected.names) << "one class record per listed class, in order";
  }
}

// Sends a clean-machine request (21) naming hosts; nothing is answered.
bool cleanMachines(int port, const std::vector<std::string>& hosts) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return false;
  ZqStream s(c);
  if (!sendHeader(s, 21, true)) return false;
  s.encode();
  SimpleVector<string> names;
  for (const std::string& h : hosts) names.insert(string(h.c_str()));
  Element* e = Element::allocate_array(KIND_String, names);
  // The outcome is kept in a variable so that the array element is freed whether or not sending
  // worked.
  const bool ok = Element::route_element(s, e) && s.endofrecord(1);
  Element::free_elem(e);
  return ok;
}

TEST_F(QueriesProgram, CleanMachineMarksTheListedMachinesDownForAnAdministratorOnly) {
  FakeStartd::Report report;
  report.runpolicy = true;
  report.max_tasks = 4;
  report.classes = {{"small", 2}};
  ASSERT_TRUE(startd.sendStartdInfo(collector, report));
  ASSERT_TRUE(negotiator->waitOutput("STARTD update for \"localhost\"", 20));
  QueryParms none;
  // The class must be on offer before the machine is cleaned, or the empty answer at the end would
  // prove nothing.
  ASSERT_EQ(askClasses(port, none).names, std::vector<std::string>{"small"});

  struct passwd* nobody = getpwnam("nobody");
  // Acting as another user takes root, so this part is skipped for an ordinary account or where
  // there is no user nobody.
  if (nobody != nullptr && geteuid() == 0) {
    // A local copy lets the function capture the port by value instead of the whole fixture.
    const int p = port;
    // The 1 says that the request was sent. The refusal shows in the log line and in the class
    // still being offered.
    EXPECT_EQ(askAs(cluster, nobody->pw_uid, nobody->pw_gid,
                    [p] { return cleanMachines(p, {"localhost"}) ? 1 : 0; }),
              1);
    EXPECT_TRUE(negotiator->waitOutput("CleanMachCommand: nobody is not permitted to clean machines", 20));
    EXPECT_EQ(askClasses(port, none).names, std::vector<std::string>{"small"}) << "still up";
  }
  // The unknown name comes first on purpose: it is logged and the machine after it is still
  // handled.
  ASSERT_TRUE(cleanMachines(port, {"nosuch", "localhost"}));
  EXPECT_TRUE(negotiator->waitOutput("Machine nosuch not found", 20));
  EXPECT_TRUE(negotiator->waitOutput("CleanMachCommand: checking machine =localhost with 0 steps running", 20));
  EXPECT_TRUE(negotiator->waitOutput("Startd on machine localhost is down", 20));
  // A machine that is down offers no class.
  EXPECT_EQ(askClasses(port, none).names, std::vector<std::string>{});
}

// Sends a daemon-information request with the flags; nothing comes back.
void askDaemonInfo(int port, int flags) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return;
  ZqStream s(c);
  if (!sendHeader(s, 82, true)) return;
  s.encode();
  QueryParms parms;
  parms.flags = flags;
  Element* e = &parms;
  Element::route_element(s, e);
  s.endofrecord(1);
}

TEST_F(QueriesProgram, TheDaemonInformationRequestWritesThePreemptionStateToTheLog) {
  askDaemonInfo(port, QueryParms::QUERY_PERFORMANCE);
  // The snapshot below is taken once this line is there, so the text searched is not still being
  // written.
  ASSERT_TRUE(negotiator->waitOutput("BF PR: inventory, virtual space = V0..0", 20));
  const std::string out = negotiator->output();
  // The analysis, the step path and the inventory, in that order, from the negotiator's
  // records: the machine, the steps the job queue daemon handed over, their classes and users.
  const char* const lines[] = {
      "DAEMON_INFO: Got request for daemon info.",
      "BF PR: Analysis for machine localhost:",
      "BF PR:   steps_running  (computed, real) = (0, 0)",
      "BF PR: global_step_path:",
      "BF PR:   - localhost.1.0(r) Idle",
      "BF PR:   - localhost.1.1(r) Idle",
      "BF PR:   - localhost.2.0(r) Idle",
      "BF PR: end of global_step_path",
      "BF PR: inventory, START",
      "BF PR: inventory, ClassRec ::name                      = [large]",
      "BF PR: inventory, UserRec  ::name                      = [bob]",
      "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [localhost]",
  };
  // Each search starts where the last line was found, which checks the order as well as the
  // presence. A missing line leaves the position alone, so it does not make the following ones
  // fail too.
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(out.find("BF PR: ERROR"), std::string::npos);

  // Another kind of request is only logged.
  askDaemonInfo(port, QueryParms::QUERY_ALL);
  EXPECT_TRUE(negotiator->waitOutput("DAEMON_INFO: Request for unknown data type.", 20));

  // A user who is not an administrator gets nothing written.
  writeConfig("alice");
  ASSERT_TRUE(negotiator->signal(SIGHUP));
  // The new administrator list must be in force before the next request, or that request would
  // still be accepted.
  ASSERT_TRUE(negotiator->waitOutput("Re reading config file", 20));
  askDaemonInfo(port, QueryParms::QUERY_PERFORMANCE);
  ASSERT_TRUE(negotiator->waitOutput("DAEMON_INFO: " + me() + " is not an administrator", 20));
  const std::string after = negotiator->output();
  // Looks for a second occurrence, starting one character past the first. The accepted request
  // wrote the line once; neither the request of unknown type nor the refused one may add another.
  EXPECT_EQ(after.find("Got request for daemon info.", after.find("Got request for daemon info.") + 1),
            std::string::npos);
}

}  // namespace
