// The job builder on a one-machine cluster of the real programs: a job built in the window
// and submitted with Submit goes through the real zqsubmit to the job queue daemon and runs;
// its temporary file is gone afterwards.
#include <dirent.h>

#include "tests/e2e/OneMachine.h"
#include "tests/zorq_monitor/MonitorGui.h"

namespace {

using namespace e2e;

class BuilderCluster : public OneMachine {};

int entriesBelow(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    n += lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? entriesBelow(path) : 1;
  }
  closedir(d);
  return n;
}

TEST_F(BuilderCluster, BuiltJobIsSubmittedAndRuns) {
  TestUser& u = addUser();
  writeConfig();
  startCluster();
  zqtest::GuiOptions o;
  o.config_file = config;
  o.uid = u.uid;
  o.gid = u.gid;
  zqtest::Gui g(o);
  ASSERT_EQ(symlink((std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/commands/zqsubmit").c_str(),
                    (g.dir() / "bin/zqsubmit").c_str()), 0);
  const std::string tmp = g.dir() / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chown(tmp.c_str(), u.uid, u.gid), 0);
  const std::string marker = u.home + "/ran";
  const std::string script = jobFile(u, "job.sh", "#!/bin/sh\necho built > " + marker + "\n");
  setenv("TMPDIR", tmp.c_str(), 1);
  const bool started = g.start();
  unsetenv("TMPDIR");
  ASSERT_TRUE(started) << g.err();
  ASSERT_EQ(g.request("activate *job_status*File_Build_Job"), "ok\n");
  ASSERT_EQ(g.request("set *builder*Executable~input\t" + script), "ok\n");
  ASSERT_EQ(g.request("set *builder*Workdir~input\t" + u.home), "ok\n");
  ASSERT_EQ(g.request("activate *builder*Submit"), "ok\n");
  EXPECT_TRUE(g.waitMessage("has been submitted", 60)) << g.messages();
  EXPECT_TRUE(within(120, [&] { return zqtest::slurp(marker) == "built\n"; })) << g.messages();
  // The submitted file was removed when zqsubmit ended; the private directory stays empty.
  EXPECT_TRUE(within(10, [&] { return entriesBelow(tmp) == 0; }));
}

}  // namespace
