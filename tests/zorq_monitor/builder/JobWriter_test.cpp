// The job command file writer: golden files of what it writes, each read back by the job
// command file parser; the temporary files of submitting and viewing; a full file system.
#include "zorq_monitor/builder/JobWriter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "tests/zorq_monitor/builder/ParsedJob.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

// Unopened files read as empty text, so a missing golden file shows up in expectGolden as a
// difference and not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number of entries of a directory (-1 when it cannot be read).
int entriesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

// A scratch directory of the test's own, removed with what it holds.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = getenv("TMPDIR");
    // mkdtemp writes the chosen name over the six X's, so it is given the string's own writable
    // buffer. An empty TMPDIR counts the same as one that is not set.
    std::string t = std::string(base && *base ? base : "/tmp") + "/zqb_test.XXXXXX";
    dir = mkdtemp(t.data());
  }
  ~Scratch() {
    // rm cannot remove a directory that is still a mount point, so a file system left mounted here
    // is detached first. Where nothing is mounted the call fails and changes nothing.
    umount2(dir.c_str(), MNT_DETACH);
    std::string cmd = "rm -rf '" + dir + "'";
    // The result is looked at and then left alone: a removal that fails does not fail the test.
    if (system(cmd.c_str()) != 0) {
    }
  }
};

// The golden file's text; ZQB_UPDATE_GOLDEN=1 writes it anew instead (on purpose only).
void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ZQB_GOLDEN_DIR) + "/" + name;
  // The variable's presence decides, not its value. The function then returns before the
  // comparison, so such a run says nothing about whether the writer's text matched.
  if (getenv("ZQB_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, readFile(path)) << "golden file " << path;
}

// Shared setup for the writer's tests: a builder whose dialogs and messages ui records, and a
// writer over it that works in a scratch directory. Members are destroyed in reverse order, so the
// writer goes before the builder it refers to, and the builder before ui.
class WriterTest : public ::testing::Test {
 protected:
  RecordingUi ui;
  BuilderEnv env;
  std::unique_ptr<Builder> b;
  std::unique_ptr<JobWriter> w;
  Scratch scratch;
  // Must be the first call in a test, because b and w are null until then. The scheduler type is
  // put into env before the builder is made from it.
  void make(const char* scheduler = "ZQ_DEFAULT") {
    env.scheduler_type = scheduler;
    env.change_directory = [](const char*) { return 0; };
    b = std::make_unique<Builder>(&ui, env);
    w = std::make_unique<JobWriter>(*b);
    // Temporary files go below the scratch directory, so the tests can look for leftovers there
    // and the destructor of Scratch removes them.
    w->temp_base = scratch.dir;
    // A fixed host and time make the two values that a save records in the first step known in
    // advance.
    w->host_name = [] { return std::string("builder.example"); };
    w->now = [] { return 1700000000LL; };
  }
  // What the writer puts into a file (through cmdSaveJob, not jobText alone).
  std::string saved() {
    const std::string path = scratch.dir + "/saved.cmd";
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a string. The 1 asks for a quiet save, which gives no message about the file.
    EXPECT_TRUE(w->cmdSaveJob(path.c_str(), 1));
    return readFile(path);
  }
  void serialStep(const char* exe) {
    b->cmdSetJobType(0);
    b->cmdSetExecutable(exe);
    b->cmdSetNotification(1);
  }
};

TEST_F(WriterTest, OneSerialStepLineForLine) {
  make();
  serialStep("/bin/date");
  const std::string text = saved();
  // The match is byte for byte: the blank after "coschedule = no" and the two empty lines after
  // the queue statement belong to the format. A change to either also breaks the golden files.
  EXPECT_EQ(text,
            "#!/bin/ksh\n"
            "# @ job_type = serial\n"
            "# @ executable = /bin/date\n"
            "# @ notification = complete\n"
            "# @ checkpoint = no\n"
            "# @ coschedule = no \n"
            "# @ queue\n"
            "\n"
            "\n");
  expectGolden("serial_one_step.cmd", text);
  EXPECT_EQ(ui.messages.size(), 0u) << ui.all();  // quiet: no "was written"
  // What the save changed in the record.
  EXPECT_EQ(b->First_Proc->submit_host, "builder.example");
  EXPECT_EQ(b->First_Proc->q_date, 1700000000LL);
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  StepVars& v = p.step(0)->stepVars();
  EXPECT_STREQ(v.executable.data(), "/bin/date");
  EXPECT_EQ(v.notification, StepVars::NOTIFY_COMPLETE);
  EXPECT_EQ(v.checkpoint, StepVars::CKPT_NO);
  EXPECT_EQ(v.flags & StepVars::COSCHEDULED, 0);
}

TEST_F(WriterTest, TwoStepsWithJobWideLinesOnce) {
  make();
  b->cmdSetJobName("pair");
  serialStep("/bin/first");
  b->cmdSetStepName("one");
  b->cmdSetPriority("70");
  b->cmdSetClass("long");
  b->cmdSetCoschedule(1);
  // From here on the setters work on the new step, which is the current one, while First_Proc
  // still points to the first.
  b->create_next_proc();
  b->cmdSetExecutable("/bin/second");
  b->cmdSetStepName("two");
  b->cmdSetDependency("(one == 0)");
  b->cmdSetHold("user");
  b->cmdSetStartDate("12/31/2026");
  b->cmdSetStartTime("10:30");
  b->cmdSetImageSize("2048");
  b->cmdSetCopyEnv("master");
  b->cmdSetBulkXfer("yes");
  b->cmdSetSMT("as_is");
  b->cmdSetLargePage(2);
  b->cmdSetRset("RSET_MCM_AFFINITY");
  // One option from each of three groups. They are written as one value in group order, and the
  // parser's text further down shows their names: 1 is mcm_mem_pref, 3 is mcm_sni_req and 7 is
  // mcm_accumulate.
  b->cmdSetMcm(1);
  b->cmdSetMcm(3);
  b->cmdSetMcm(7);
  b->cmdSetScript({"echo done"});
  // Replaces whatever the first step's script held with one line that carries its own line end,
  // the form in which the reader stores script lines.
  b->First_Proc->script = {"echo done\n"};
  const std::string text = saved();
  expectGolden("two_steps.cmd", text);
  // The first and the last place are the same when the word occurs once. Both would also be npos
  // if it were missing, which the job name checked after the parse rules out.
  EXPECT_EQ(text.find("job_name"), text.rfind("job_name"));
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  ASSERT_EQ(p.job->stepCount(), 2);
  Step* one = p.step(0);
  Step* two = p.step(1);
  EXPECT_STREQ(one->stepVars().jobName.data(), "pair");
  EXPECT_STREQ(one->name.data(), "one");
  EXPECT_EQ(one->stepVars().userPriority, 70);
  EXPECT_STREQ(one->stepVars().className.data(), "long");
  EXPECT_NE(one->stepVars().flags & StepVars::COSCHEDULED, 0);
  EXPECT_NE(two->stepVars().flags & StepVars::COSCHEDULED, 0);  // inherited
  EXPECT_STREQ(two->stepVars().executable.data(), "/bin/second");
  EXPECT_STREQ(two->dependency.data(), "(one == 0)");
  EXPECT_NE(two->flags & Step::USER_HOLD, 0);
  struct tm t {};
  const time_t when = static_cast<time_t>(two->stepVars().startDate);
  // The date was typed without a zone, so it has to be read back in local time. In struct tm years
  // count from 1900 and months from 0, so 11 is December.
  localtime_r(&when, &t);
  EXPECT_EQ(t.tm_year + 1900, 2026);
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_mday, 31);
  EXPECT_EQ(t.tm_hour, 10);
  EXPECT_EQ(t.tm_min, 30);
  EXPECT_EQ(two->stepVars().imageSize, 2048);
  EXPECT_EQ(two->stepVars().envCopy, 2);
  EXPECT_EQ(two->stepVars().bulkxfer, 1);
  EXPECT_EQ(two->stepVars().smt, 0);
  EXPECT_EQ(two->stepVars().largePage, 2);
  EXPECT_STREQ(two->stepVars().rare.view().rset.data(), "RSET_MCM_AFFINITY");
  EXPECT_STREQ(two->stepVars().rare.view().mcmAffinity.data(), "mcm_mem_pref mcm_sni_req mcm_accumulate");
  // The date belongs to the second step, and the first one, written before it, must not pick it
  // up.
  EXPECT_EQ(one->stepVars().startDate, 0);
}

TEST_F(WriterTest, NodeLineTable) {
  make();
  // Minimum and maximum for each of four steps, with -1 for a bound that is not given. The last
  // pair gives neither, so that step writes no node line.
  const int table[][2] = {{-1, 4}, {2, -1}, {2, 4}, {-1, -1}};
  for (size_t i = 0; i < std::size(table); ++i) {
    // The builder already has a first step, so a new one is made from the second round on. Making
    // one every time would leave an empty step in front.
    if (i) b->create_next_proc();
    b->cmdSetJobType(1);
    b->cmdSetExecutable("/bin/mpi");
    // The fields are set directly and not through cmdSetMinNode and cmdSetMaxNode, so that -1 can
    // be put there whatever a setter would do with it.
    b->BuilderProcs->node_min = table[i][0];
    b->BuilderProcs->node_max = table[i][1];
  }
  const std::string text = saved();
  expectGolden("node_lines.cmd", text);
  EXPECT_NE(text.find("# @ node = ,4\n"), std::string::npos);
  EXPECT_NE(text.find("# @ node = 2\n"), std::string::npos);
  EXPECT_NE(text.find("# @ node = 2,4\n"), std::string::npos);
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  // A step that writes no node line takes the one before it: keywords carry over in a file.
  const int read[][2] = {{1, 4}, {2, 2}, {2, 4}, {2, 4}};
  for (int i = 0; i < 4; ++i) {
    // A null link makes getFirstNode start at the head of the list, so it is declared anew for
    // each step.
    UiLink<Node>* link = nullptr;
    Node* n = p.step(i)->getFirstNode(link);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->minInstances, read[i][0]) << i;
    EXPECT_EQ(n->maxInstances, read[i][1]) << i;
  }
}

// One step per node model, with an MPI network, under each scheduler type.
void parallelJob(Builder& b) {
  // The model and the blocking kind are all that differ between the steps. Model n is step n, and
  // the parser counts from 0, so step(2) has model 3, the one for blocking, and step(3) has model
  // 4, the one for the task geometry.
  for (int model = 1; model <= 4; ++model) {
    if (model > 1) b.create_next_proc();
    b.cmdSetJobType(1);
    b.cmdSetExecutable("/bin/mpi");
    b.cmdSetNodeModel(model);
    b.cmdSetMinNode("2");
    b.cmdSetMaxNode("3");
    b.cmdSetTasksPerNode("4");
    b.cmdSetTotalTasks("8");
    // Kind 2 is blocking by an integer, the one that makes use of the number set on the next line.
    // Only the step with model 3 gets it.
    b.cmdSetBlocking(model == 3 ? 2 : 1);
    b.cmdSetBlockingInteger("2");
    b.cmdSetTaskGeometry("{(0,1) (2,3)}");
    b.cmdSetNet("MPI");
    b.cmdSetMPINetType("sn_all");
    b.cmdSetNetUsage1(1);
  }
}

struct SchedulerCase {
  const char* type;
  const char* golden;
};

// WriterTest is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ParallelUnder : public WriterTest, public ::testing::WithParamInterface<SchedulerCase> {};

TEST_P(ParallelUnder, Scheduler) {
  make(GetParam().type);
  parallelJob(*b);
  const std::string text = saved();
  expectGolden(GetParam().golden, text);
  const std::string type = GetParam().type;
  const bool nonDefault = type != "ZQ_DEFAULT";
  // GANG takes the same keywords as BACKFILL here, while API gets the task counts and the network
  // but neither blocking nor a task geometry.
  const bool backfill = type == "BACKFILL" || type == "GANG";
  // Comparing presence with a bool checks both directions: the keyword must be there under the
  // schedulers that take it and must be missing under the others.
  EXPECT_EQ(text.find("tasks_per_node") != std::string::npos, nonDefault);
  EXPECT_EQ(text.find("total_tasks") != std::string::npos, nonDefault);
  EXPECT_EQ(text.find("network.MPI") != std::string::npos, nonDefault);
  EXPECT_EQ(text.find("# @ blocking = 2\n") != std::string::npos, backfill);
  EXPECT_EQ(text.find("# @ task_geometry = {(0,1) (2,3)}\n") != std::string::npos, backfill);
  Parsed p;
  parse(text, p);
  if (nonDefault) {
    // The parser takes no total task count; it says so by name.
    EXPECT_NE(p.rc, 0);
    EXPECT_NE(p.errors.find("total_tasks is not taken"), std::string::npos) << p.errors;
    std::string rest = text;
    // Takes the total_tasks lines out so that the rest can be parsed. The 20 is the length of
    // exactly this line with its line end, so it has to change together with the searched text.
    // The search begins again from the front after each removal, until nothing is found.
    for (size_t at; (at = rest.find("# @ total_tasks = 8\n")) != std::string::npos;) rest.erase(at, 20);
    Parsed q;
    parse(rest, q);
    ASSERT_EQ(q.rc, 0) << q.errors;
    Step* s = q.step(0);
    ASSERT_EQ(s->adapterReqCount(), 1);
    ContextList<AdapterReq>::cursor_t c = nullptr;
    AdapterReq* r = s->nextAdapterReq(c);
    EXPECT_STREQ(r->name.data(), "sn_all");
    EXPECT_STREQ(r->protocol.data(), "MPI");
    // Usage 1 is the not_shared setting, as in the lines that NetworkOptionForms expects.
    EXPECT_EQ(r->sharing, AdapterReq::NOT_SHARED);
    if (backfill) {
      EXPECT_EQ(q.step(2)->stepVars().blocking, 2);
      EXPECT_STREQ(q.step(3)->taskGeometry.data(), "{(0,1) (2,3)}");
    }
  } else {
    ASSERT_EQ(p.rc, 0) << p.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, ParallelUnder,
                         ::testing::Values(SchedulerCase{"ZQ_DEFAULT", "parallel_default.cmd"},
                                           SchedulerCase{"BACKFILL", "parallel_backfill.cmd"},
                                           SchedulerCase{"GANG", "parallel_gang.cmd"},
                                           SchedulerCase{"API", "parallel_api.cmd"}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(WriterTest, NetworkOptionForms) {
  make("BACKFILL");
  struct Form {
    int usage, mode, level;  // -1: not set
    const char* instances;
    const char* rcxt;
    int mpi_trux;
    const char* line;
  };
  // The fields of a network line go by position. A field left out in the middle keeps its comma,
  // and those missing at the end are cut: mode 0 without a usage gives "sn_all,,IP". In the first
  // row the instances are missing before rcxtblocks, which leaves two commas in a row.
  const Form forms[] = {
      {1, 1, 2, "", "4", 0, "# @ network.MPI = sn_all,not_shared,US,high,,rcxtblocks=4\n"},
      {0, 0, -1, "2", "", 0, "# @ network.MPI = sn_all,shared,IP,,instances=2\n"},
      {-1, 1, 0, "", "", 0, "# @ network.MPI = sn_all,,US,low\n"},
      {-1, 0, -1, "", "", 0, "# @ network.MPI = sn_all,,IP\n"},
      {0, -1, -1, "", "", 0, "# @ network.MPI = sn_all,shared\n"},
      {-1, -1, -1, "", "", 0, "# @ network.MPI = sn_all\n"},
      {1, 1, 1, "3", "", 1, "# @ network.MPI_TRUX = sn_all,not_shared,US,average,instances=3\n"},
  };
  std::string all;
  for (size_t i = 0; i < std::size(forms); ++i) {
    const Form& f = forms[i];
    if (i) b->create_next_proc();
    b->cmdSetJobType(1);
    b->cmdSetExecutable("/bin/mpi");
    b->cmdSetNet("MPI");
    b->cmdSetMPINetType("sn_all");
    // Where the table has -1 the setter is not called at all, so the step keeps its unset state
    // and the writer leaves the field out.
    if (f.usage >= 0) b->cmdSetNetUsage1(f.usage);
    if (f.mode >= 0) b->cmdSetNetMode1(f.mode);
    if (f.level >= 0) b->cmdSetNetSClass1(f.level);
    b->cmdSetMpiInstances(f.instances);
    b->cmdSetMpiRcxtBlocks(f.rcxt);
    // The flag adds no field of its own. It changes the name of the statement from network.MPI to
    // network.MPI_TRUX.
    b->cmdSetNetMPI_TRUX(f.mpi_trux);
  }
  // A TRUX statement of its own on the last step but one.
  b->create_next_proc();
  b->cmdSetExecutable("/bin/mpi");
  b->cmdSetNet("TRUX");
  b->cmdSetTRUXNetType("ethernet");
  // This setter and the next take one string in which the protocol stands before the value, unlike
  // the numbered MPI setters above.
  b->cmdSetNetMode("*TRUX_US");
  b->cmdSetNetUsage("*TRUX_not_shared");
  const std::string text = saved();
  expectGolden("network_forms.cmd", text);
  for (const Form& f : forms) EXPECT_NE(text.find(f.line), std::string::npos) << f.line;
  EXPECT_NE(text.find("# @ network.TRUX = ethernet,not_shared,US\n"), std::string::npos);
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  // What the parser makes of each line. A field that was left out gets a default: no usage means
  // shared, no mode means IP, no instances means 1 and no rcxtblocks means 0.
  const struct {
    const char* protocol;
    int subsystem, sharing, instances, rcxt;
  } read[] = {{"MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 1, 4},
              {"MPI", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 2, 0},
              {"MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0},
              {"MPI", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 1, 0},
              {"MPI", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 1, 0},
              {"MPI", AdapterReq::SUBSYSTEM_IP, AdapterReq::SHARED, 1, 0},
              {"MPI_TRUX", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 3, 0},
              {"TRUX", AdapterReq::SUBSYSTEM_US, AdapterReq::NOT_SHARED, 1, 0}};
  // Eight steps: seven from the table of forms and the TRUX step after them.
  for (int i = 0; i < 8; ++i) {
    Step* s = p.step(i);
    ASSERT_EQ(s->adapterReqCount(), 1) << i;
    ContextList<AdapterReq>::cursor_t c = nullptr;
    AdapterReq* r = s->nextAdapterReq(c);
    EXPECT_STREQ(r->protocol.data(), read[i].protocol) << i;
    EXPECT_EQ(r->subsystem, read[i].subsystem) << i;
    EXPECT_EQ(r->sharing, read[i].sharing) << i;
    EXPECT_EQ(r->instances, read[i].instances) << i;
    EXPECT_EQ(r->rcxtBlocks, read[i].rcxt) << i;
  }
}

// Each item becomes a term in parentheses, and the terms are joined by && in the order of the
// items, not of the setter calls. The expected texts include the double blanks that some terms
// bring with them, so the spacing is part of what is checked.
TEST_F(WriterTest, RequirementAndPreferenceExpressions) {
  make();
  serialStep("/bin/a");
  b->cmdSetReqMemory("512");
  b->create_next_proc();
  b->cmdSetExecutable("/bin/b");
  // Names are parted by blanks. Machines become one term with a set, {"node1" "node2"}, while each
  // architecture becomes a term of its own.
  b->cmdSetReqMachine("node1 node2");
  b->cmdSetReqArchitecture("x86_64 ppc64");
  b->cmdSetReqPool("7");
  b->cmdSetReqZQ_Version("3.5");
  b->cmdSetRequirement("Feature == \"gpu\"");
  // The same item is written with == in a preference but with >= in a requirement, as the two
  // expected texts below show.
  b->cmdSetPrfZQ_Version("3.5");
  b->cmdSetPrfMemory("1024");
  b->cmdSetPrfOpSys("Linux");
  b->cmdSetResources("ConsumableCpus(2) Licenses(1)");
  b->cmdSetNodeUsage("not_shared");
  b->cmdSetCpuLimit("10:00");
  b->cmdSetWallClockLimit("1:00:00,50:00");
  const std::string text = saved();
  expectGolden("expressions.cmd", text);
  EXPECT_NE(text.find("# @ requirements =  (Memory >= 512)\n"), std::string::npos);
  EXPECT_NE(text.find("(Arch == \"x86_64\") && (Arch == \"ppc64\") && (Machine == {\"node1\" "
                      "\"node2\"} ) && (Pool == 7) &&  (ZQ_Version >= \"3.5\") &&  (Feature == \"gpu\")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# @ preferences = (OpSys == \"Linux\") && (Memory >= 1024) &&  "
                      "(ZQ_Version == \"3.5\")\n"),
            std::string::npos)
      << text;
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  UiLink<Node>* link = nullptr;
  Node* n0 = p.step(0)->getFirstNode(link);
  // The parser drops the blank that the writer put before the first term.
  EXPECT_STREQ(n0->requirements.data(), "(Memory >= 512)");
  // The cursor still points into the first step's list and must be null again before it is used on
  // another step.
  link = nullptr;
  Node* n1 = p.step(1)->getFirstNode(link);
  // The builder's record is compared with what the parser read, so this also proves that the save
  // left the composed expression in the step.
  EXPECT_EQ(std::string(n1->requirements.data()), b->First_Proc->next->requirements.substr(0));
  EXPECT_EQ(std::string(n1->preferences.data()), b->First_Proc->next->preferences);
  EXPECT_EQ(p.step(1)->stepVars().nodeUsage, 3);
  ContextList<Task>::cursor_t c = nullptr;
  Task* t = n1->tasks.list.next(c);
  ASSERT_NE(t, nullptr);
  // The two resources in the statement, ConsumableCpus and Licenses, become two requirements of
  // the node's first task.
  EXPECT_EQ(t->resourceReqs.list.count, 2);
}

// Three steps, one for each way to ask for the machine: request 1 by size, 2 by shape and 3 by
// partition. The checkpoint settings of the first step are there to show that a Grallix step
// writes none of them.
TEST_F(WriterTest, GrallixStatements) {
  make();
  b->cmdSetJobType(2);
  b->cmdSetExecutable("/bin/gx");
  b->cmdSetCheckpoint(1);
  b->cmdSetRestartCkpt(1);
  b->cmdSetCkptFile("/ck/file");
  b->cmdSetGXRequest(1);
  b->cmdSetGXSize("128");
  b->cmdSetGXConnection(1);
  b->cmdSetGXNodeMode(2);
  b->cmdSetGXReqMemory("1024");
  b->cmdSetGXRequirement("Feature == \"fast\"");
  b->create_next_proc();
  b->cmdSetExecutable("/bin/gx");
  b->cmdSetGXRequest(2);
  b->cmdSetGXShape("2x2x4");
  b->cmdSetGXRotate(2);
  b->cmdSetGXConnection(3);
  b->create_next_proc();
  b->cmdSetExecutable("/bin/gx");
  b->cmdSetGXRequest(3);
  b->cmdSetGXPartition("R00-M0");
  b->cmdSetGXNodeMode(1);
  b->cmdSetGXRequirement("Memory > 1");
  const std::string text = saved();
  expectGolden("grallix.cmd", text);
  // The checkpoint settings that are left out must not count as errors either.
  EXPECT_EQ(b->found_errors, 0) << ui.all();
  EXPECT_EQ(text.find("ckpt"), std::string::npos);  // no checkpoint lines for Grallix
  EXPECT_NE(text.find("# @ gx_requirements = (Memory >= 1024) &&  (Feature == \"fast\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("# @ gx_requirements =  (Memory > 1)\n"), std::string::npos);
  // Until the parser reads Grallix steps it refuses their statements by name.
  Parsed p;
  parse(text, p);
  EXPECT_NE(p.rc, 0);
  EXPECT_NE(p.errors.find("gx_node_mode is not taken"), std::string::npos) << p.errors;
}

// Request 1 is by size, and no size is set. The file still gets its line with 0, while the error
// is counted once and the gx dialog is opened so that the user can fill it in.
TEST_F(WriterTest, GrallixSizeZeroIsWrittenAndFlagged) {
  make();
  b->cmdSetJobType(2);
  b->cmdSetGXRequest(1);
  const std::string text = saved();
  EXPECT_NE(text.find("# @ gx_size = 0\n"), std::string::npos);
  EXPECT_EQ(b->found_errors, 1);
  EXPECT_EQ(ui.opened, std::vector<std::string>{"gx"});
}

TEST_F(WriterTest, CheckpointStatementsMakeTheFileExecutable) {
  make();
  serialStep("/bin/long");
  b->cmdSetCheckpoint(2);
  b->cmdSetCkptDir("/ckpt");
  b->cmdSetCkptFile("long.ckpt");
  b->cmdSetCkptExecDir("/ckpt/exe");
  b->cmdSetCkptLimit("1:00,30");
  b->cmdSetRestartCkpt(0);
  b->cmdSetSameNodes(1);
  // The mode of a new file depends on the umask, so it is fixed for both saves: 0777 without 022
  // gives 0755, and 0666 without 022 gives 0644. The old mask is put back afterwards, as it
  // belongs to the whole process.
  const mode_t old = umask(022);
  const std::string path = scratch.dir + "/ckpt.cmd";
  // With 0 as the second argument the save is not quiet and reports the file it wrote, which
  // message 102 further down shows.
  ASSERT_TRUE(w->cmdSaveJob(path.c_str(), 0));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The same step is turned into one without checkpointing, so the second file differs from the
  // first in what decides the execute bits.
  serialStep("/bin/plain");
  b->cmdSetCheckpoint(0);
  const std::string plainPath = scratch.dir + "/plain.cmd";
  ASSERT_TRUE(w->cmdSaveJob(plainPath.c_str(), 0));
  ASSERT_EQ(stat(plainPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old);
  EXPECT_EQ(ui.messages.back().number, 102);
  EXPECT_EQ(ui.messages.back().text, "File " + plainPath + " was written.\n");
  const std::string text = readFile(path);
  expectGolden("checkpoint.cmd", text);
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  StepVars& v = p.step(0)->stepVars();
  // Code 2 of cmdSetCheckpoint arrives at the parser as checkpointing at intervals.
  EXPECT_EQ(v.checkpoint, StepVars::CKPT_INTERVAL);
  EXPECT_STREQ(v.ckptDir.data(), "/ckpt");
  EXPECT_STREQ(v.rare.view().ckptFile.data(), "long.ckpt");
  EXPECT_STREQ(v.rare.view().stagingDir.data(), "/ckpt/exe");
  EXPECT_NE(v.flags & StepVars::RESTART_ON_SAME_NODES, 0);
  EXPECT_EQ(v.flags & StepVars::RESTART_FROM_CKPT, 0);
}

// An inconsistency between two settings does not stop a quiet save: the statement is written, the
// error is counted and a dialog tells the user which field is missing.
TEST_F(WriterTest, RestartFromCheckpointWithoutFileIsFlaggedButWritten) {
  make();
  serialStep("/bin/a");
  b->cmdSetRestartCkpt(1);
  const std::string text = saved();
  EXPECT_NE(text.find("# @ restart_from_ckpt = yes\n"), std::string::npos);
  EXPECT_EQ(b->found_errors, 1);
  ASSERT_FALSE(ui.dialogs.empty());
  EXPECT_EQ(ui.dialogs.back().text,
            "2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.");
}

TEST_F(WriterTest, ClusterFiles) {
  make();
  serialStep("/bin/a");
  b->cmdSetCluster("east west");
  Proc& p = *b->BuilderProcs;
  // The empty entry and the one of a single blank stand in the middle on purpose: they are passed
  // over, and the entry after them must still be written. The count covers all four entries, blank
  // ones too.
  p.cluster_output_file = {"/out/a,/r/a", "", " ", "/out/b,/r/b"};
  p.cluster_output_count = 4;
  p.cluster_input_file = {"/r/in,/in", "/r/x,/x"};
  p.cluster_input_count = 2;
  const std::string text = saved();
  expectGolden("cluster_files.cmd", text);
  EXPECT_NE(text.find("# @ cluster_list = east west\n"), std::string::npos);
  EXPECT_EQ(text.find("cluster_output_file =  \n"), std::string::npos);
  size_t outs = 0;
  // Moving on by one after each hit keeps find from giving the same place again. The two hits are
  // the two entries that are not blank.
  for (size_t at = 0; (at = text.find("cluster_output_file", at)) != std::string::npos; ++at) ++outs;
  EXPECT_EQ(outs, 2u);
  EXPECT_NE(text.find("# @ cluster_input_file = /r/x,/x\n"), std::string::npos);
  // The parser takes no cluster list from the file (zqsubmit -X names the clusters).
  Parsed q;
  parse(text, q);
  EXPECT_NE(q.rc, 0);
  EXPECT_NE(q.errors.find("cluster_list is not taken"), std::string::npos) << q.errors;
}

// A pasted line end or a quote that would close an item never reaches the file.
TEST_F(WriterTest, RefusedValuesAreWrittenNowhere) {
  make();
  serialStep("/bin/a");
  // With the line end left in, the rest of the value would stand on a line of its own and be read
  // as a class statement.
  b->cmdSetComment("first\n# @ class = fast");
  b->cmdSetEnvironment("A=1\r\n# @ queue");
  // A quote would close the string inside the term, and the rest would then be read as part of the
  // expression. The closing parenthesis in the next value would end its term in the same way.
  b->cmdSetReqArchitecture("x86\") || (Arch == \"any");
  b->cmdSetReqDisk("1) || (1 == 1");
  b->cmdSetReqZQ_Version("1\" ) || ( \"1");
  b->cmdSetRequirement("(Memory > 1)\n# @ class = fast");
  b->cmdSetJobName("j\n# @ class = fast");
  EXPECT_EQ(b->found_errors, 1);
  // Set back to 0 so that the save begins without errors from the setters.
  b->found_errors = 0;
  const std::string text = saved();
  EXPECT_EQ(text.find("fast"), std::string::npos) << text;
  EXPECT_EQ(text.find("any"), std::string::npos) << text;
  EXPECT_EQ(text.find("1 == 1"), std::string::npos) << text;
  // Every requirement item was refused, so there is nothing left to make a requirements statement
  // from.
  EXPECT_EQ(text.find("requirements"), std::string::npos) << text;
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.rc, 0) << p.errors;
  // A queue statement that got through from the environment value would have made a second step.
  EXPECT_EQ(p.job->stepCount(), 1);
}

// The runner of a submission sees the file whole, 0600, in a private directory.
struct SeenSubmission {
  std::vector<std::string> argv;
  std::string text;
  mode_t mode = 0, dirMode = 0;
  bool existed = false;
};

// Gives a runner that stores what it finds and reports success at once. It has to look at the file
// before it calls done, because a temporary file is removed once the submission has ended. The
// vector is held by reference and must live as long as the runner can be called.
CommandRunner recordingRunner(std::vector<SeenSubmission>& seen) {
  return [&seen](const std::vector<std::string>& argv, std::function<void(int)> done) {
    SeenSubmission s;
    s.argv = argv;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path would not count as a regular
    // file.
    s.existed = lstat(argv.back().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    s.mode = st.st_mode & 0777;
    // The file is the last argument, so what stands before its last slash is the directory that
    // holds it.
    const std::string dir = argv.back().substr(0, argv.back().rfind('/'));
    if (lstat(dir.c_str(), &st) == 0) s.dirMode = st.st_mode & 0777;
    s.text = readFile(argv.back());
    seen.push_back(s);
    done(0);
    return true;
  };
}

TEST_F(WriterTest, SubmitThroughAPrivateTemporaryFile) {
  make();
  serialStep("/bin/date");
  std::vector<SeenSubmission> seen;
  w->runner = recordingRunner(seen);
  int refreshed = 0;
  w->refresh_jobs = [&] { ++refreshed; };
  // A link planted at every name a guessing writer would take, in /tmp and in the base.
  std::vector<std::string> planted;
  // Nothing is ever made at this path, so the planted links point nowhere. A writer that opened
  // one of them for writing would create the target, and its existence is then the proof.
  const std::string target = scratch.dir + "/target";
  for (int i = 0; i < 4; ++i)
    for (const std::string& d : {std::string("/tmp"), scratch.dir}) {
      const std::string name = d + "/CON" + std::to_string(getpid()) + "." + std::to_string(i) + ".cmd";
      // Only links that were really made are noted, so a file that already had such a name is not
      // removed later.
      if (symlink(target.c_str(), name.c_str()) == 0) planted.push_back(name);
    }
  const std::string view = scratch.dir + "/xzorq_000000";
  ASSERT_EQ(symlink(target.c_str(), view.c_str()), 0);
  planted.push_back(view);
  ASSERT_TRUE(w->cmdBuildJob());
  ASSERT_TRUE(w->cmdBuildJob());
  const std::vector<std::string> lines = w->BuildView();
  // The links in /tmp lie outside the scratch directory and are taken away here, before the checks
  // that follow can end the test.
  for (const std::string& l : planted) unlink(l.c_str());
  struct stat st {};
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "a planted link was written through";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].argv.back(), seen[1].argv.back());  // a fresh file each time
  for (const SeenSubmission& s : seen) {
    // The program name and the file, and nothing else.
    ASSERT_EQ(s.argv.size(), 2u);  // a temporary file never takes -X
    EXPECT_EQ(s.argv[0], "zqsubmit");
    EXPECT_TRUE(s.existed);
    EXPECT_EQ(s.mode, 0600u);
    EXPECT_EQ(s.dirMode, 0700u);
    // What is submitted is the same text, byte for byte, that a save of this step gives.
    EXPECT_EQ(s.text, readFile(std::string(ZQB_GOLDEN_DIR) + "/serial_one_step.cmd"));
    EXPECT_NE(lstat(s.argv.back().c_str(), &st), 0) << "temporary file left: " << s.argv.back();
  }
  // The runner called done before it returned, so both submissions are already over and the
  // counter is back at 0.
  EXPECT_EQ(w->cmd_Pending_Submits, 0);
  EXPECT_EQ(refreshed, 2);
  ASSERT_GE(lines.size(), 6u);
  // The lines of BuildView come without their line ends, unlike those of cmdViewJob.
  EXPECT_EQ(lines[0], "#!/bin/ksh");
  EXPECT_EQ(lines[5], "# @ coschedule = no ");
  // Nothing of ours stays behind in the private directory.
  EXPECT_EQ(entriesIn(w->privateDir()), 0);
}

// The first round answers no and the second yes. After a no the runner is not called, and the
// temporary file, which was to be submitted, must be gone as well.
TEST_F(WriterTest, SubmitWithErrorsAsksAndRemovesTheFileOnNo) {
  make();
  serialStep("/bin/a");
  std::vector<SeenSubmission> seen;
  w->runner = recordingRunner(seen);
  b->found_errors = 1;
  ui.answer = false;
  w->cmdBuildJob();
  EXPECT_EQ(ui.questions, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(entriesIn(w->privateDir()), 0);
  // The count is set again so that the second attempt meets the question too.
  b->found_errors = 1;
  ui.answer = true;
  w->cmdBuildJob();
  EXPECT_EQ(ui.questions, 2);
  EXPECT_EQ(seen.size(), 1u);
}

// For a file that the user names, the chosen cluster is passed on with -X, before the file name.
// Nothing is removed afterwards.
TEST_F(WriterTest, SubmitWindowFileTakesTheCluster) {
  make();
  std::vector<SeenSubmission> seen;
  w->runner = recordingRunner(seen);
  const std::string path = scratch.dir + "/mine.cmd";
  std::ofstream(path) << "# @ queue\n";
  w->submit_cluster = "east";
  ASSERT_TRUE(w->cmdSubmit(path, 0, 0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"zqsubmit", "-X", "east", path}));
  EXPECT_EQ(ui.messages.back().text, "Submitting " + path + "\n");
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);  // the user's own file stays
}

// A relative name the user chose that begins with "-" reaches zqsubmit as a file, not as one of
// its options ("-q" would be taken as quiet and the job never named).
TEST_F(WriterTest, SubmitPassesADashNameAsAFile) {
  make();
  std::vector<SeenSubmission> seen;
  w->runner = recordingRunner(seen);
  ASSERT_TRUE(w->cmdSubmit("-q", 1, 0));
  w->submit_cluster = "east";
  ASSERT_TRUE(w->cmdSubmit("-X.cmd", 1, 0));
  ASSERT_EQ(seen.size(), 2u);
  // The "./" in front names the same file but no longer begins with a dash. It is added with and
  // without a cluster.
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"zqsubmit", "./-q"}));
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"zqsubmit", "-X", "east", "./-X.cmd"}));
}

// A file system with no room: the save reports 2539-102, and nothing is submitted.
TEST_F(WriterTest, FullFileSystemGivesUnableToWriteAndNoSubmission) {
  make();
  Scratch small;
  // In a mount namespace of the test's own, so no mount outlives it.
  const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  const bool mounted = own && mount("tmpfs", small.dir.c_str(), "tmpfs", 0, "size=8k") == 0;
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  if (!mounted) {
    // No mount here: a file size limit gives the same short write.
    struct rlimit lim = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards without special
    // rights.
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // Writing beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error, and that is what the writer has to notice.
    signal(SIGXFSZ, SIG_IGN);
  }
  w->temp_base = small.dir;
  serialStep("/bin/a");
  // A comment of 20000 bytes is more than the 8k file system holds and more than the limit of
  // 4096, so the write fails either way.
  b->cmdSetComment(std::string(20000, 'c').c_str());
  std::vector<SeenSubmission> seen;
  w->runner = recordingRunner(seen);
  EXPECT_FALSE(w->cmdBuildJob());
  const std::string saveTo = small.dir + "/saved.cmd";
  EXPECT_FALSE(w->cmdSaveJob(saveTo.c_str(), 0));
  // Put back before the checks, so that files written later in the same process are not cut.
  if (!mounted) setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(ui.dialogs.size(), 2u) << ui.all();
  EXPECT_EQ(ui.dialogs[0].number, 290);
  // The temporary file has a name that cannot be known here, so only the beginning is compared.
  // The path given to the save is known, so its message is compared in full.
  EXPECT_EQ(ui.dialogs[0].text.rfind("2539-102 Unable to write to file " + small.dir, 0), 0u);
  EXPECT_EQ(ui.dialogs[1].text, "2539-102 Unable to write to file " + saveTo + ".");
  // Message 102 is the one that says a file was written, which must not appear after a failed
  // write.
  for (const auto& m : ui.messages) EXPECT_NE(m.number, 102) << "reported written";
  EXPECT_EQ(entriesIn(w->privateDir()), 0);
  umount2(small.dir.c_str(), MNT_DETACH);
}

TEST_F(WriterTest, AFileThatCannotBeOpenedIsReportedWithItsErrno) {
  make();
  serialStep("/bin/a");
  // The directory does not exist, so opening fails with ENOENT. This gives message 289, where a
  // failed write gives 290.
  const std::string path = scratch.dir + "/missing/job.cmd";
  EXPECT_FALSE(w->cmdSaveJob(path.c_str(), 0));
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].number, 289);
  EXPECT_EQ(ui.dialogs[0].text,
            "2539-101 Open failed for file " + path + ", errno = " + std::to_string(ENOENT) + ".");
  EXPECT_TRUE(ui.messages.empty()) << ui.all();
}

TEST_F(WriterTest, InteractiveSaveWithErrorsAsksFirst) {
  make();
  serialStep("/bin/a");
  b->found_errors = 1;
  ui.answer = false;
  const std::string path = scratch.dir + "/asked.cmd";
  w->cmdSaveJob(path.c_str(), 0);
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
  // A no to the question drops the save and also sets the count back to 0, so it has to be set
  // again for the second attempt.
  EXPECT_EQ(b->found_errors, 0);
  b->found_errors = 1;
  ui.answer = true;
  w->cmdSaveJob(path.c_str(), 0);
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(ui.questions, 2);
}

}  // namespace
