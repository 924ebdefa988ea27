// The checkpoint file list and its clean-up program: what a completed step adds to the list,
// a pass of the clean-up program over it with the entries it leaves going back, and a daemon
// killed in the middle of a pass, whose entries go back at its next start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "schedd/checkpoint/CkptFileList.h"
#include "tests/schedd/InProcessSchedd.h"
#include "tests/support/ScheddFixture.h"

using namespace dispatchtest;
using namespace zqtest;

namespace {

class CkptFileList : public InProcessSchedd {
 protected:
  // The daemon object with the clean-up every interval seconds by program (a shell script
  // written here; "" none).
  void configure(int interval, const std::string& script) {
    std::string program;
    if (!script.empty()) {
      program = cluster.writeFile("cleanup" + std::to_string(++scripts), "#!/bin/sh\n" + script);
      chmod(program.c_str(), 0755);
    }
    start("CKPT_CLEANUP_INTERVAL = " + std::to_string(interval) + "\nCKPT_CLEANUP_PROGRAM = " + program +
          "\nZORQ_USERID = root\n");
  }
  // A completed checkpointable step whose checkpoint file is dir and file.
  void complete(const std::string& dir, const std::string& file, int checkpoint = StepVars::CKPT_YES) {
    auto* s = new Step;
    s->get_ref("test");
    s->stepId = "h.1.0";
    s->stepVars().checkpoint = checkpoint;
    s->stepVars().ckptDir = dir.c_str();
    s->stepVars().rare.make().ckptFile = file.c_str();
    ckptfiles::record(*daemon, s);
    s->rel_ref("test");
  }
  std::string list() { return readFile(ckptfiles::listPath(*daemon)); }
  bool listExists() { return access(ckptfiles::listPath(*daemon).c_str(), F_OK) == 0; }
  // Names in the spool that begin with "ckpt_file_list_" (temporary lists).
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    if (DIR* d = opendir(spool.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0) out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  int scripts = 0;
};

// What a completed step adds: its checkpoint file, relative to its checkpoint directory unless
// absolute; nothing without the clean-up, for a step that is not checkpointable, or for a path
// that would split into lines.
TEST_F(CkptFileList, ACompletedStepAddsItsCheckpointFile) {
  struct Case {
    const char* name;
    int interval;
    bool program;
    std::string dir, file;
    int checkpoint;
    std::string want;  // the list afterwards; "-" none
  } cases[] = {
      {"relative", 60, true, "/ckpt/dir", "step.ckpt", StepVars::CKPT_YES, "/ckpt/dir/step.ckpt\n"},
      {"absolute", 60, true, "/ckpt/dir", "/elsewhere/step.ckpt", StepVars::CKPT_INTERVAL, "/elsewhere/step.ckpt\n"},
      {"interval 0", 0, true, "/ckpt/dir", "step.ckpt", StepVars::CKPT_YES, "-"},
      {"no program", 60, false, "/ckpt/dir", "step.ckpt", StepVars::CKPT_YES, "-"},
      {"not checkpointable", 60, true, "/ckpt/dir", "step.ckpt", StepVars::CKPT_NO, "-"},
      {"line end in the path", 60, true, "/ckpt/dir", "a\n/etc/passwd", StepVars::CKPT_YES, "-"},
      {"control character", 60, true, "/ckpt\x01/dir", "step.ckpt", StepVars::CKPT_YES, "-"},
  };
  for (const Case& c : cases) {
    configure(c.interval, c.program ? "exit 0\n" : "");
    complete(c.dir, c.file, c.checkpoint);
    if (c.want == "-")
      EXPECT_FALSE(listExists()) << c.name;
    else
      EXPECT_EQ(list(), c.want) << c.name;
  }
}

// One pass: the program gets the list moved aside and the interval; what it leaves goes back,
// and no temporary file stays.
TEST_F(CkptFileList, APassHandsTheListToTheProgramAndKeepsWhatItLeaves) {
  struct Case {
    const char* name;
    std::string script;  // $1 the list, $2 the interval; MARK is replaced by a marker path
    bool seeded;         // the list holds two entries before the pass
    std::string want;    // the list afterwards ("-" none)
    bool ran;            // the program left its marker
  } cases[] = {
      {"empties its input", ": > \"$1\"\necho \"$2\" > MARK\n", true, "-", true},
      {"removes one entry", "sed -i '/one/d' \"$1\"\necho \"$2\" > MARK\n", true, "/c/two\n", true},
      {"cannot start", "", true, "/c/one\n/c/two\n", false},
      {"no list", "echo \"$2\" > MARK\n", false, "-", false},
  };
  for (const Case& c : cases) {
    const std::string mark = cluster.dir() + "/mark" + std::to_string(++scripts);
    std::string script = c.script;
    for (size_t at = script.find("MARK"); at != std::string::npos; at = script.find("MARK"))
      script.replace(at, 4, mark);
    configure(60, script.empty() ? "exit 0\n" : script);
    if (script.empty()) {
      // A program that is not executable.
      const std::string prog = cluster.dir() + "/cleanup" + std::to_string(scripts);
      ASSERT_EQ(chmod(prog.c_str(), 0644), 0);
    }
    if (c.seeded) {
      complete("/c", "one");
      complete("/c", "two");
    }
    ckptfiles::pass(*daemon);
    if (c.want == "-")
      EXPECT_TRUE(!listExists() || list().empty()) << c.name << ": " << list();
    else
      EXPECT_EQ(list(), c.want) << c.name;
    EXPECT_EQ(access(mark.c_str(), F_OK) == 0, c.ran) << c.name;
    if (c.ran) {
      EXPECT_EQ(readFile(mark), "60\n") << c.name;
    }
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

// Entries recorded while the program runs go to a fresh list, untouched by it; a program that
// empties its input leaves only those.
TEST_F(CkptFileList, EntriesRecordedDuringAPassStay) {
  const std::string started = cluster.dir() + "/started", go = cluster.dir() + "/go";
  configure(60, ": > \"$1\"\ntouch " + started + "\ni=0\nwhile [ ! -e " + go +
                    " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
  complete("/c", "before");
  std::thread pass([&] { ckptfiles::pass(*daemon); });
  EXPECT_TRUE(within(20, [&] { return access(started.c_str(), F_OK) == 0; }));
  complete("/c", "during");
  std::ofstream(go) << "";
  pass.join();
  EXPECT_EQ(list(), "/c/during\n");
  EXPECT_TRUE(temporaries().empty());
}

// A program that runs past one interval is killed, and the entries go back.
TEST_F(CkptFileList, AProgramPastItsIntervalIsKilledAndTheEntriesGoBack) {
  configure(1, "exec sleep 60\n");
  complete("/c", "one");
  ckptfiles::pass(*daemon);
  EXPECT_EQ(list(), "/c/one\n");
  EXPECT_TRUE(temporaries().empty());
}

// The daemon killed while its pass runs: the list had been moved aside; at the next start its
// entries go back, and the temporary file goes.
class CkptFileListProgram : public ScheddFixture {};

TEST_F(CkptFileListProgram, AKillDuringAPassLosesNoEntry) {
  // The program waits as long as the daemon that started it lives.
  const std::string prog = cluster.writeFile("cleanup", "#!/bin/sh\ntouch " + cluster.dir() +
                                                            "/running\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  std::ofstream(spool + "/ckpt_file_list") << "/c/one\n/c/two\n";
  debug = "D_SCHEDD D_CKPT";
  start("CKPT_CLEANUP_INTERVAL = 30\nCKPT_CLEANUP_PROGRAM = " + prog + "\n");
  ASSERT_TRUE(daemon->waitOutput("CkptFileCleanup: Invoked checkpoint cleanup program", 20));
  ASSERT_TRUE(within(20, [&] { return access((cluster.dir() + "/running").c_str(), F_OK) == 0; }));
  ASSERT_NE(access((spool + "/ckpt_file_list").c_str(), F_OK), 0);  // moved aside
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(20);
  // Started again without the clean-up: the entries are back all the same.
  ASSERT_TRUE(launch());
  ASSERT_TRUE(daemon->waitOutput("left by an unfinished pass, go back to", 20));
  // The line comes before the entries are copied back and the temporary file removed.
  auto temporary = [&] {
    bool found = false;
    if (DIR* d = opendir(spool.c_str())) {
      while (dirent* e = readdir(d)) found |= std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0;
      closedir(d);
    }
    return found;
  };
  EXPECT_TRUE(within(20, [&] { return !temporary(); }));
  EXPECT_EQ(readFile(spool + "/ckpt_file_list"), "/c/one\n/c/two\n");
}

}  // namespace
