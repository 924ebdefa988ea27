// Reading job command files back into the builder: every file the writer writes comes back as
// the steps it was written from, and each statement's own handling and refusals.
#include "zorq_monitor/builder/JobReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "zorq_monitor/builder/JobWriter.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

// Binary mode keeps each byte as it is in the file. A file that cannot be opened reads as an empty
// string and raises no error, so a caller must check for that itself.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of the test's own, removed at the end.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    const char* base = getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/zqb_reader.XXXXXX";
    // mkstemp writes the name it chose over the six X's, so it needs the string's own buffer and
    // path then holds the real name.
    const int fd = mkstemp(path.data());
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path.clear();
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

// A builder and a reader over it, with the messages recorded in ui. The order of the members
// matters: the reader refers to the builder and the builder to ui, and members are destroyed in
// reverse order, so each outlives what uses it. The hook below captures this, so a Reading must
// stay where it was made.
struct Reading {
  RecordingUi ui;
  BuilderEnv env;
  std::unique_ptr<Builder> b;
  std::unique_ptr<JobReader> r;
  int chdirs = 0;
  explicit Reading(const char* scheduler = "ZQ_DEFAULT") {
    env.scheduler_type = scheduler;
    // Counts the call and returns 0, which is what chdir returns on success, so the builder goes
    // on as if the directory had changed while the test process stays put.
    env.change_directory = [this](const char*) { return ++chdirs, 0; };
    b = std::make_unique<Builder>(&ui, env);
    r = std::make_unique<JobReader>(*b);
  }
  // Puts the text into a file and reads it, giving back build_restore's result: 1 when it was
  // read, 0 when it was refused. The file is removed when this returns, so path is good for
  // comparing names in messages but not for opening. A defaults of 1 reads the text as a skeleton
  // file.
  int read(const std::string& text, int defaults = 0) {
    TempFile f(text);
    path = f.path;
    return r->build_restore(f.path.c_str(), defaults);
  }
  // What the builder writes now.
  std::string written() {
    // Host name and clock are fixed values, so neither can make the text differ from one run to
    // the next. The checkpoint flag that jobText sets is not needed here.
    JobWriter w(*b);
    w.host_name = [] { return std::string("builder.example"); };
    w.now = [] { return 1700000000LL; };
    bool ckpt = false;
    return w.jobText(ckpt);
  }
  // Steps are counted from 1, so step(1) is First_Proc and step(2) is its next. The step must
  // exist: beyond the end of the chain there is nothing to return a reference to.
  Proc& step(int n) {
    Proc* p = b->First_Proc;
    while (p && n-- > 1) p = p->next;
    return *p;
  }
  std::string path;
};

// One golden file and the scheduler type it is read under. When was is set, becomes must be set
// too; with both left null the file has to come back unchanged.
struct Golden {
  const char* file;
  const char* scheduler;
  // A line that comes back otherwise, and how: a free-form requirement whose terms fit the
  // items is read into the items, and written again in the items' order.
  const char* was = nullptr;
  const char* becomes = nullptr;
};

class GoldenReadBack : public ::testing::TestWithParam<Golden> {};

// Each file read and written again gives the same lines.
TEST_P(GoldenReadBack, WritesTheSameLines) {
  const std::string text = readFile(std::string(ZQB_GOLDEN_DIR) + "/" + GetParam().file);
  // An unreadable file gives an empty text, and this stops the test there instead of letting it go
  // on with nothing to read.
  ASSERT_FALSE(text.empty());
  Reading rd(GetParam().scheduler);
  if (std::string(GetParam().file) == "grallix.cmd") {
    // Replaces the reader's hook for resources with one that accepts whatever text it is given,
    // for this one file.
    rd.r->restore_resources = [](const std::string&) { return true; };
  }
  ASSERT_EQ(rd.read(text), 1) << rd.ui.all();
  // The reader moves through the steps as it fills them, and must end with the first one as the
  // current step again, also for files of several steps.
  EXPECT_EQ(rd.b->Step_Num, 1);
  EXPECT_EQ(rd.b->BuilderProcs, rd.b->First_Proc);
  std::string expected = text;
  if (GetParam().was) {
    const size_t at = expected.find(GetParam().was);
    // replace throws when its position is npos, so a line missing from the golden file has to stop
    // the test before that.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, strlen(GetParam().was), GetParam().becomes);
  }
  EXPECT_EQ(rd.written(), expected) << rd.ui.all();
  EXPECT_EQ(rd.chdirs, 0);  // an initialdir stays in its step
}

INSTANTIATE_TEST_SUITE_P(
    Files, GoldenReadBack,
    ::testing::Values(Golden{"serial_one_step.cmd", "ZQ_DEFAULT"}, Golden{"two_steps.cmd", "ZQ_DEFAULT"},
                      Golden{"node_lines.cmd", "ZQ_DEFAULT"}, 
                      Golden{"expressions.cmd", "ZQ_DEFAULT",
                             "(Machine == {\"node1\" \"node2\"} ) && (Pool == 7) &&  (ZQ_Version >= "
                             "\"3.5\") &&  (Feature == \"gpu\")",
                             "(Machine == {\"node1\" \"node2\"} ) && (Feature == \"gpu\") && (Pool == 7) "
                             "&&  (ZQ_Version >= \"3.5\")"},
                      Golden{"grallix.cmd", "ZQ_DEFAULT"}, Golden{"checkpoint.cmd", "ZQ_DEFAULT"},
                      Golden{"cluster_files.cmd", "ZQ_DEFAULT"}, Golden{"network_forms.cmd", "BACKFILL"},
                      Golden{"parallel_default.cmd", "ZQ_DEFAULT"},
                      Golden{"parallel_backfill.cmd", "BACKFILL"}, Golden{"parallel_gang.cmd", "GANG"},
                      Golden{"parallel_api.cmd", "API"}),
    [](const ::testing::TestParamInfo<Golden>& i) {
      // gtest takes only letters, digits and underscores in a test name, so the name is cut at the
      // dot: two_steps.cmd becomes two_steps.
      std::string n = i.param.file;
      return n.substr(0, n.find('.'));
    });

// One statement (or a few) of a one-step file: the messages it gives and what the step holds.
TEST(ReaderStatements, Table) {
  // The lines are put between a "#!/bin/sh" line and a queue statement, so each row is a whole job
  // of one step. A null check means that the messages alone are compared. Numbers are compared in
  // order, so a row with two faults would list them as they are reported.
  struct Case {
    const char* name;
    const char* scheduler;
    const char* lines;  // statements before the queue
    std::vector<int> messages;  // catalogue numbers after the "Setting Job Builder fields" one
    std::function<void(const Proc&)> check;
  } cases[] = {
      {"notification outside the five", "ZQ_DEFAULT", "# @ notification = sometimes\n", {211},
       [](const Proc& p) { EXPECT_EQ(p.notification, 1); }},
      {"notification never", "ZQ_DEFAULT", "# @ notification = NEVER\n", {},
       [](const Proc& p) { EXPECT_EQ(p.notification, 3); }},
      {"checkpoint user_initiated", "ZQ_DEFAULT", "# @ checkpoint = user_initiated\n", {281},
       [](const Proc& p) { EXPECT_EQ(p.checkpoint, 1); }},
      {"checkpoint system_initiated", "ZQ_DEFAULT", "# @ checkpoint = system_initiated\n", {282},
       [](const Proc& p) { EXPECT_EQ(p.checkpoint, 2); }},
      {"checkpoint unknown", "ZQ_DEFAULT", "# @ checkpoint = often\n", {212},
       [](const Proc& p) { EXPECT_EQ(p.checkpoint, 0); }},
      {"startdate of one word", "ZQ_DEFAULT", "# @ startdate = 12/31/2026\n", {},
       [](const Proc& p) {
         // One word is not enough to fill a date and a time, so both stay empty, and no message is
         // given.
         EXPECT_EQ(p.start_date, "");
         EXPECT_EQ(p.start_time, "");
       }},
      {"startdate time first", "ZQ_DEFAULT", "# @ startdate = 10:30 12/31/2026\n", {},
       [](const Proc& p) {
         // The two words are told apart by their form and not by their place, so a time written
         // before the date still lands in start_time.
         EXPECT_EQ(p.start_date, "12/31/2026");
         EXPECT_EQ(p.start_time, "10:30");
       }},
      {"requirements of items", "ZQ_DEFAULT", "# @ requirements = (Arch == \"x86_64\") && (Memory >= 64)\n",
       {}, [](const Proc& p) {
         // A term that fits an item goes to that item and leaves the free-form field empty. The
         // architecture list keeps a blank after each name, hence the one at the end here.
         EXPECT_EQ(p.ReqArchitecture, "x86_64 ");
         EXPECT_EQ(p.ReqMemory, "64");
         EXPECT_EQ(p.Requirement, "");
       }},
      {"requirements of another form", "ZQ_DEFAULT", "# @ requirements = (Memory >= 64) || (Disk >= 1)\n",
       {}, [](const Proc& p) {
         // The items can only express terms joined by &&, so an expression with || is kept whole
         // as free-form text and no item is filled from it.
         EXPECT_EQ(p.Requirement, "(Memory >= 64) || (Disk >= 1)");
         EXPECT_EQ(p.ReqMemory, "");
       }},
      {"requirements of an unknown attribute", "ZQ_DEFAULT", "# @ requirements = (Speed >= 2)\n", {214},
       [](const Proc& p) { EXPECT_EQ(p.Requirement, ""); }},
      {"requirements not an expression", "ZQ_DEFAULT", "# @ requirements = (Memory >=\n", {214},
       [](const Proc& p) { EXPECT_EQ(p.Requirement, ""); }},
      {"requirements with two adapters", "ZQ_DEFAULT",
       "# @ requirements = (Adapter == \"a\") && (Adapter == \"b\")\n", {215},
       [](const Proc& p) { EXPECT_EQ(p.Requirement, ""); }},
      {"adapter preference", "ZQ_DEFAULT", "# @ preferences = (Adapter == \"a\")\n", {216},
       [](const Proc& p) { EXPECT_EQ(p.Preference, ""); }},
      {"preferences free form", "ZQ_DEFAULT", "# @ preferences = (Memory > 4)\n", {},
       [](const Proc& p) { EXPECT_EQ(p.Preference, "(Memory > 4)"); }},
      {"hold", "ZQ_DEFAULT", "# @ hold = UserSys\n", {}, [](const Proc& p) { EXPECT_EQ(p.hold, "usersys"); }},
      {"hold unknown", "ZQ_DEFAULT", "# @ hold = forever\n", {207}, [](const Proc& p) { EXPECT_EQ(p.hold, ""); }},
      {"node with only a maximum", "BACKFILL", "# @ job_type = parallel\n# @ node = ,4\n", {},
       [](const Proc& p) {
         // -1 means that the bound was not given: ",4" has no minimum, so only node_max is set.
         // The node statement by itself selects node model 1.
         EXPECT_EQ(p.node_min, -1);
         EXPECT_EQ(p.node_max, 4);
         EXPECT_EQ(p.node_model, 1);
       }},
      {"node under the default scheduler", "ZQ_DEFAULT", "# @ job_type = parallel\n# @ node = 2,4\n", {},
       [](const Proc& p) {
         // The same statement under the default scheduler still stores its numbers but leaves the
         // node model at 0.
         EXPECT_EQ(p.node_min, 2);
         EXPECT_EQ(p.node_model, 0);
       }},
      {"keywords the default scheduler refuses", "ZQ_DEFAULT",
       "# @ tasks_per_node = 2\n# @ total_tasks = 4\n# @ blocking = 2\n# @ task_geometry = {(0)}\n",
       {234, 234, 234, 234}, [](const Proc& p) {
         // Four statements give four messages of the same number, one for each, and none of the
         // values is stored.
         EXPECT_EQ(p.tasks_per_node, "");
         EXPECT_EQ(p.total_tasks, "");
         EXPECT_EQ(p.task_geometry, "");
       }},
      {"total tasks after a node", "API", "# @ job_type = parallel\n# @ node = 2\n# @ total_tasks = 8\n", {},
       [](const Proc& p) {
         // A total_tasks statement that comes with a node statement moves the step from node model
         // 1 to model 2.
         EXPECT_EQ(p.total_tasks, "8");
         EXPECT_EQ(p.node_model, 2);
       }},
      {"pvm", "ZQ_DEFAULT", "# @ parallel_pvm = yes\n", {148}, nullptr},
      {"blocking integer", "GANG", "# @ job_type = parallel\n# @ blocking = 3\n", {},
       [](const Proc& p) {
         // An integer gives blocking kind 2, with the number kept as text, and selects node model
         // 3. The word Unlimited in the next row gives kind 3 in any letter case.
         EXPECT_EQ(p.blocking_kind, 2);
         EXPECT_EQ(p.blocking, "3");
         EXPECT_EQ(p.node_model, 3);
       }},
      {"blocking unlimited", "BACKFILL", "# @ blocking = Unlimited\n", {},
       [](const Proc& p) { EXPECT_EQ(p.blocking_kind, 3); }},
      {"blocking bad", "BACKFILL", "# @ blocking = some\n", {260}, [](const Proc& p) { EXPECT_EQ(p.blocking_kind, 0); }},
      {"bad task geometry", "BACKFILL", "# @ task_geometry = {(0)(2)}\n", {259},
       [](const Proc& p) { EXPECT_EQ(p.task_geometry, ""); }},
      {"task geometry", "BACKFILL", "# @ task_geometry = {(1)(0)}\n", {},
       [](const Proc& p) {
         // The geometry is stored as written, with its nodes in their own order, and selects node
         // model 4.
         EXPECT_EQ(p.task_geometry, "{(1)(0)}");
         EXPECT_EQ(p.node_model, 4);
       }},
      {"large page mandatory", "ZQ_DEFAULT", "# @ large_page = Mandatory\n", {},
       [](const Proc& p) { EXPECT_EQ(p.large_page, 2); }},
      {"large page bad", "ZQ_DEFAULT", "# @ large_page = maybe\n", {300}, [](const Proc& p) { EXPECT_EQ(p.large_page, 0); }},
      {"gx shape", "ZQ_DEFAULT", "# @ job_type = grallix\n# @ gx_shape = 1x2x3\n", {},
       [](const Proc& p) {
         // gx_request 2 is the request by shape, the same code that the writer's tests set
         // together with cmdSetGXShape. The three parts of 1x2x3 go to gx_shape in order, so index
         // 2 holds 3.
         EXPECT_EQ(p.gx_request, 2);
         EXPECT_EQ(p.gx_shape[2], 3);
       }},
      {"gx connection bad", "ZQ_DEFAULT", "# @ gx_connection = ring\n", {323},
       [](const Proc& p) { EXPECT_EQ(p.gx_connection, 0); }},
      {"gx rotate", "ZQ_DEFAULT", "# @ gx_rotate = FALSE\n", {}, [](const Proc& p) { EXPECT_EQ(p.gx_rotate, 2); }},
      {"coschedule bad", "ZQ_DEFAULT", "# @ coschedule = perhaps\n", {333}, [](const Proc& p) { EXPECT_EQ(p.coschedule, 0); }},
      {"smt", "ZQ_DEFAULT", "# @ smt = AS_IS\n", {}, [](const Proc& p) { EXPECT_EQ(p.smt, "as_is"); }},
      {"smt bad", "ZQ_DEFAULT", "# @ smt = half\n", {337}, [](const Proc& p) { EXPECT_EQ(p.smt, ""); }},
      {"mcm options of one group twice", "ZQ_DEFAULT",
       "# @ mcm_affinity_options = mcm_mem_req mcm_mem_none mcm_distribute other\n", {316},
       [](const Proc& p) {
         // Two options of the memory group leave that group at 0, but mcm_distribute in the same
         // statement is still taken as option 6. The whole statement gives one message.
         EXPECT_EQ(p.mcm_mem, 0);
         EXPECT_EQ(p.mcm_distribution, 6);
       }},
      {"an unknown keyword, and the reading goes on", "ZQ_DEFAULT", "# @ colour = blue\n# @ comment = kept\n",
       {222}, [](const Proc& p) { EXPECT_EQ(p.comment, "kept"); }},
      {"an attribute name as a keyword", "ZQ_DEFAULT", "# @ Memory = 5\n", {222}, nullptr},
      {"a non-ASCII line, and the reading goes on", "ZQ_DEFAULT",
       "# @ comment = caf\xc3\xa9\n# @ class = long\n", {238}, [](const Proc& p) {
         // The line with the non-ASCII byte is dropped as a whole, so no part of its value reaches
         // the step, and the class on the line after it is still read.
         EXPECT_EQ(p.comment, "");
         EXPECT_EQ(p.class_, "long");
       }},
      {"a control character in a value is refused by its setter", "ZQ_DEFAULT", "# @ comment = a\x01z\n",
       {0}, [](const Proc& p) { EXPECT_EQ(p.comment, ""); }},
      {"network with a token that is no setting", "BACKFILL",
       "# @ job_type = parallel\n# @ network.MPI = sn_all,shared,US,HIGH,bogus\n", {276},
       [](const Proc& p) {
         // The settings before the unknown token are kept, and only the token itself is reported.
         EXPECT_EQ(p.mpi_network, "sn_all");
         EXPECT_EQ(p.mpi_usage, "shared");
         EXPECT_EQ(p.mpi_mode, "US");
         EXPECT_EQ(p.mpi_comm_level, "HIGH");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading rd(c.scheduler);
    ASSERT_EQ(rd.read(std::string("#!/bin/sh\n") + c.lines + "# @ queue\n"), 1);
    std::vector<int> numbers;
    // The first message is the notice that reading has begun, which the table leaves out, so the
    // loop starts at 1.
    for (size_t i = 1; i < rd.ui.messages.size(); ++i) {
      const int n = rd.ui.messages[i].number;
      if (n != 101 && n != 100) numbers.push_back(n);  // job name notices
    }
    EXPECT_EQ(numbers, c.messages) << rd.ui.all();
    if (c.check) c.check(rd.step(1));
  }
}

TEST(ReaderSteps, SecondStepHoldsItsOwnStatements) {
  Reading rd;
  ASSERT_EQ(rd.read("# @ job_name = two\n# @ class = long\n# @ executable = /bin/a\n# @ queue\n"
                    "# @ executable = /bin/b\n# @ job_name = later\n# @ cluster_list = far\n# @ queue\n"
                    "echo hi\n# a comment\n\necho bye\n"),
            1);
  EXPECT_EQ(rd.b->Total_Num_Steps, 2);
  EXPECT_EQ(rd.b->BuilderProcs, rd.b->First_Proc);
  EXPECT_EQ(rd.step(1).class_, "long");
  EXPECT_EQ(rd.step(1).job_name, "two");  // job_name and cluster_list of later steps pass over
  EXPECT_EQ(rd.step(1).cluster_list, "");
  EXPECT_EQ(rd.step(2).executable, "/bin/b");
  // The script is held by the first step, whatever the number of steps. Blank lines and comment
  // lines are left out, and each line keeps its line end.
  EXPECT_EQ(rd.step(1).script, (std::vector<std::string>{"echo hi\n", "echo bye\n"}));
}

// With defaults set to 1 the reading ends at the first queue statement, so the class and comment
// that follow it touch nothing.
TEST(ReaderSteps, SkeletonFileGivesItsFirstStepOnly) {
  Reading rd;
  ASSERT_EQ(rd.read("# @ class = skel\n# @ queue\n# @ class = second\n# @ comment = no\n# @ queue\n", 1), 1);
  EXPECT_EQ(rd.b->Total_Num_Steps, 1);
  EXPECT_EQ(rd.step(1).class_, "skel");
  EXPECT_EQ(rd.step(1).comment, "");
}

// The second step has no job_type line of its own and its gx_shape is still accepted. The first
// step was closed by its queue before the shape was read, so it must stay without a request.
TEST(ReaderSteps, GrallixShapeOfASecondStep) {
  Reading rd;
  ASSERT_EQ(rd.read("# @ job_type = grallix\n# @ queue\n# @ gx_shape = 2x2x2\n# @ queue\n"), 1);
  EXPECT_EQ(rd.step(2).gx_request, 2);
  EXPECT_EQ(rd.step(2).gx_shape[0], 2);
  EXPECT_EQ(rd.step(1).gx_request, 0);
}

TEST(ReaderFiles, MissingFileAndBounds) {
  Reading rd;
  EXPECT_EQ(rd.r->build_restore("/nonexistent/zqb.cmd", 0), 0);
  ASSERT_EQ(rd.ui.messages.size(), 1u);
  // A file that cannot be opened gives this one message, without the notice that reading has
  // begun.
  EXPECT_EQ(rd.ui.messages[0].number, 210);
  // A line beyond the parser's bound, and a file beyond its size: refused, not cut.
  EXPECT_EQ(rd.read("# @ comment = " + std::string(100 * 1024, 'x') + "\n# @ queue\n"), 0);
  EXPECT_EQ(rd.step(1).comment, "");
  // The queue statement stands first and is followed by script lines of 1001 bytes, added until
  // the text is longer than ZQ_JCF_MAX_BYTES. Its length is then the one thing there is to refuse.
  std::string big = "# @ queue\n";
  while (big.size() <= static_cast<size_t>(ZQ_JCF_MAX_BYTES)) big += std::string(1000, 'e') + "\n";
  EXPECT_EQ(rd.read(big), 0);
  EXPECT_TRUE(rd.step(1).script.empty());
}

TEST(ReaderFiles, RestoreActionReplacesTheJobAndKeepsThePath) {
  Reading rd;
  // The type is set before BuildAdd and the comment after it, so there is an old job with content
  // of its own when the file is read.
  rd.b->cmdSetJobType(1);
  rd.b->BuildAdd();
  rd.b->cmdSetComment("old");
  TempFile f("# @ executable = /bin/new\n# @ queue\n");
  ASSERT_TRUE(rd.r->read_input_file(f.path.c_str()));
  EXPECT_EQ(rd.b->Total_Num_Steps, 1);
  EXPECT_EQ(rd.step(1).executable, "/bin/new");
  EXPECT_EQ(rd.step(1).job_type_code, 1);  // the fresh job keeps the type
  EXPECT_EQ(rd.r->keep_fileid, f.path);
  EXPECT_FALSE(rd.r->read_input_file("/nonexistent/zqb.cmd"));
  // A failed read must not replace the remembered path, which still names the last file that was
  // read.
  EXPECT_EQ(rd.r->keep_fileid, f.path);
  ASSERT_EQ(rd.ui.dialogs.size(), 1u);
  EXPECT_EQ(rd.ui.dialogs[0].text, "Error reading input file, /nonexistent/zqb.cmd.");
}

TEST(ReaderFiles, InitialdirStaysInTheStep) {
  Reading rd;
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(rd.read("# @ initialdir = /var\n# @ queue\n"), 1);
  EXPECT_EQ(rd.step(1).initialdir, "/var");
  EXPECT_EQ(rd.chdirs, 0);
  rd.b->cmdSetWorkdir("/tmp");  // the window's own field still moves the directory
  EXPECT_EQ(rd.chdirs, 1);
  // With the real chdir too.
  RecordingUi ui;
  // Made without the BuilderEnv that counts calls, so a change of directory here would really move
  // the test process, and the getcwd before and after would show it.
  Builder real(&ui);
  JobReader r(real);
  TempFile f("# @ initialdir = /\n# @ queue\n");
  ASSERT_EQ(r.build_restore(f.path.c_str(), 0), 1);
  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(real.First_Proc->initialdir, "/");
}

TEST(ReaderFiles, ViewAndScriptLines) {
  TempFile f("#!/bin/sh\n# @ queue\n\necho a\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(cmdViewJob(f.path.c_str(), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"#!/bin/sh\n", "# @ queue\n", "\n", "echo a\n"}));
  EXPECT_FALSE(cmdViewJob("/nonexistent/zqb.cmd", lines));
  // Empty lines are kept as lines of their own, and a last line without a line end is given one:
  // "b" becomes "b\n".
  EXPECT_EQ(zqb_text_lines("a\n\nb"), (std::vector<std::string>{"a\n", "\n", "b\n"}));
  Reading rd;
  // Unlike the view, the script takes only what is to be run: the "#!" line, the queue statement
  // and the blank line are all dropped.
  EXPECT_EQ(rd.r->cmdGetScript(f.path.c_str()), 1);
  EXPECT_EQ(rd.b->First_Proc->script, (std::vector<std::string>{"echo a\n"}));
  EXPECT_EQ(rd.r->cmdGetScript("/nonexistent/zqb.cmd"), 0);
}

}  // namespace

// An NQS script: its "#QSUB" options fill the step by their NQS names, an option the table
// does not hold is reported by name, and the script itself is the job's executable.
TEST(ReaderFiles, NqsScriptFillsTheStep) {
  Reading rd;
  // One line may carry several options, and an option may stand without a value: -me asks for mail
  // at the end and gives notification 1, while -mu takes the user to notify.
  const std::string text = "#!/bin/sh\n#QSUB -o run.out -e run.err\n#QSUB -r nightly -q batch -me\n"
                           "#QSUB -eo -lt 10:00 -mu ops@example\nmake all\n";
  ASSERT_EQ(rd.read(text), 1) << rd.ui.all();
  const Proc& p = rd.step(1);
  EXPECT_EQ(p.output, "run.out");
  EXPECT_EQ(p.error, "run.err");
  EXPECT_EQ(p.job_name, "nightly");
  EXPECT_EQ(p.class_, "batch");
  EXPECT_EQ(p.notification, 1);
  EXPECT_EQ(p.notify_user, "ops@example");
  EXPECT_EQ(p.cpu_limit, "10:00");
  // The step runs the script file that was read, so its executable is the path of the temporary
  // file, which read kept in path.
  EXPECT_EQ(p.executable, rd.path);
  EXPECT_EQ(p.script, (std::vector<std::string>{"make all\n"}));
  EXPECT_NE(rd.ui.all().find("2539-143 The \"-eo\" keyword in " + rd.path + " is not supported"), std::string::npos)
      << rd.ui.all();
  EXPECT_EQ(rd.b->First_Proc->next, nullptr);
}
