// Reading job command files back into the builder: every file the writer writes comes back as
// the steps it was written from, and each statement's own handling and refusals.
#include "zorq_monitor/builder/JobReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/zorq_monitor/builder/BuilderTestUi.h"
#include "zorq_monitor/builder/JobWriter.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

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
    const int fd = mkstemp(path.data());
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path.clear();
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

struct Reading {
  RecordingUi ui;
  BuilderEnv env;
  std::unique_ptr<Builder> b;
  std::unique_ptr<JobReader> r;
  int chdirs = 0;
  explicit Reading(const char* scheduler = "ZQ_DEFAULT") {
    env.scheduler_type = scheduler;
    env.change_directory = [this](const char*) { return ++chdirs, 0; };
    b = std::make_unique<Builder>(&ui, env);
    r = std::make_unique<JobReader>(*b);
  }
  int read(const std::string& text, int defaults = 0) {
    TempFile f(text);
    path = f.path;
    return r->build_restore(f.path.c_str(), defaults);
  }
  // What the builder writes now.
  std::string written() {
    JobWriter w(*b);
    w.host_name = [] { return std::string("builder.example"); };
    w.now = [] { return 1700000000LL; };
    bool ckpt = false;
    return w.jobText(ckpt);
  }
  Proc& step(int n) {
    Proc* p = b->First_Proc;
    while (p && n-- > 1) p = p->next;
    return *p;
  }
  std::string path;
};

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
  ASSERT_FALSE(text.empty());
  Reading rd(GetParam().scheduler);
  if (std::string(GetParam().file) == "grallix.cmd") {
    rd.r->restore_resources = [](const std::string&) { return true; };
  }
  ASSERT_EQ(rd.read(text), 1) << rd.ui.all();
  EXPECT_EQ(rd.b->Step_Num, 1);
  EXPECT_EQ(rd.b->BuilderProcs, rd.b->First_Proc);
  std::string expected = text;
  if (GetParam().was) {
    const size_t at = expected.find(GetParam().was);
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
      std::string n = i.param.file;
      return n.substr(0, n.find('.'));
    });

}  // namespace
