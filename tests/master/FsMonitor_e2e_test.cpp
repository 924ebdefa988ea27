// The file-system monitor of a running master: thresholds above any free space there is act
// at the configuration pass; a suspend drains the master's own job queue daemon and
// execute-node daemon and stops the logs, a notify mails, a terminate ends the master.
#include <gtest/gtest.h>

#include "tests/master/LocalDaemons.h"
#include "tests/master/MasterFixture.h"

namespace {

using namespace zqtest;

// Above the free bytes and free inodes of any file system.
const std::string kHuge = "4611686018427387904 4611686018427387905";

class MasterFsMonitor : public MasterProgram {
 protected:
  void SetUp() override {
    MasterProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The execute directory of the configuration (SPOOL/execute) exists.
    ASSERT_EQ(mkdir((dir + "/spool/execute").c_str(), 0755), 0);
  }
  // The orders of the threshold actions, in arrival order.
  static std::vector<std::string> orders(const std::vector<std::string>& got) {
    std::vector<std::string> out;
    for (const std::string& g : got) {
      const int n = atoi(g.c_str() + g.find(' ') + 1);
      if (n == 45 || n == 46 || n == 111 || n == 112 || n == 113 || n == 145) out.push_back(g);
    }
    return out;
  }
};

TEST_F(MasterFsMonitor, ASuspendDrainsTheLocalDaemonsAndThenStopsTheLogs) {
  configure("");
  ASSERT_TRUE(startMaster());
  ASSERT_GT(pidOf("Zorq_startd"), 0);
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  // Monitoring runs by default, with thresholds that never act.
  EXPECT_EQ(count(mail(), "Zorqen suspended"), 0u);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());

  configure("FS_SUSPEND = " + kHuge + "\nFS_NOTIFY = " + kHuge + "\nINODE_NOTIFY = " + kHuge + "\n");
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(within(30, [&] { return orders(local.got()).size() >= 4; }))
      << ::testing::PrintToString(local.got()) << " refused " << local.startd.refused() << " "
      << local.schedd.refused();
  // Each daemon is drained while the text is built, before logging is switched off after
  // the mail (the two daemons' queues deliver independently of each other).
  for (const char* who : {"schedd", "startd"}) {
    std::vector<std::string> mine;
    for (const std::string& o : orders(local.got()))
      if (o.rfind(who, 0) == 0) mine.push_back(o);
    EXPECT_EQ(mine, (std::vector<std::string>{std::string(who) + " 45", std::string(who) + " 111"}));
  }
  ASSERT_TRUE(within(20, [&] {
    return count(mail(), "Subject: Available Inodes Low") == 1 &&
           count(mail(), "Subject: File System Size Low") == 1 &&
           count(mail(), "Subject: Zorqen suspended") == 1;
  })) << mail();
  // Log, spool and execute directories share the test's file system: one monitor of each kind.
  const std::string dirs = "\nDirectory(ies) =" + dir + ", " + dir + "/spool, " + dir + "/spool/execute\n";
  EXPECT_EQ(count(mail(), dirs + "File System Size has fallen below the specified lower Suspend "
                                 "threshhold of 4.0 EB\nit is currently at "),
            1u);
  EXPECT_EQ(count(mail(), "\nZorqen logs are being stopped\nSchedd is being drained\nStartd is "
                          "being drained\n"),
            1u);
  EXPECT_EQ(count(mail(), dirs + "Available Inodes has fallen below the specified lower Notify "
                                 "threshhold of 4.0 E\n"),
            1u);
  // The suspension's own lines reached the log before it was switched off.
  EXPECT_TRUE(logged("Startd is being drained"));
  EXPECT_TRUE(logged("Logs being turned off"));
  // The notify thresholds, checked after the suspend, mailed but no longer logged.
  EXPECT_EQ(count(log(), "lower Notify threshhold"), 0u);
  EXPECT_TRUE(master->running());
}

// Rereads after a suspension: one that keeps the suspend range suspends nothing again; one
// that no longer has it resumes the daemons and the logs, once. FS_INTERVAL past the longest
// period is clamped.
TEST_F(MasterFsMonitor, ARereadKeepsASuspensionOrUndoesIt) {
  configure("FS_INTERVAL = 40000\n");
  ASSERT_TRUE(startMaster());
  ASSERT_GT(pidOf("Zorq_startd"), 0);
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  // Said before the log is opened at start-up.
  EXPECT_EQ(count(readFile(dir + "/master1.out"), "FS_INTERVAL 40000 is above the longest interval of 35791 minutes"), 1u);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  auto mine = [&](const char* who) {
    std::vector<std::string> out;
    for (const std::string& o : orders(local.got()))
      if (o.rfind(who, 0) == 0) out.push_back(o.substr(o.find(' ') + 1));
    return out;
  };
  const std::vector<std::string> suspended{"45", "111"}, resumed{"45", "111", "46", "111"};
  configure("FS_SUSPEND = " + kHuge + "\nFS_NOTIFY = " + kHuge + "\n");
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(within(30, [&] { return mine("schedd") == suspended && mine("startd") == suspended; }))
      << ::testing::PrintToString(local.got());
  // The same suspend range; a changed notify range mails again, which shows the reread done.
  configure("FS_SUSPEND = " + kHuge + "\nFS_NOTIFY = 4611686018427387903 4611686018427387905\n");
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(within(30, [&] { return count(mail(), "Subject: File System Size Low") == 2; })) << mail();
  configure("");
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(within(30, [&] { return mine("schedd").size() >= 4 && mine("startd").size() >= 4; }))
      << ::testing::PrintToString(local.got());
  EXPECT_EQ(mine("schedd"), resumed);
  EXPECT_EQ(mine("startd"), resumed);
  EXPECT_EQ(count(mail(), "Subject: Zorqen suspended"), 1u);
  EXPECT_TRUE(within(20, [&] { return count(mail(), "Subject: Zorqen resumed") == 1; })) << mail();
  EXPECT_EQ(count(mail(), "File System Size is no longer watched with the Suspend threshhold of 4.0 EB"), 1u);
  // Logging is back on: the next reread is logged.
  const std::string pass = "Initializing file system monitor for log directory";
  const size_t passes = count(log(), pass);
  ASSERT_TRUE(master->signal(SIGHUP));
  EXPECT_TRUE(logged(pass, passes + 1));
}

TEST_F(MasterFsMonitor, ATerminateEndsTheMasterAndItsDaemons) {
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "at start-up" : "at a reread");
    const std::string terminate = "FS_TERMINATE = " + kHuge + "\n";
    configure(atStart ? terminate : "");
    ASSERT_TRUE(startMaster());
    pid_t schedd = -1;
    if (!atStart) {
      schedd = pidOf("Zorq_schedd");
      ASSERT_GT(schedd, 0);
      configure(terminate);
      ASSERT_TRUE(master->signal(SIGHUP));
    }
    expectExit(0);
    if (schedd > 0) {
      EXPECT_TRUE(event("Zorq_schedd", "term", schedd));
    }
    EXPECT_EQ(count(mail(), "Subject: Zorqen terminated"), atStart ? 1u : 2u);
    EXPECT_GE(count(mail(), "Zorqen is being terminated because Filesystem ID = "), 1u);
    // Before the log is opened at start-up the master writes to its output.
    const std::string written = atStart ? readFile(dir + "/master" + std::to_string(runs) + ".out") : log();
    EXPECT_EQ(count(written, "has fallen below the specified lower Terminate threshhold of 4.0 EB"), 1u);
  }
}

}  // namespace
