// zqq's further listings against the real daemons on loopback: Zorq_schedd starts over a
// job queue store that holds a fixture queue (a serial job with a completed step that used
// resources, a deferred step and a step whose dependency is not yet decided; a parallel job
// with a completed step on two machines with nodes, tasks, adapters and cpus, and an idle
// one; a held job) and Zorq_negotiator learns it from the daemon as after any restart. The
// long listing (from the negotiator and, with -x, from the job queue daemon), the job command
// files, the custom columns, the raw fields, the scheduling analysis and the preemption
// listing are compared byte for byte with golden files. The job queue daemon gives a job's
// environment and command file to its owner only; a daemon that does not answer -x fails the
// run while the others are still listed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/AdminParms.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/ToolRun.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZQ_GOLDEN_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the golden file instead of comparing when ZQ_WRITE_GOLDEN is set (on purpose only).
void expectGolden(const std::string& name, const std::string& out) {
  if (getenv("ZQ_WRITE_GOLDEN")) {
    std::ofstream(std::string(ZQ_GOLDEN_DIR) + "/" + name) << out;
    return;
  }
  EXPECT_EQ(out, golden(name)) << name;
}

ZqMachine* machine(const char* name) {
  auto* m = new ZqMachine;
  m->Context::get_ref("fixture");
  m->setName(name);
  return m;
}

// A node machine's use: one task, the cpus given, an InfiniBand user-space window when
// window is 0 or more.
void useMachine(Node* n, ZqMachine* m, int cpu, int window) {
  NodeMachineUsage* u = n->addMachine(m);
  auto* cpus = new CpuUsage;
  cpus->get_ref("fixture");
  cpus->cpus.resize(8);
  cpus->cpus.set(cpu);
  cpus->mcms.insert(0);
  u->assignAffinityUsages(*cpus);
  cpus->rel_ref("fixture");
  if (window >= 0) {
    auto* a = new ZqAdapterUsage;
    a->adapterName = "ib0";
    a->device = "ib0";
    a->protocol = "MPI";
    a->mode = ZqAdapterUsage::MODE_US;
    a->window = window;
    a->memory = int64_t(64) << 20;
    u->addAdapterUsage(a);
  }
}

Task* task(Node* n, int index, int type, const char* exe, const char* args, int instances) {
  auto* t = new Task;
  t->index = index;
  t->type = type;
  t->program.make().executable = exe;
  t->program.make().arguments = args;
  t->instanceCount = instances;
  n->addTask(t);
  return t;
}

void instance(Task* t, int id, const char* machine, const char* cpus) {
  auto* i = new TaskInstance;
  i->taskId = id;
  i->machineName = machine;
  i->cpuUsage = cpus;
  t->addInstance(i);
}

Step* step(Job* j, int number, const char* name, int type, int state) {
  auto* s = new Step;
  s->stepId = (std::string(j->name.data()) + "." + std::to_string(number)).c_str();
  s->number = number;
  s->name = name;
  s->jobType = type;
  s->state = state;
  s->owner = j->credential().userName;
  s->queueDate = j->queueDate;
  s->stepVars().className = "batch";
  s->stepVars().group = "No_Group";
  s->stepVars().account = "acct7";
  s->stepVars().shell = "/bin/sh";
  s->stepVars().initialDir = "/tmp";
  s->stepVars().output = "/tmp/out";
  s->stepVars().error = "/tmp/err";
  s->stepVars().input = "/dev/null";
  s->stepVars().notification = StepVars::NOTIFY_NEVER;
  s->stepVars().environment = "HOME=/tmp;TOKEN=s3cret";
  j->addStep(s);
  return s;
}

// The step's machines, each with its state in the step.
void machineStates(Step* s, int state) {
  s->generateMachineList();
  Step::MachineList::cursor_t c = nullptr;
  while (auto* a = s->machines.associations.next(c))
    if (a->attribute) a->attribute->state_code = state;
}

Job* job(const std::string& host, int number, int type, const char* jcf) {
  auto* j = new Job;
  j->get_ref("fixture");
  j->number = number;
  j->name = ("zqfix.example.org." + std::to_string(number)).c_str();
  j->scheddHost = host.c_str();
  j->submitHost = "submit.example.org";
  j->jobQueueKey = number;
  j->queueDate = 1704445380 + 60 * number;  // 2024-01-05 09:04 UTC and on
  j->jobType = type;
  j->jcfText = jcf;
  j->credential().userName = me().c_str();
  j->credential().groupName = "root";
  j->credential().uid = static_cast<int>(geteuid());
  j->credential().gid = static_cast<int>(getegid());
  return j;
}

// The fixture queue, as a job queue daemon keeps it.
std::vector<Job*> fixture(const std::string& host) {
  std::vector<Job*> jobs;
  ZqMachine* exec1 = machine("exec1.example.org");
  ZqMachine* exec2 = machine("exec2.example.org");

  // 1: serial steps. s0 completed on exec1 after using 1.6 s of user and 2.5 s of system
  // time; s1 asks to start in 2100 (deferred); s2 waits for s1 (its dependency cannot be
  // decided yet: not queued).
  Job* j1 = job(host, 1, Job::SERIAL,
                "# @ job_name = serial\n# @ executable = /bin/sleep\n# @ arguments = 60\n"
                "# @ environment = TOKEN=s3cret\n# @ queue\n# @ queue\n# @ queue\n");
  Step* s0 = step(j1, 0, "s0", Step::JOB_SERIAL, Step::COMPLETED);
  {
    auto* n = new Node;
    task(n, 0, Task::PARALLEL, "/bin/sleep", "60", 1);
    useMachine(n, exec1, 1, -1);
    s0->addNode(n);
    machineStates(s0, Status::COMPLETED);
    s0->dispatchTime = 1704446000;
    s0->completionDate = 1704449000;
    s0->completionCode = 0;
    s0->dispatchPart.make().usageTotal.stepUserTime = 1600000;
    s0->dispatchPart.make().usageTotal.stepSystemTime = 2500000;
    s0->dispatchPart.make().usageTotal.stepMaxRss = 2048;
    s0->dispatchPart.make().usageTotal.starterUserTime = 20000;
    s0->dispatchPart.make().usageTotal.starterSystemTime = 30000;
    s0->dispatchPart.make().usageTotal.starterMaxRss = 1024;
    s0->stepVars().processLimit(1).hard = 3600;
    s0->stepVars().processLimit(1).soft = 1800;
  }
  Step* s1 = step(j1, 1, "s1", Step::JOB_SERIAL, Step::IDLE);
  {
    auto* n = new Node;
    task(n, 0, Task::PARALLEL, "/bin/sleep", "60", 1);
    s1->addNode(n);
    s1->stepVars().startDate = 4102444800;  // 2100-01-01 00:00 UTC
  }
  Step* s2 = step(j1, 2, "s2", Step::JOB_SERIAL, Step::IDLE);
  {
    auto* n = new Node;
    n->requirements = "(Arch == \"x86_64\")";
    task(n, 0, Task::PARALLEL, "/bin/sleep", "60", 1);
    s2->addNode(n);
    s2->dependency = "(s1 == 0)";
    s2->dependencyCount = 1;
  }
  jobs.push_back(j1);

  // 2: parallel steps. p0 completed on exec1 and exec2 (a master task and two tasks, a
  // user-space window on each machine, fan-out 2); p1 waits with the same request.
  Job* j2 = job(host, 2, Job::PARALLEL,
                "# @ job_type = parallel\n# @ node = 2\n# @ network.MPI = sn_single,shared,US\n"
                "# @ queue\n# @ queue\n");
  for (int k = 0; k < 2; ++k) {
    Step* p = step(j2, k, k == 0 ? "p0" : "p1", Step::JOB_PARALLEL,
                   k == 0 ? Step::COMPLETED : Step::IDLE);
    auto* n = new Node;
    n->minInstances = n->maxInstances = 2;
    n->requirements = "(Arch == \"x86_64\")";
    Task* master = task(n, 0, Task::MASTER, "/usr/bin/mpirun", "-np 2 /bin/hostname", 1);
    Task* ranks = task(n, 1, Task::PARALLEL, "/bin/hostname", "", 1);
    p->addAdapterReq(new AdapterReq("sn_single", "MPI", AdapterReq::SUBSYSTEM_US,
                                    AdapterReq::SHARED, 1, 0));
    p->addNode(n);
    if (k == 0) {
      useMachine(n, exec1, 0, 3);
      useMachine(n, exec2, 1, 4);
      instance(master, 0, "exec1.example.org", "CPUs(0) MCMs(0)");
      instance(ranks, 1, "exec1.example.org", "CPUs(0) MCMs(0)");
      instance(ranks, 2, "exec2.example.org", "CPUs(1) MCMs(0)");
      machineStates(p, Status::COMPLETED);
      p->hicFanout = 2;
      p->dispatchTime = 1704447000;
      p->completionDate = 1704448000;
      p->completionCode = 0;
      p->dispatchPart.make().usageTotal.stepUserTime = 500000;
      p->dispatchPart.make().usageTotal.stepSystemTime = 250000;
    }
  }
  jobs.push_back(j2);

  // 3: a step held by the system.
  Job* j3 = job(host, 3, Job::SERIAL, "# @ executable = /bin/true\n# @ queue\n");
  Step* h0 = step(j3, 0, "h0", Step::JOB_SERIAL, Step::HOLD);
  {
    auto* n = new Node;
    task(n, 0, Task::PARALLEL, "/bin/true", "", 1);
    h0->addNode(n);
    h0->flags |= Step::SYSTEM_HOLD;
    h0->stepVars().userPriority = 70;
  }
  jobs.push_back(j3);
  exec1->Context::rel_ref("fixture");
  exec2->Context::rel_ref("fixture");
  return jobs;
}

class ZqqListings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    register_shared_records();
    ZqMachine::register_model_kinds();
    spool = cluster.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    {
      JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
      for (Job* j : fixture(host)) {
        ASSERT_EQ(q.store(*j, j->jobQueueKey), 0) << j->name.data();
        ASSERT_EQ(q.setCluster(j->jobQueueKey), 0);
        j->rel_ref("fixture");
      }
    }
    const std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = user\ndefault: type = group\ndefault: type = class\n"
        "batch: type = class\nNo_Group: type = group\n"
        "exec1.example.org: type = machine\nexec2.example.org: type = machine\n");
    negotiatorPort = freePort();
    scheddPort = freePort();
    settings = "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
               "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
               "\nADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " +
               std::to_string(negotiatorPort) + "\nNEGOTIATOR_COLLECTOR_PORT = " +
               std::to_string(freePort()) +
               "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_INTERVAL = 0\nSPOOL = " + spool +
               "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
               "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
               "\nSCHEDD_DEBUG = D_SCHEDD\nZORQ_USERID = " + me() + "\nSCHEDD_INTERVAL = 3600\n";
    if (geteuid() == 0) {
      // Two users of this machine: an administrator and somebody else.
      for (const char* role : {"a", "o"}) {
        const std::string name = "zqx" + std::to_string(getpid() % 100000) + role;
        userDb("userdel", name);
        if (userDb("useradd -M -N -s /bin/false", name) == 0) users.push_back(name);
      }
      if (users.size() == 2) settings += "ZORQ_ADMIN = " + users[0] + "\n";
    }
    config = cluster.writeFile("Zorq_config", settings);
    ASSERT_TRUE(startListening(negotiator, cluster, "cm/Zorq_negotiator", config, "negotiator.out",
                               negotiatorPort));
    ASSERT_TRUE(startListening(schedd, cluster, "schedd/Zorq_schedd", config, "schedd.out", scheddPort));
    // Both daemons agree on every state before anything is listed.
    const std::string states =
        "zqfix.example.org.1.0!C\nzqfix.example.org.1.1!D\nzqfix.example.org.1.2!NQ\n"
        "zqfix.example.org.2.0!C\nzqfix.example.org.2.1!I\nzqfix.example.org.3.0!S\n";
    ASSERT_TRUE(within(30, [&] { return zqq({"-r", "%id", "%st"}).out == states; }))
        << zqq({"-r", "%id", "%st"}).out;
  }
  void TearDown() override {
    for (const std::string& u : users) userDb("userdel", u);
    for (auto* d : {schedd.get(), negotiator.get()}) {
      if (d == nullptr) continue;
      d->signal(SIGTERM);
      d->waitExit(30);
    }
    if (!HasFailure()) return;
    if (negotiator) fprintf(stderr, "negotiator output:\n%s", negotiator->output().c_str());
    if (schedd) fprintf(stderr, "schedd output:\n%s", schedd->output().c_str());
  }
  ToolRun zqq(std::vector<std::string> args) {
    static int runs = 0;
    ToolRun r = runWithConfig("commands/zqq", config, std::move(args),
                              cluster.dir() + "/zqq" + std::to_string(++runs) + ".out");
    // The machine's own name is the one text of the listings that differs between machines.
    r.out = std::regex_replace(r.out, std::regex("(Schedd Host: )" + host + "\n"), "$1@HOST@\n");
    return r;
  }

  // zqq run by user (through runuser), its output normalized as zqq's; status -1 when it
  // could not run.
  ToolRun zqqAs(const std::string& user, const std::vector<std::string>& args) {
    // The users reach the private munged through directories they may only traverse.
    chmod(cluster.dir().c_str(), 0711);
    chmod((cluster.dir() + "/munge").c_str(), 0711);
    std::string cmd = "runuser -u " + user + " -- env TZ=UTC ZORQ_CONFIG=" + config + " " +
                      getenv("ZQ_TEST_BINARY_DIR") + "/commands/zqq";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  TestCluster cluster;
  std::vector<std::string> users;  // an administrator, then another user (root only)
  std::string settings, config, host, spool;
  int negotiatorPort = 0, scheddPort = 0;
  std::unique_ptr<DaemonProcess> negotiator, schedd;
};

// The lines of text that begin with prefix.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> got;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) got.push_back(line);
  return got;
}

const char* const kJob1 = "zqfix.example.org.1";
const char* const kJob2 = "zqfix.example.org.2";
const char* const kJob3 = "zqfix.example.org.3";

TEST_F(ZqqListings, EveryReportOfTheFixtureIsByteExact) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  };
  const std::vector<Case> cases = {
      // The long listing as the central manager has the steps, and as their job queue daemon
      // has them (with its usage details and the host trees of the parallel steps).
      {{"-l"}, "zqq_long.txt"},
      {{"-x", "-l"}, "zqq_long_x.txt"},
      {{"-x", "-d"}, "zqq_jcf.txt"},
      {{"-x"}, "zqq_x.txt"},
      {{"-f", "%id", "%jn", "%sn", "%o", "%st", "%dq", "%dd", "%dc", "%cc", "%p", "%jt", "%nh",
        "%h", "%c", "%gl", "%a", "%is", "%fj"},
       "zqq_format.txt"},
      {{"-W", "-f", "%id", "%jn", "%o", "%h", "%c", "%st"}, "zqq_format_wide.txt"},
      {{"-r", "%jn", "%sn", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%dh", "%cc", "%p", "%is",
        "%jt", "%nh", "%nw", "%c", "%gl", "%gu", "%a", "%h", "%R", "%X", "%Xs", "%Xk", "%Xu",
        "%Xf", "%fj", "%GX", "%PT", "%GP", "%GN"},
       "zqq_raw.txt"},
      {{"-s", kJob1, kJob2, kJob3}, "zqq_analysis.txt"},
      {{"-s", "-l", kJob2}, "zqq_analysis_long.txt"},
      {{"-p", kJob1, "zqfix.example.org.2.0"}, "zqq_preempt_none.txt"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ToolRun r = zqq(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    expectGolden(c.golden, r.out);
  }
}

// The rows of a -x listing: the step ids in the order printed.
std::vector<std::string> ids(const std::string& out) {
  std::vector<std::string> got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("zqfix.", 0) == 0) got.push_back(line.substr(0, line.find(' ')));
  return got;
}

// With ids the central manager names the daemon that holds each job (147); a daemon that
// cannot be asked fails the run, and the daemons that answer are still listed under one
// summary line.
TEST_F(ZqqListings, EachJobQueueDaemonIsAskedForItsJobsAndOneThatIsDownFailsTheRun) {
  ToolRun some = zqq({"-x", "zqfix.example.org.2.1", kJob3, "zqfix.example.org.9"});
  EXPECT_EQ(some.status, 0) << some.out;
  EXPECT_EQ(ids(some.out), (std::vector<std::string>{"zqfix.3.0", "zqfix.2.1"}))
      << some.out;
  EXPECT_NE(some.out.find("\n\n2 job step(s) in query, 1 waiting, 0 pending, 0 running, 1 held, "
                          "0 preempted\n"),
            std::string::npos)
      << some.out;

  ToolRun down = zqq({"-x", "-h", host, "127.0.0.2"});
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_EQ(ids(down.out).size(), 6u) << down.out;
  const std::string failed =
      "zqq: 2512-301 An error occurred while receiving data from the Zorq_schedd daemon on host "
      "127.0.0.2.\n\n4 job step(s) in query, 3 waiting, 0 pending, 0 running, 1 held, 0 "
      "preempted\n";
  ASSERT_GE(down.out.size(), failed.size()) << down.out;
  EXPECT_EQ(down.out.substr(down.out.size() - failed.size()), failed) << down.out;

  // No id known to the central manager: no daemon is asked.
  ToolRun none = zqq({"-x", "zqfix.example.org.9"});
  EXPECT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(none.out, "zqq: There is currently no job status to report.\n");
}

// The environment and the job command file may hold secrets: the job queue daemon gives
// them to the job's owner and to administrators only; anybody else gets the job without them.
TEST_F(ZqqListings, OnlyTheOwnerAndAdministratorsSeeEnvironmentsAndCommandFiles) {
  if (users.size() != 2) GTEST_SKIP() << "needs root to run zqq as other users";
  // The five steps of the two jobs, each with its environment line.
  const std::vector<std::string> shown(5, "                Env: HOME=/tmp;TOKEN=s3cret");
  const std::vector<std::string> hidden(5, "                Env: ");
  struct Case {
    const char* who;
    std::string user;
    bool sees;
  };
  for (const Case& c : {Case{"owner", "", true}, Case{"administrator", users[0], true},
                        Case{"other", users[1], false}}) {
    SCOPED_TRACE(c.who);
    ToolRun l = c.user.empty() ? zqq({"-x", "-l", kJob1, kJob2}) : zqqAs(c.user, {"-x", "-l", kJob1, kJob2});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_EQ(linesOf(l.out, "                Env:"), c.sees ? shown : hidden) << l.out;
    // The rest of the listing is the same for everybody.
    EXPECT_NE(l.out.find("     Step User Time: 00:00:01.600000\n"), std::string::npos) << l.out;
    ToolRun d = c.user.empty() ? zqq({"-x", "-d", kJob1}) : zqqAs(c.user, {"-x", "-d", kJob1});
    EXPECT_EQ(d.status, 0) << d.out;
    if (c.sees)
      EXPECT_EQ(d.out.rfind("================== Job zqfix.example.org.1 ==================\n"
                            "# @ job_name = serial\n", 0),
                0u)
          << d.out;
    else
      EXPECT_EQ(d.out, "zqq: There is currently no job status to report.\n");
  }
}

}  // namespace
