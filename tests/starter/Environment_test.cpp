// The thread variables of the job environment: the thread count a step asks for and the
// CPUs each of its task instances is bound to.
#include "starter/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/model/JobStep.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/store/StatusFile.h"

namespace {

TaskInstance* instance(const char* cpus) {
  auto* i = new TaskInstance;
  i->cpuUsage = cpus;
  return i;
}

// A step of the mode given whose node holds a master task with one instance bound to
// master_cpus and, for each entry of tasks, a task with instances bound to those CPUs.
Step* makeStep(int mode, int threads, const char* master_cpus,
               const std::vector<std::vector<const char*>>& tasks, const char* env) {
  Step* step = new JobStep;
  step->get_ref("test");
  step->stepId = "h.1.0";
  step->jobType = mode;
  step->parallelThreads = threads;
  step->stepVars().environment = env;
  auto* node = new Node;
  auto* master = new Task;
  master->type = Task::MASTER;
  master->addInstance(instance(master_cpus));
  node->addTask(master);
  for (const auto& cpus : tasks) {
    auto* t = new Task;
    t->type = Task::PARALLEL;
    for (const char* c : cpus) t->addInstance(instance(c));
    node->addTask(t);
  }
  step->addNode(node);
  return step;
}

// The thread entries of the prolog list, in order.
std::vector<std::string> threadEntries(const Environment& e) {
  std::vector<std::string> out;
  for (const std::string& t : e.prologView())
    for (const char* name : {"OMP_NUM_THREADS=", "KXSMPOPTS=", "SMPOPTSTASK", "SMPOPTSCOUNT="})
      if (t.rfind(name, 0) == 0) out.push_back(t);
  return out;
}

TEST(ThreadBinding, CpusAreChosenByStrideThenTheOnesBetween) {
  const struct {
    std::vector<int> ids;
    int threads;
    const char* chosen;
  } cases[] = {
      {{10, 11, 12, 13, 14, 15, 16, 17}, 4, "10,12,14,16"},
      {{10, 11, 12, 13, 14, 15}, 4, "10,12,14,11"},
      {{10, 11}, 4, "10,11"},
      {{3, 9, 5}, 1, "3"},
      {{1, 2, 3, 4, 5, 6, 7}, 3, "1,4,7"},
      {{}, 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Environment::cpuChoice(c.ids, c.threads), c.chosen);
}

TEST(ThreadBinding, CpuListsReadFromTheTaskInstance) {
  const struct {
    const char* text;
    std::vector<int> ids;
  } cases[] = {
      {"CPUs(10-12,15) MCMs(0)", {10, 11, 12, 15}},
      {"4,2,7", {4, 2, 7}},
      {"", {}},
      {"CPUs() MCMs(1)", {}},
      {"CPUs(3-1)", {}},
      {"CPUs(1-99999999999)", {}},
      {"CPUs(2,x)", {}},
      {"CPUs(2", {}},
  };
  for (const auto& c : cases) {
    TaskInstance i;
    i.cpuUsage = c.text;
    EXPECT_EQ(i.getProcIds(), c.ids) << c.text;
  }
}

TEST(ThreadBinding, SerialStepsGetTheThreadCountAndTheMasterTasksCpus) {
  const struct {
    const char* what;
    int threads;
    const char* cpus;
    const char* env;
    std::vector<std::string> entries;
    std::vector<std::string> stepEnv;
  } cases[] = {
      {"bound", 4, "CPUs(10-15)", "",
       {"OMP_NUM_THREADS=4", "KXSMPOPTS=parthds=4:procs=10,12,14,11"}, {}},
      {"the user's own options and count", 4, "CPUs(10-15)",
       "KXSMPOPTS=first;OMP_NUM_THREADS=8;KXSMPOPTS=abc",
       {"OMP_NUM_THREADS=4", "KXSMPOPTS=abc:parthds=4:procs=10,12,14,11"},
       {"KXSMPOPTS=first", "OMP_NUM_THREADS=4", "KXSMPOPTS=abc:parthds=4:procs=10,12,14,11"}},
      {"no CPUs", 2, "", "", {"OMP_NUM_THREADS=2"}, {}},
      {"no threads", 0, "CPUs(10-15)", "OMP_NUM_THREADS=8", {}, {"OMP_NUM_THREADS=8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Step* step = makeStep(Step::JOB_SERIAL, c.threads, c.cpus, {{"CPUs(0-1)"}}, c.env);
    Environment e;
    e.initEnv(step);
    string error;
    EXPECT_EQ(e.initPrologEnv(step, nullptr, "SERIAL", error), 0);
    EXPECT_EQ(threadEntries(e), c.entries);
    EXPECT_EQ(e.stepEnvironment(), c.stepEnv);
    step->rel_ref("test");
  }
}

TEST(ThreadBinding, OtherStepsNumberEveryInstanceOfTheirTasks) {
  // Two tasks beside the master task, of two instances each; the first has no CPUs: it keeps
  // its number but gets no entry.
  Step* step = makeStep(Step::JOB_PARALLEL, 2, "CPUs(0-3)",
                        {{"", "CPUs(4-7)"}, {"CPUs(8,9)", "CPUs(12)"}}, "");
  Environment e;
  string error;
  e.initEnv(step);
  e.initPrologEnv(step, nullptr, "PARALLEL", error);
  const std::vector<std::string> want = {
      "OMP_NUM_THREADS=2", "SMPOPTSTASK2=parthds=2:procs=4,6", "SMPOPTSTASK3=parthds=2:procs=8,9",
      "SMPOPTSTASK4=parthds=2:procs=12", "SMPOPTSCOUNT=4"};
  EXPECT_EQ(threadEntries(e), want);
  step->rel_ref("test");
}

// A Grallix step's script learns where the control system placed it, right after the
// starter's own variables; a serial step gets none of these.
TEST(GrallixVariables, AGrallixStepSeesItsPartitionAfterTheStartersVariables) {
  for (const int mode : {Step::JOB_GRALLIX, Step::JOB_SERIAL}) {
    SCOPED_TRACE(mode);
    Step* step = makeStep(mode, 2, "", {}, "");
    StepGrallix& gx = step->grallix.make();
    gx.gxPartitionId = "ZQ26123106450101";
    gx.gxSize = 1024;
    gx.gxShape = "2x1x1";
    gx.gxConnection = 3;
    gx.gxBPs.insert("R000");
    gx.gxBPs.insert("R100");
    gx.gxIONodes.insert("R000-I0");
    gx.gxIONodes.insert("R100-I1");
    step->stepVars().grallix.make().gxPartitionType = StepVarsGrallix::HTC_VN;
    for (const char* name : {"ZORQ_GX_PARTITION", "ZORQ_GX_SIZE", "ZORQ_GX_PARTITION_TYPE"}) unsetenv(name);
    Environment e;
    string error;
    e.initEnv(step);
    ASSERT_EQ(e.initPrologEnv(step, nullptr, "SERIAL", error), 0);
    const std::vector<std::string>& all = e.prologView();
    auto pid = std::find_if(all.begin(), all.end(), [](const std::string& t) { return t.rfind("ZORQ_PID=", 0) == 0; });
    ASSERT_NE(pid, all.end());
    std::vector<std::string> after(pid + 1, all.end());
    std::vector<std::string> want = {"ZORQ_GX_PARTITION=ZQ26123106450101",
                                     "ZORQ_GX_SIZE=1024",
                                     "ZORQ_GX_SHAPE=2x1x1",
                                     "ZORQ_GX_CONNECTION=PREFER_TORUS",
                                     "ZORQ_GX_BPS=R000,R100",
                                     "ZORQ_GX_IONODES=R000-I0,R100-I1",
                                     "ZORQ_GX_PARTITION_TYPE=HTC_VN",
                                     "OMP_NUM_THREADS=2",
                                     "SMPOPTSCOUNT=0"};
    if (mode == Step::JOB_SERIAL) want = {"OMP_NUM_THREADS=2"};
    EXPECT_EQ(after, want);
    // The starter's own process carries the partition, its size and its type.
    const bool gxStep = mode == Step::JOB_GRALLIX;
    EXPECT_EQ(getenv("ZORQ_GX_PARTITION") ? std::string(getenv("ZORQ_GX_PARTITION")) : "",
              gxStep ? "ZQ26123106450101" : "");
    EXPECT_EQ(getenv("ZORQ_GX_SIZE") ? std::string(getenv("ZORQ_GX_SIZE")) : "", gxStep ? "1024" : "");
    EXPECT_EQ(getenv("ZORQ_GX_PARTITION_TYPE") ? std::string(getenv("ZORQ_GX_PARTITION_TYPE")) : "",
              gxStep ? "HTC_VN" : "");
    step->rel_ref("test");
  }
}

}  // namespace

namespace {

// After a starter restart the epilogs get the user list and the prolog list the lost starter
// kept in its status file, in that order; a list that was never kept is empty, and a status
// file that is not there restores nothing.
TEST(EnvironmentRestore, TheKeptListsComeBackForTheEpilogs) {
  char tmpl[] = "/tmp/zq_envrestore_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const struct {
    std::vector<std::string> user, prolog;
    int rc;
  } cases[] = {
      {{"MINE=1", "VESK_INSERT=x "}, {"ZORQ_STEP_ID=h.1.0", "ZORQ_JOB_STEP_EXIT_CODE=0"}, 0},
      {{}, {"ZORQ_STEP_ID=h.1.0"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const string id = ("h.1." + std::to_string(n++)).c_str();
    {
      StatusFile kept(string(tmpl), id);
      for (const std::string& u : c.user) {
        string t(u.c_str());
        ASSERT_EQ(kept.save(Environment::ITEM_USER_VARS, &t), 0);
      }
      for (const std::string& p : c.prolog) {
        string t(p.c_str());
        ASSERT_EQ(kept.save(Environment::ITEM_PROLOG_VARS, &t), 0);
      }
    }
    StatusFile file(string(tmpl), id);
    Environment e;
    EXPECT_EQ(e.restore(&file), c.rc);
    std::vector<std::string> expected = c.user;
    expected.insert(expected.end(), c.prolog.begin(), c.prolog.end());
    EXPECT_EQ(e.epilogView(), expected);
    file.remove();
  }
  StatusFile none(string(tmpl), "h.1.9");
  Environment e;
  EXPECT_EQ(e.restore(&none), 1);
  EXPECT_TRUE(e.epilogView().empty());
  rmdir(tmpl);
}

// The product's variables of a step under the checkpoint product, each only where the job has
// none of its own: the physical network of the machine's primary adapter, and the product's
// log variables only while checkpoint tracing is on (the per-node servers' log and the DEBUG
// priorities with full tracing).
TEST(ProductVariables, ThePhysicalNetworkAndTheLogVariablesAreAddedOnlyWhereAbsent) {
  ZqMachine machine;
  auto* eth = new ZqAdapter;
  eth->adapter_name = "eth0";
  eth->interface_address = "10.4.5.6";
  eth->netmask = "255.255.252.0";
  machine.addAdapter(eth);
  ZqMachine bare;
  const std::string d = "/var/log/zq";
  const struct {
    const char* what;
    ZqMachine* machine;
    uint64_t flags;
    std::vector<std::string> own;  // the job's own entries
    std::vector<std::string> expected;
  } cases[] = {
      {"no tracing", &machine, D_ALWAYS, {}, {"VESK_PHYSNET=10.4.4.0"}},
      {"checkpoint tracing", &machine, D_ALWAYS | D_CKPT, {},
       {"VESK_PHYSNET=10.4.4.0", "ZQ_VESK_LOG=" + d + "/zq_vesk_log.77", "VESK_LOG_FILE=" + d + "/vesk-@jobid@.log",
        "VESK_YORL_LOG=" + d + "/yorl-@jobid@-@node@-@pid@.log", "VESK_LOG_PRIORITY=INFO", "YORL_LOG_PRIORITY=INFO"}},
      {"full tracing", &bare, D_ALWAYS | D_CKPT | D_FULLDEBUG, {},
       {"ZQ_VESK_LOG=" + d + "/zq_vesk_log.77", "VESK_LOG_FILE=" + d + "/vesk-@jobid@.log",
        "VESK_YORL_LOG=" + d + "/yorl-@jobid@-@node@-@pid@.log",
        "VESK_VESKS_LOG=" + d + "/vesks-@jobid@-@node@-@pid@.log", "VESK_LOG_PRIORITY=DEBUG",
        "YORL_LOG_PRIORITY=DEBUG"}},
      {"the job's own", &machine, D_ALWAYS | D_CKPT, {"VESK_PHYSNET=mine", "VESK_LOG_PRIORITY=WARN", "ZQ_VESK_LOG=/x"},
       {"VESK_PHYSNET=mine", "VESK_LOG_PRIORITY=WARN", "ZQ_VESK_LOG=/x", "VESK_LOG_FILE=" + d + "/vesk-@jobid@.log",
        "VESK_YORL_LOG=" + d + "/yorl-@jobid@-@node@-@pid@.log", "YORL_LOG_PRIORITY=INFO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    Printer::setDefPrinter(new Printer(new LineSink(&lines), c.flags));
    Environment e;
    for (const std::string& own : c.own) e.addUserVar(own);
    e.setVeskPhysnet(c.machine);
    e.setVeskDebug(d, 77);
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(e.epilogView(), c.expected);
  }
}

}  // namespace
