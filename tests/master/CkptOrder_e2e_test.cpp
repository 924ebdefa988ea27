// Checkpoint orders (94) at a running master: the helper zq_vesk-checkpoint beside the
// configured starter runs as the job's owner with the product's job id and the checkpoint
// subdirectory; the execute-node daemon that asked hears the start and the end (93) with the
// helper's outcome; an abort order interrupts the helper; an order the master cannot run is
// reported as such, and one from anybody but a daemon runs nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "lib/model/CkptParms.h"
#include "lib/model/Credential.h"
#include "lib/model/SharedRecords.h"
#include "tests/master/LocalDaemons.h"
#include "tests/master/MasterFixture.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

// Runs and is no zombie (a helper whose master was killed is reaped by whoever adopted it).
bool helperRuns(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

const std::string& userName() {
  static const std::string name = "zqckpt" + std::to_string(getpid());
  return name;
}

class MasterCkptOrder : public MasterProgram {
 protected:
  void SetUp() override {
    MasterProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    register_shared_records();
    if (system(("userdel " + userName() + " >/dev/null 2>&1").c_str()) != 0) {
    }
    ASSERT_EQ(userDb("useradd -M -N -s /bin/false", userName()), 0);
    made_ = true;
    struct passwd* pw = getpwnam(userName().c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    bin_ = dir + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    // Where the helper, as the user, says what it was given.
    notes_ = dir + "/notes";
    ASSERT_EQ(mkdir(notes_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(notes_.c_str(), 0777), 0);
    // The starter the master validates; the helper lies beside it.
    std::ofstream(bin_ + "/Zorq_starter") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod((bin_ + "/Zorq_starter").c_str(), 0755), 0);
    configure("STARTER = " + bin_ + "/Zorq_starter\n" + extraConfig());
    ASSERT_TRUE(startMaster());
    ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
    ASSERT_GT(pidOf("Zorq_startd"), 0);
    local_ = std::make_unique<LocalDaemons>(startdPort, scheddPort);
    ASSERT_TRUE(local_->startd.ready());
  }
  void TearDown() override {
    MasterProgram::TearDown();
    if (made_ && system(("userdel " + userName() + " >/dev/null 2>&1").c_str()) != 0) {
    }
  }
  virtual std::string extraConfig() { return ""; }
  void helper(const std::string& body) {
    const std::string path = bin_ + "/zq_vesk-checkpoint";
    std::ofstream(path) << "#!/bin/sh\necho \"$(id -u) $*\" > " << notes_ << "/args\n"
                        << "echo \"$$ ${ZQ_VESK_LOG-unset}\" > " << notes_ << "/vesklog\n"
                        << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // Sends an order; false when it could not be sent.
  static bool order(int port, int type, const std::string& step, const std::string& jobId,
                    int uid, int gid, int limitAbort = 0) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    if (!sendHeader(s, 94, true)) return false;
    auto* p = new DrovaneCkptParms;
    p->get_ref("test");
    p->stepId = step.c_str();
    p->requesterHost = "localhost";
    p->ckpt_type = type;
    p->drovaneJobId = jobId.c_str();
    p->ckptDir = "/ckpt/dir";
    p->limitAbort = limitAbort;
    p->limit.soft = 60;
    p->limit.hard = 120;
    auto* cred = new Credential;
    cred->uid = uid;
    cred->gid = gid;
    cred->userName = userName().c_str();
    p->setCredential(cred);
    s.encode();
    Element* e = p;
    const bool sent = Element::route_element(s, e) && s.endofrecord(1);
    p->rel_ref("test");
    return sent;
  }
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    for (const std::string& g : local_->got())
      if (g.rfind("startd 93", 0) == 0) out.push_back(g.substr(10));
    return out;
  }
  bool updatesReach(size_t n) {
    return within(30, [&] { return updates().size() >= n; });
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
  std::string bin_, notes_;
  std::unique_ptr<LocalDaemons> local_;
};

TEST_F(MasterCkptOrder, TheHelperRunsAsTheOwnerAndItsOutcomeIsReported) {
  const struct {
    int type;
    const char* body;
    const char* args;  // after the uid
    std::string end;   // the end notice: event, return code, error text
  } cases[] = {
      {CkptParms::CKPT_CONTINUE, "exit 0", "job.7 /ckpt/dir/ckpt_0", "3 0 "},
      {CkptParms::CKPT_HOLD, "echo helper trouble >&2\nexit 3", "job.7 /ckpt/dir/ckpt_0 -k",
       "3 3 helper trouble\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    unlink((notes_ + "/args").c_str());
    helper(c.body);
    ASSERT_TRUE(order(masterPort, c.type, "h.1.0", "job.7", uid_, gid_));
    ASSERT_TRUE(updatesReach(seen + 2));
    const std::vector<std::string> got = updates();
    EXPECT_EQ(got[seen], "1 0 ");
    EXPECT_EQ(got[seen + 1], c.end);
    seen += 2;
    EXPECT_EQ(readFile(notes_ + "/args"), std::to_string(uid_) + " " + c.args + "\n");
    // Without checkpoint tracing the helper gets no trace log.
    EXPECT_EQ(readFile(notes_ + "/vesklog").substr(readFile(notes_ + "/vesklog").find(' ') + 1),
              "unset\n");
  }
}

// With checkpoint tracing on, the helper traces into the log directory, in a file named by
// its own process id.
class MasterCkptOrderTraced : public MasterCkptOrder {
 protected:
  std::string extraConfig() override { return "MASTER_DEBUG = D_FULLDEBUG D_CKPT\n"; }
};

TEST_F(MasterCkptOrderTraced, TheHelperGetsItsTraceLogInTheLogDirectory) {
  helper("exit 0");
  ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.1.0", "job.7", uid_, gid_));
  ASSERT_TRUE(updatesReach(2));
  const std::string said = readFile(notes_ + "/vesklog");
  const size_t blank = said.find(' ');
  ASSERT_NE(blank, std::string::npos) << said;
  const std::string log = dir + "/ckptlog." + said.substr(0, blank);
  EXPECT_EQ(said.substr(blank + 1), log + "\n");
  // Made by the master for the owner, in a log directory the owner cannot write to.
  struct stat st;
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(access(dir.c_str(), W_OK), 0) << "root's";
}

// A master killed while its helper runs: the restarted master ends the helper left behind and
// tells the execute-node daemon that the step's checkpoint ended (-1); the step can be
// checkpointed again.
TEST_F(MasterCkptOrder, AHelperLeftByAKilledMasterIsEndedAndReportedAtTheRestart) {
  helper("exec sleep 120");
  ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.4.0", "job.4", uid_, gid_));
  ASSERT_TRUE(within(20, [&] { return !readFile(notes_ + "/args").empty(); }));
  ASSERT_TRUE(updatesReach(1));
  const std::string state = dir + "/Zorq_master.ckpt";
  ASSERT_TRUE(within(10, [&] { return readFile(state).find(" localhost h.4.0\n") != std::string::npos; }))
      << readFile(state);
  const pid_t helperPid = atoi(readFile(state).c_str());
  ASSERT_TRUE(helperRuns(helperPid));
  ASSERT_TRUE(master->signal(SIGKILL));
  ASSERT_NE(master->waitExit(20), -1);
  ASSERT_TRUE(helperRuns(helperPid)) << "the helper outlives its master";
  // The ports are free again for the new master's start-up check.
  local_.reset();
  for (pid_t pid : startedPids())
    if (alive(pid)) kill(pid, SIGKILL);
  ASSERT_TRUE(startMaster());
  ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
  local_ = std::make_unique<LocalDaemons>(startdPort, scheddPort);
  ASSERT_TRUE(local_->startd.ready());
  ASSERT_TRUE(updatesReach(1));
  EXPECT_EQ(updates()[0].substr(0, 5), "3 -1 ") << updates()[0];
  EXPECT_TRUE(within(10, [&] { return !helperRuns(helperPid); })) << "the helper left behind still runs";
  // The end is queued first, then the file rewritten: a master killed between reports it again.
  EXPECT_TRUE(within(10, [&] { return readFile(state).empty(); })) << readFile(state);
  // A new order for the step runs.
  helper("exit 0");
  ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.4.0", "job.4", uid_, gid_));
  ASSERT_TRUE(updatesReach(3));
  EXPECT_EQ(updates()[1], "1 0 ");
  EXPECT_EQ(updates()[2], "3 0 ");
  EXPECT_TRUE(within(10, [&] { return readFile(state).empty(); })) << readFile(state);
}

TEST_F(MasterCkptOrder, AnAbortInterruptsTheRunningHelper) {
  // Each helper marks when it is ready for the abort: the second only once its trap is set.
  const std::string ready = notes_ + "/ready";
  const struct {
    std::string body;
    int limitAbort;
    const char* end;
  } cases[] = {
      {"echo > " + ready + "\nexec sleep 60", 0,
       "3 -1 Zorq_master: 2512-841 Checkpoint operation failed because the process "
       "initiating the checkpoint terminated abnormally (exit code = 0 signal = 2).\n"},
      {"trap 'exit 1' INT\necho > " + ready + "\nsleep 60 &\nwait", 1, "3 1 Zorq_master: Soft "},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    unlink(ready.c_str());
    helper(c.body);
    ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.2.0", "job.8", uid_, gid_));
    ASSERT_TRUE(within(20, [&] { return access(ready.c_str(), F_OK) == 0; }));
    ASSERT_TRUE(updatesReach(seen + 1));
    ASSERT_TRUE(order(masterPort, CkptParms::CKPT_ABORT, "h.2.0", "job.8", uid_, gid_, c.limitAbort));
    ASSERT_TRUE(updatesReach(seen + 2));
    const std::string end = updates()[seen + 1];
    EXPECT_EQ(end.substr(0, strlen(c.end)), c.end);
    if (c.limitAbort) {
      EXPECT_NE(end.find("limit exceeded. Soft limit 60, Hard limit 120"), std::string::npos) << end;
    }
    seen += 2;
  }
  // No notice for the abort orders themselves.
  EXPECT_EQ(updates().size(), seen);
  // Nothing the helpers started outlives them.
  EXPECT_TRUE(within(10, [&] { return system(("pgrep -u " + userName() + " >/dev/null").c_str()) != 0; }));
}

TEST_F(MasterCkptOrder, AnOrderThatCannotRunIsReportedAndRunsNothing) {
  helper("exit 0");
  // Without the product's job id, and for root: a failure notice, no helper.
  ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.3.0", "", uid_, gid_));
  ASSERT_TRUE(order(masterPort, CkptParms::CKPT_CONTINUE, "h.3.0", "job.9", 0, 0));
  ASSERT_TRUE(updatesReach(2));
  const std::vector<std::string> got = updates();
  EXPECT_EQ(got[0].substr(0, 4), "4 0 ");
  EXPECT_NE(got[0].find("2512-753 Checkpoint of job step h.3.0 failed due to an internal error "
                        "(\"Unable to receive Drovane jobid.\""),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("owner's credential"), std::string::npos) << got[1];
  // From an ordinary user: refused without a notice.
  const int p = masterPort, uid = static_cast<int>(uid_), gid = static_cast<int>(gid_);
  EXPECT_EQ(askAs(cluster, uid_, gid_, [p, uid, gid] {
              return order(p, CkptParms::CKPT_CONTINUE, "h.3.0", "job.9", uid, gid) ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(logged("transaction 94 (CkptOrder) from localhost, user " + userName() +
                     ", refused: only a daemon of the cluster may send it"));
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_EQ(access((notes_ + "/args").c_str(), F_OK), -1) << "the helper ran";
}

}  // namespace
