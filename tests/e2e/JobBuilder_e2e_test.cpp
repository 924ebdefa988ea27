// A job built with the job builder's core and submitted as the builder's Submit does it, by
// the user on the real programs under the master: zqsubmit takes the temporary file, the job
// runs to its end, and the temporary file is gone.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/e2e/OneMachine.h"
#include "zorq_monitor/builder/JobWriter.h"

namespace {

using namespace e2e;

class JobBuilder : public OneMachine {};

int entriesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

TEST_F(JobBuilder, SubmitRunsTheJobAndRemovesItsTemporaryFile) {
  TestUser& u = addUser();
  startCluster();
  const std::string script = jobFile(u, "run.sh", "#!/bin/sh\necho \"built $ZORQ_JOB_NAME\"\n");
  const std::string tmp = u.home + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chown(tmp.c_str(), u.uid, u.gid), 0);
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string report = u.home + "/submit.out";

  // The builder runs as the user, as the graphical interface does.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(u.home.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 ||
        setuid(u.uid) != 0)
      _exit(2);
    setenv("ZORQ_CONFIG", config.c_str(), 1);
    setenv("HOME", u.home.c_str(), 1);
    BuilderEnv env;
    env.change_directory = [](const char*) { return 0; };
    Builder b(nullptr, env);
    JobWriter w(b);
    w.temp_base = tmp;
    w.submit_tool = bin + "/commands/zqsubmit";
    std::string seen;
    int status = -1;
    w.runner = [&](const std::vector<std::string>& argv, std::function<void(int)> done) {
      std::string cmd;
      for (const std::string& a : argv) cmd += "'" + a + "' ";
      seen = commandOutput(cmd + "2>&1");
      status = 0;
      done(0);
      return true;
    };
    int refreshed = 0;
    w.refresh_jobs = [&] { ++refreshed; };
    b.cmdSetJobName("built");
    b.cmdSetJobType(0);
    b.cmdSetExecutable(script.c_str());
    b.cmdSetWorkdir(u.home.c_str());
    b.cmdSetStdout("built.out");
    b.cmdSetStderr("built.err");
    b.cmdSetNotification(3);
    const bool ok = w.cmdBuildJob();
    const std::string first = seen;
    const int refreshedFirst = refreshed;
    // A saved file whose name begins with "-" is submitted as that file, not read as an
    // option by zqsubmit.
    b.cmdSetStdout("dash.out");
    const bool saved = w.cmdSaveJob("-dash.cmd", 1) && w.cmdSubmit("-dash.cmd", 1, 0);
    std::ofstream(report) << first << "\nrefreshed " << refreshedFirst << "\nleft "
                          << entriesIn(w.privateDir()) << "\ndash: " << seen << "\n";
    _exit(ok && saved && status == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string out = readFile(report);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("refreshed 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("left 0\n"), std::string::npos) << out;
  const std::string key = "The job \"";
  const size_t at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
  ASSERT_TRUE(waitEnded({id + ".0"}, 120));
  EXPECT_EQ(ends()[id + ".0"].state, Step::COMPLETED);
  EXPECT_EQ(readFile(u.home + "/built.out"), "built built\n");
  const size_t dash = out.find(key, out.find("dash: "));
  ASSERT_NE(dash, std::string::npos) << out;
  const std::string id2 =
      out.substr(dash + key.size(), out.find('"', dash + key.size()) - dash - key.size());
  ASSERT_TRUE(waitEnded({id2 + ".0"}, 120));
  EXPECT_EQ(ends()[id2 + ".0"].state, Step::COMPLETED);
  EXPECT_EQ(readFile(u.home + "/dash.out"), "built built\n");
  // Only the private directory is left of the submission, and it is empty.
  DIR* d = opendir(tmp.c_str());
  ASSERT_NE(d, nullptr);
  int dirs = 0;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, "xzorq.", 6) == 0) {
      ++dirs;
      EXPECT_EQ(entriesIn(tmp + "/" + e->d_name), 0);
    }
  closedir(d);
  EXPECT_LE(dirs, 1);
}

}  // namespace
