// A job stays inside its owner's rights and cannot wedge its step, on the real programs under
// Zorq_master with a user the test makes: no clean-up removes, and no staging creates, a file
// where the owner may not (the daemons run as root, whose group may write there); a FIFO as
// standard input does not hold the privilege check, and a program that cannot be executed
// fails to start with the exec's message; zqcancel ends both.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>

#include <set>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class UserRights : public OneMachine {
 protected:
  void SetUp() override {
    OneMachine::SetUp();
    if (IsSkipped()) return;
    // A directory root's group may write and the test user may only read and enter.
    guarded = dir + "/guarded";
    ASSERT_EQ(mkdir(guarded.c_str(), 0775), 0);
    ASSERT_EQ(chmod(guarded.c_str(), 0775), 0);
    ASSERT_EQ(chown(guarded.c_str(), 0, 0), 0);
    // The daemons run as a root that belongs to root's group, as they do when started from a
    // root login: a process that kept those groups while acting for the user could write there.
    saved_groups_.resize(64);
    const int n = getgroups(static_cast<int>(saved_groups_.size()), saved_groups_.data());
    saved_groups_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const gid_t roots[] = {0};
    ASSERT_EQ(setgroups(1, roots), 0);
  }
  void TearDown() override {
    OneMachine::TearDown();
    if (setgroups(saved_groups_.size(), saved_groups_.data()) != 0) {
    }
  }
  // zqcancel of id as user u; its output.
  std::string cancel(const TestUser& u, const std::string& id) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("cd " + u.home + " && runuser -u " + u.name + " -- env ZORQ_CONFIG=" + config + " " +
                         bin + "/commands/zqcancel " + id + " 2>&1");
  }
  // The state changes the job queue daemon logged for step id.
  bool stepWent(const std::string& id, const std::string& state) {
    const std::string text = log("SchedLog");
    const std::string key = "ZQ: Step " + id + ": state change";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find("->" + state + "(new)") != std::string::npos) return true;
    }
    return false;
  }
  // Everything the starters logged.
  std::string starterLogs() {
    std::string all;
    if (DIR* d = opendir((dir + "/log").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("StarterLog", 0) == 0) all += readFile(dir + "/log/" + e->d_name);
      closedir(d);
    }
    return all;
  }
  std::set<std::string> entries(const std::string& path) {
    std::set<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }
  // A root-owned empty file in the guarded directory with mode m.
  std::string rootFile(const std::string& name, mode_t m) {
    const std::string path = guarded + "/" + name;
    std::ofstream(path) << "";
    EXPECT_EQ(chmod(path.c_str(), m), 0);
    return path;
  }

  std::string guarded;
  std::vector<gid_t> saved_groups_;
};

std::string job(const std::string& name, const std::string& keywords, const std::string& body,
                const std::string& first = "#!/bin/sh") {
  return first + "\n# @ job_name = " + name + "\n# @ output = " + name + ".out\n" + keywords +
         "# @ queue\n" + body + "\n";
}

TEST_F(UserRights, NoCleanUpRemovesAndNoStagingCreatesAFileWhereTheOwnerMayNot) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  writeConfig("NEGOTIATOR_REJECT_DEFER = 2\n");
  startCluster();
  // The owner may write this empty error file but not remove it; the step leaves it empty.
  const std::string writable = rootFile("writable.err", 0666);
  // The privilege check refuses this one: the owner may not even write it.
  const std::string closed = rootFile("closed.err", 0644);
  const std::set<std::string> before = entries(guarded);

  const std::string kept = submit(u, jobFile(u, "kept.cmd", job("kept", "# @ error = " + writable + "\n", "true")));
  const std::string refused =
      submit(u, jobFile(u, "refused.cmd", job("refused", "# @ error = " + closed + "\n", "true")));
  // A checkpointable step stages its executable in the directory it names, as its owner.
  const std::string staged = submit(
      u, jobFile(u, "staged.cmd",
                 job("staged", "# @ error = staged.err\n# @ checkpoint = yes\n# @ ckpt_execute_dir = " +
                                   guarded + "\n",
                     "echo ran")));
  ASSERT_FALSE(kept.empty() || refused.empty() || staged.empty());

  ASSERT_TRUE(waitEnded({kept + ".0"}, 90)) << "the step that may run did not end";
  EXPECT_EQ(ends()[kept + ".0"].state, Step::COMPLETED);
  // Each refused step is rejected (and offered again) with the clean-up of its end run each time.
  ASSERT_TRUE(within(90, [&] { return stepWent(refused + ".0", "Reject Pending"); }))
      << "the refused error file did not reject its step";
  EXPECT_TRUE(within(90, [&] { return stepWent(staged + ".0", "Reject Pending") || ends().count(staged + ".0"); }) &&
              stepWent(staged + ".0", "Reject Pending"))
      << "staging where the owner may not write did not reject its step";
  EXPECT_NE(starterLogs().find("Cannot open stderr file."), std::string::npos);
  EXPECT_EQ(readFile(u.home + "/staged.out"), "") << "the step whose executable could not be staged ran";
  for (const std::string& id : {refused, staged}) cancel(u, id);
  ASSERT_TRUE(waitEnded({refused + ".0", staged + ".0"}, 90)) << "zqcancel did not end the rejected steps";
  EXPECT_EQ(ends()[refused + ".0"].state, Step::REMOVED);
  EXPECT_EQ(ends()[staged + ".0"].state, Step::REMOVED);

  EXPECT_EQ(access(writable.c_str(), F_OK), 0) << "a clean-up removed a file its owner may not remove";
  EXPECT_EQ(access(closed.c_str(), F_OK), 0) << "a clean-up removed a file the check had refused";
  EXPECT_EQ(entries(guarded), before) << "staging made something where its owner may not write";
}

// A FIFO as standard input is checked at once (the program then waits on it as any reader
// would), a script whose interpreter is missing fails to start with the exec's message in its
// error file; zqcancel ends each.
TEST_F(UserRights, AFifoInputAndAProgramThatCannotRunEachEndTheirStepAndCancelWorks) {
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  writeConfig("NEGOTIATOR_REJECT_DEFER = 2\n");
  startCluster();
  const std::string fifo = u.home + "/in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), u.uid, u.gid), 0);

  const std::string waits =
      submit(u, jobFile(u, "waits.cmd", job("waits", "# @ input = in.fifo\n# @ error = waits.err\n", "cat")));
  const std::string broken = submit(
      u, jobFile(u, "broken.cmd", job("broken", "# @ error = broken.err\n", "echo ran",
                                      "#!/nonexistent/interpreter")));
  ASSERT_FALSE(waits.empty() || broken.empty());

  EXPECT_TRUE(within(90, [&] { return stepWent(waits + ".0", "Running"); }))
      << "the step with a FIFO as its input never ran";
  const std::string message = "Cannot exec process for program. errno=2 [No such file or directory]";
  ASSERT_TRUE(within(90, [&] { return readFile(u.home + "/broken.err").find(message) != std::string::npos; }))
      << "error file: " << readFile(u.home + "/broken.err");
  EXPECT_NE(readFile(u.home + "/broken.err").find("stat check of command \"/nonexistent/interpreter\""),
            std::string::npos);
  ASSERT_TRUE(within(60, [&] { return stepWent(broken + ".0", "Reject Pending"); }))
      << "the program that cannot run did not reject its step";
  EXPECT_NE(starterLogs().find(message), std::string::npos) << "the step's status has no such message";
  EXPECT_EQ(readFile(u.home + "/broken.out"), "");

  for (const std::string& id : {waits, broken}) cancel(u, id);
  ASSERT_TRUE(waitEnded({waits + ".0", broken + ".0"}, 90)) << "zqcancel did not end both steps";
  EXPECT_EQ(ends()[waits + ".0"].state, Step::REMOVED);
  EXPECT_EQ(ends()[broken + ".0"].state, Step::REMOVED);
}

}  // namespace
