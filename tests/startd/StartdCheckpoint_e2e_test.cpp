// Zorq_startd between a step's job queue daemon and its starter (the test double), for what is
// not a step's start or end: checkpoint orders (94) and the starter's checkpoint events (93:
// the permission it asks, the events relayed, the time limits watched), the checkpoint of a
// step under the checkpoint product through the local master, the spool move (156), the spawn
// hand-over on "_pos_sun" (zqspawn), and adapter windows that could not be cleaned (92).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/trans/StarterLinks.h"
#include "tests/commands/ToolRun.h"
#include "tests/startd/StartdFixture.h"

using namespace zqtest;
using namespace startd_test;

namespace {

// A checkpoint order as the step's job queue daemon makes it: its integrity words over every
// field (spoil changes a field after they were made).
CkptParms* ckptOrder(const std::string& step, int64_t soft = -1, int64_t hard = -1, bool spoil = false) {
  auto* p = new CkptParms(CmdParms::CMD_SCHEDD);
  p->get_ref("test");
  p->cmdNumber = 94;
  p->stepId = step.c_str();
  p->requesterHost = "localhost";
  p->ckpt_type = CkptParms::CKPT_CONTINUE;
  p->limit.soft = soft;
  p->limit.hard = hard;
  enCryptData(p, p->integrity);
  if (spoil) p->ckpt_type = CkptParms::CKPT_TERMINATE;
  return p;
}

class Checkpoints : public StartdProgram {
 public:
  // 94 to the daemon; its answer (1 delivered, 0 not), -9 when none came.
  int order(CkptParms* p) {
    int answer = -9;
    direct(
        94, [&](ZqStream& s) {
          Element* e = p;
          return Element::route_element(s, e) != 0;
        },
        [&](ZqStream& s) { return s.route(answer) != 0; });
    p->rel_ref("test");
    return answer;
  }
  // A checkpoint notice (93) for step as the master of this machine sends it: root, with the
  // master's route kind, on a connection of its own.
  void masterNotice(const std::string& id, int event) {
    auto* d = new CkptUpdateData;
    d->get_ref("test");
    d->stepId = id.c_str();
    d->event = event;
    SocketConnection* c = connectLocal(cluster.comm() + "/startd_sun");
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, static_cast<int>(route_flag_word(ROUTE_MASTER, ROUTE_STARTD, 93)), false));
    s.encode();
    Element* e = d;
    EXPECT_TRUE(Element::route_element(s, e) && s.endofrecord(1));
    d->rel_ref("test");
  }
  // A stand-in for the local master that hands each checkpoint order (94) it gets to took.
  static std::unique_ptr<FakePeer> fakeMaster(std::function<void(DrovaneCkptParms&)> took) {
    return std::make_unique<FakePeer>([took](ZqStream& s, const TransHeader& h, const MungeCredential&) {
      if ((h.route_flag & 0xFFFFFF) != 94) return;
      s.decode();
      auto* d = new DrovaneCkptParms;
      d->get_ref("test");
      Element* e = d;
      if (Element::route_decode(s, e) && e == d) took(*d);
      d->rel_ref("test");
    });
  }
  // The answers the starter of step logged for its checkpoint requests, in order.
  std::vector<int> answers(const std::string& step, const std::string& what = "ckpt answer ") {
    std::vector<int> out;
    const std::string log = "\n" + starterLog(step), key = "\n" + what;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
      out.push_back(atoi(log.c_str() + at + key.size()));
    return out;
  }
};

// The starter's request for permission (93 event 0) as the step and the machine stand: granted
// when nothing stands in the way; refused while a checkpoint of the step runs, while the step
// is preempted, while the machine is suspended, and while it is flushing once the flush's own
// checkpoint was granted.
TEST_F(Checkpoints, APermissionIsGrantedOnlyWhenNothingStandsInTheWay) {
  unsetenv("FAKE_STARTER_CKPT");  // granted checkpoints run on: they never end here
  start("CLASS = small(4) big\n");
  const std::string plain = "localhost.40.0", preempted = "localhost.40.1", suspended = "localhost.40.2",
                    flushed = "localhost.40.3";
  for (const std::string& s : {plain, preempted, suspended, flushed}) {
    ASSERT_EQ(startStep(s), 1);
    ASSERT_TRUE(schedd.waitState(s, 4));
  }
  ASSERT_EQ(command(preempted, 95), 1);
  ASSERT_TRUE(daemon->waitOutput("the tasks of step " + preempted, 10));
  struct Case {
    const char* name;
    std::string step;
    std::function<void()> before;
    const char* logged;
    std::vector<int> expect;  // every answer logged so far for the step
  } cases[] = {
      {"none", plain, [] {}, "ckpt answer ", {1}},
      {"checkpointing", plain, [] {}, "ckpt answer ", {1, 0}},
      {"preempted", preempted, [] {}, "ckpt answer ", {0}},
      {"suspended", suspended, [&] { local(48); }, "ckpt answer ", {0}},
      // 47 sends every starter its flush (SIGUSR2): this one's checkpoint is granted...
      {"flush", flushed, [&] { local(46), local(47); }, "flush ckpt answer ", {1}},
      // ... and no further one while the machine flushes.
      {"flushing", flushed, [] {}, "ckpt answer ", {0}},
  };
  for (Case& c : cases) {
    c.before();
    if (std::string(c.logged) == "ckpt answer ") {
      ASSERT_EQ(order(ckptOrder(c.step)), 1) << c.name;
    }
    EXPECT_TRUE(within(10, [&] { return answers(c.step, c.logged) == c.expect; }))
        << c.name << ": " << starterLog(c.step);
  }
  // The granted one started, the refused one could not; both went on to the job queue daemon
  // (a request is only answered).
  EXPECT_EQ(schedd.checkpointEvents(plain).at(0), CkptUpdateData::START);
  EXPECT_EQ(schedd.checkpointEvents(preempted).at(0), CkptUpdateData::START_FAILURE);
}

// A checkpoint ordered through the job queue daemon: the order reaches the starter, whose
// start and end come back to the job queue daemon. An order whose integrity words do not match
// its fields, or that comes from another job queue daemon, reaches nobody.
TEST_F(Checkpoints, AnOrderedCheckpointComesBackWithItsEvents) {
  moreMachines = " 127.0.0.2";
  setenv("FAKE_STARTER_CKPT", "end", 1);
  start();
  unsetenv("FAKE_STARTER_CKPT");
  const std::string step = "localhost.41.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  EXPECT_EQ(order(ckptOrder(step, -1, -1, true)), 0);
  EXPECT_TRUE(daemon->waitOutput("fails its integrity check", 10));
  int answer = -9;
  CkptParms* other = ckptOrder(step);
  direct(
      94, [&](ZqStream& s) {
        Element* e = other;
        return Element::route_element(s, e) != 0;
      },
      [&](ZqStream& s) { return s.route(answer) != 0; }, "127.0.0.2", "127.0.0.2");
  other->rel_ref("test");
  EXPECT_EQ(answer, 0) << "another job queue daemon's order";
  EXPECT_EQ(starterLog(step).find("checkpoint order"), std::string::npos);

  EXPECT_EQ(order(ckptOrder(step)), 1);
  ASSERT_TRUE(within(20, [&] {
    return schedd.checkpointEvents(step) == std::vector<int>{CkptUpdateData::START, CkptUpdateData::END};
  })) << starterLog(step);
  EXPECT_NE(starterLog(step).find("checkpoint order continue"), std::string::npos);
  // The checkpoint has ended: a new one may start.
  EXPECT_EQ(order(ckptOrder(step)), 1);
  EXPECT_TRUE(within(10, [&] { return answers(step) == std::vector<int>{1, 1}; })) << starterLog(step);
}

// A starter speaks only for its own step: checkpoint events about another step sent by one
// step's starter are dropped there, and that step's own checkpoint is granted as if they had
// never come.
TEST_F(Checkpoints, AnotherStepsStarterChangesNothingOfAStepsCheckpoint) {
  const std::string mine = "localhost.45.0", other = "localhost.45.1";
  setenv("FAKE_STARTER_CKPT_ABOUT", other.c_str(), 1);
  start("CLASS = small(4) big\n");
  unsetenv("FAKE_STARTER_CKPT_ABOUT");
  for (const std::string& s : {mine, other}) {
    ASSERT_EQ(startStep(s), 1);
    ASSERT_TRUE(schedd.waitState(s, 4));
  }
  // The starter of mine asks for a checkpoint of other: refused, and its start failure about
  // other goes nowhere.
  ASSERT_EQ(order(ckptOrder(mine)), 1);
  EXPECT_TRUE(within(10, [&] { return answers(mine) == std::vector<int>{0}; })) << starterLog(mine);
  EXPECT_TRUE(daemon->waitOutput("a checkpoint REQUEST of step " + other + " from process", 10));
  EXPECT_TRUE(daemon->waitOutput("a checkpoint START_FAILURE of step " + other + " from process", 10));
  EXPECT_TRUE(schedd.checkpointEvents(other).empty());
  // other's own starter is granted its checkpoint: nothing of the forged request stayed.
  ASSERT_EQ(order(ckptOrder(other)), 1);
  EXPECT_TRUE(within(10, [&] { return answers(other) == std::vector<int>{1}; })) << starterLog(other);
  EXPECT_TRUE(within(10, [&] { return schedd.checkpointEvents(other) == std::vector<int>{CkptUpdateData::START}; }));
}

// The order's checkpoint time limits count from the checkpoint's start: the soft notice (78
// type 5) comes first, then the hard one (type 4).
TEST_F(Checkpoints, ACheckpointThatRunsTooLongGetsItsSoftThenItsHardNotice) {
  unsetenv("FAKE_STARTER_CKPT");
  start();
  const std::string step = "localhost.42.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_EQ(order(ckptOrder(step, 1, 2)), 1);
  ASSERT_TRUE(within(20, [&] { return starterLog(step).find("limit 4 ") != std::string::npos; }))
      << starterLog(step) << daemon->output();
  const std::string log = starterLog(step);
  EXPECT_LT(log.find("limit 5 hard 2 soft 1 kind 19"), log.find("limit 4 hard 2 soft 1 kind 19")) << log;
  EXPECT_EQ(zqtest::count(log, "limit 5 "), 1u);
}

// A step under the checkpoint product is checkpointed by the local master: the order goes
// there (with the owner's credential, this machine as the one that asks), and the master's
// notices (93 with route kind 9) are relayed to the job queue daemon. A master's notice for a
// step that is not under the product is dropped.
TEST_F(Checkpoints, AStepUnderTheCheckpointProductGoesThroughTheLocalMaster) {
  std::mutex m;
  std::string got;
  auto master = fakeMaster([&](DrovaneCkptParms& d) {
    std::lock_guard<std::mutex> g(m);
    got = std::string(d.stepId.data()) + " " + d.requesterHost.data() + " " + d.typeName() + " uid " +
          std::to_string(d.credential() ? d.credential()->uid : -1) + " dir " + d.ckptDir.data();
  });
  stepFlags = StepVars::DROVANE;
  owner = 4321;
  start("MASTER_STREAM_PORT = " + std::to_string(master->port()) + "\n");
  const std::string step = "localhost.43.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_EQ(order(ckptOrder(step)), 1);
  ASSERT_TRUE(within(10, [&] {
    std::lock_guard<std::mutex> g(m);
    return !got.empty();
  }));
  EXPECT_EQ(got, step + " " + host + " continue uid 4321 dir ");
  EXPECT_EQ(starterLog(step).find("checkpoint order"), std::string::npos) << "not the starter's";

  auto notice = [&](const std::string& id, int event) { masterNotice(id, event); };
  // Each notice comes on a connection of its own, as the master's queue sends them, and is
  // relayed in the order the daemon took them: the end is sent once the start was relayed, as
  // the master sends it only after its helper ran.
  notice(step, CkptUpdateData::START);
  ASSERT_TRUE(within(10, [&] { return schedd.checkpointEvents(step) == std::vector<int>{CkptUpdateData::START}; }));
  notice(step, CkptUpdateData::END);
  EXPECT_TRUE(within(10, [&] {
    return schedd.checkpointEvents(step) == std::vector<int>{CkptUpdateData::START, CkptUpdateData::END};
  }));
  // A next order's end taken before its start (the two connections overtook each other): the
  // late start is dropped, and the order after it is taken as before.
  ASSERT_EQ(order(ckptOrder(step)), 1);
  notice(step, CkptUpdateData::END);
  ASSERT_TRUE(within(10, [&] { return schedd.checkpointEvents(step).size() == 3; }));
  notice(step, CkptUpdateData::START);
  EXPECT_TRUE(daemon->waitOutput("the checkpoint START of step " + step + " comes after its end; it is dropped.", 10));
  ASSERT_EQ(order(ckptOrder(step)), 1);
  notice(step, CkptUpdateData::START);
  ASSERT_TRUE(within(10, [&] { return schedd.checkpointEvents(step).size() == 4; }));
  notice(step, CkptUpdateData::END);
  EXPECT_TRUE(within(10, [&] { return schedd.checkpointEvents(step).size() == 5; }));
  EXPECT_EQ(schedd.checkpointEvents(step),
            (std::vector<int>{CkptUpdateData::START, CkptUpdateData::END, CkptUpdateData::END, CkptUpdateData::START,
                              CkptUpdateData::END}));
  stepFlags = 0;
  const std::string plain = "localhost.43.1";
  ASSERT_EQ(startStep(plain), 1);
  ASSERT_TRUE(schedd.waitState(plain, 4));
  notice(plain, CkptUpdateData::START);
  EXPECT_TRUE(daemon->waitOutput("checkpoint START of step " + plain + " from the master", 10));
  EXPECT_TRUE(schedd.checkpointEvents(plain).empty());
}

// The whole road of a checkpoint under the product, with the real master and the real helper:
// the job queue daemon's order goes through this daemon to the local master, which runs
// zq_vesk-checkpoint as the step's owner; the product checkpoints the job's task into the
// step's checkpoint directory and the helper makes it current; the start and the end come
// back through this daemon to the job queue daemon. An abort sent for a checkpoint limit
// interrupts the running helper, whose end carries the soft-limit message; an order from
// another machine runs nothing.
// A checkpoint the master runs for a step under the product that outlasts its time limit is
// aborted at the master, which is told it is for the limit; the starter, which runs no
// checkpoint of its own, gets no limit notice.
TEST_F(Checkpoints, AMastersCheckpointPastItsTimeLimitIsAbortedThere) {
  std::mutex m;
  std::vector<std::string> got;
  auto master = fakeMaster([&](DrovaneCkptParms& d) {
    std::lock_guard<std::mutex> g(m);
    got.push_back(std::string(d.typeName()) + " abort-flag " + std::to_string(d.limitAbort) + " soft " +
                  std::to_string(d.limit.soft) + " hard " + std::to_string(d.limit.hard));
  });
  auto orders = [&] {
    std::lock_guard<std::mutex> g(m);
    return got;
  };
  unsetenv("FAKE_STARTER_CKPT");
  stepFlags = StepVars::DROVANE;
  start("MASTER_STREAM_PORT = " + std::to_string(master->port()) + "\n");
  const std::string step = "localhost.48.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_EQ(order(ckptOrder(step, 1, 2)), 1);
  ASSERT_TRUE(within(10, [&] { return orders().size() == 1; }));
  // The master's start notice, as it sends it once its helper runs.
  masterNotice(step, CkptUpdateData::START);
  ASSERT_TRUE(within(20, [&] { return orders().size() >= 2; })) << daemon->output();
  EXPECT_EQ(orders()[0], "continue abort-flag 0 soft 1 hard 2");
  EXPECT_EQ(orders()[1], "abort abort-flag 1 soft 1 hard 2");
  EXPECT_EQ(starterLog(step).find("limit 5 "), std::string::npos) << starterLog(step);
  stepFlags = 0;
}

TEST_F(Checkpoints, AStepUnderTheCheckpointProductIsCheckpointedByTheMasterAndTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the helper as another user: needs root";
  if (access("/usr/lib64/libvesk.so", R_OK) != 0)
    GTEST_SKIP() << "the checkpoint product is not installed (the install-vesk target does it)";
  const std::string user = "zqvck" + std::to_string(getpid());
  if (system(("userdel " + user + " >/dev/null 2>&1").c_str()) != 0) {
  }
  ASSERT_EQ(userDb("useradd -M -N -s /bin/false", user), 0);
  struct Gone {
    std::string user;
    ~Gone() {
      if (system(("userdel " + user + " >/dev/null 2>&1").c_str()) != 0) {
      }
    }
  } gone{user};
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string dir = cluster.dir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
  auto owned = [&](const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  };
  // The helper lies beside the configured starter.
  const std::string binDir = dir + "/bin";
  ASSERT_EQ(mkdir(binDir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(bin("tests/startd/zq_fake_starter").c_str(), (binDir + "/Zorq_starter").c_str()), 0);
  ASSERT_EQ(symlink(bin("helpers/zq_vesk-checkpoint").c_str(), (binDir + "/zq_vesk-checkpoint").c_str()), 0);
  // The job under the product: one task of the owner, registered in the product's run directory.
  const std::string jobId = "zqjob" + std::to_string(getpid());
  const std::string run = dir + "/vesk-run", state = dir + "/state", ckpt = dir + "/ckpt";
  owned(run);
  owned(run + "/" + jobId);
  owned(state);
  owned(ckpt);
  std::ofstream(state + "/progress") << "42\n";
  ASSERT_EQ(chown((state + "/progress").c_str(), uid, gid), 0);
  const pid_t task = fork();
  ASSERT_GE(task, 0);
  if (task == 0) {
    setpgid(0, 0);
    if (setgid(gid) == 0 && setuid(uid) == 0) execl("/bin/sleep", "sleep", "300", nullptr);
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{task};
  const std::string record = run + "/" + jobId + "/task." + std::to_string(task);
  std::ofstream(record) << host << "\n0\n" << task << "\n" << state << "\nsleep\n300\n";
  ASSERT_EQ(chown(record.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(record.c_str(), 0600), 0);
  setenv("VESK_RUN_DIR", run.c_str(), 1);

  moreMachines = " 127.0.0.2";
  const int masterPort = freePort(), masterDgram = freePort();
  std::string extra = "MASTER_STREAM_PORT = " + std::to_string(masterPort) +
                            "\nMASTER_DGRAM_PORT = " + std::to_string(masterDgram) + "\nSTARTER = " + binDir +
                            "/Zorq_starter\nMASTER = " + bin("master/Zorq_master") + "\nMASTER_LOG = " + dir +
                            "/MasterLog\nLOG = " + dir + "\nMASTER_DEBUG = D_FULLDEBUG D_CKPT\n";
  // The master validates the daemons' programs, which it does not start here (-n).
  extra += "STARTER_LOG = " + dir + "/StarterLog\n";
  for (const char* kind : {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD"})
    extra += std::string(kind) + " = " + bin("tests/master/zq_daemon_standin") + "\n" + kind + "_LOG = " + dir +
             "/" + kind + ".log\n";
  start(extra);
  const std::string conf = config(extra);
  std::unique_ptr<DaemonProcess> master;
  int masters = 0;
  auto startMaster = [&] {
    // Only the master: this test runs the execute-node daemon itself.
    master = std::make_unique<DaemonProcess>("master/Zorq_master", conf, std::vector<std::string>{"-f", "-n"},
                                             dir + "/master.out." + std::to_string(++masters));
    return master->start() && within(20, [&] { return listening(masterPort); });
  };
  auto masterLog = [&] { return readFile(dir + "/MasterLog"); };
  ASSERT_TRUE(startMaster()) << masterLog();

  stepFlags = StepVars::DROVANE;
  owner = uid;
  ownerGroup = static_cast<int>(gid);
  ownerName = user;
  drovaneJobId = jobId;
  ckptDir = ckpt;
  const std::string step = "localhost.47.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_EQ(order(ckptOrder(step)), 1);
  const std::vector<int> once{CkptUpdateData::START, CkptUpdateData::END};
  ASSERT_TRUE(within(60, [&] { return schedd.checkpointEvents(step) == once; }))
      << masterLog() << daemon->output();
  EXPECT_NE(masterLog().find("CKPT: Invoking \"" + binDir + "/zq_vesk-checkpoint " + jobId + " " + ckpt + "/ckpt_0\""),
            std::string::npos)
      << masterLog();
  EXPECT_NE(masterLog().find("zq_vesk-checkpoint exits with rc=0, termsig=0"), std::string::npos) << masterLog();
  // The product's image of the task, made the current checkpoint by the helper as the owner.
  char link[256] = {};
  EXPECT_GT(readlink((ckpt + "/ckpt_current").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "ckpt_0");
  EXPECT_EQ(readFile(ckpt + "/ckpt_0/0.0/state/progress"), "42\n");
  struct stat st;
  ASSERT_EQ(stat((ckpt + "/ckpt_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(kill(task, 0), 0) << "the task goes on after a checkpoint that lets it";

  // An order from another machine's execute-node daemon naming this one runs nothing.
  const size_t invoked = count(masterLog(), "CKPT: Invoking");
  auto toMaster = [&](int type, int limitAbort, const char* from) {
    SocketConnection* c = from ? connectTcpFrom(from, masterPort) : connectTcp(masterPort);
    if (c == nullptr) return false;
    ZqStream s(c);
    if (!sendHeader(s, 94, true, ZqStream::CURRENT_VERSION, from ? from : "localhost")) return false;
    auto* p = new DrovaneCkptParms(CmdParms::CMD_DAEMON);
    p->get_ref("test");
    p->stepId = step.c_str();
    // As this machine's daemon names it; another machine's names this one.
    p->requesterHost = from ? host.c_str() : "localhost";
    p->ckpt_type = type;
    p->drovaneJobId = jobId.c_str();
    p->ckptDir = ckpt.c_str();
    p->limitAbort = limitAbort;
    auto* cred = new Credential;
    cred->uid = static_cast<int>(uid);
    cred->gid = static_cast<int>(gid);
    cred->userName = user.c_str();
    p->setCredential(cred);
    s.encode();
    Element* e = p;
    const bool sent = Element::route_element(s, e) && s.endofrecord(1);
    p->rel_ref("test");
    return sent;
  };
  ASSERT_TRUE(toMaster(CkptParms::CKPT_CONTINUE, 0, "127.0.0.2"));
  EXPECT_TRUE(within(10, [&] {
    return masterLog().find("The order does not come from the execute-node daemon of the requesting machine") !=
           std::string::npos;
  })) << masterLog();
  EXPECT_EQ(count(masterLog(), "CKPT: Invoking"), invoked) << "the other machine's order ran the helper";

  // A helper that takes its time (the product is slow to start), aborted for its limit.
  master->signal(SIGTERM);
  ASSERT_NE(master->waitExit(30), -1);
  setenv("ZQ_VESK_SLEEP", "120", 1);
  const bool restarted = startMaster();
  unsetenv("ZQ_VESK_SLEEP");
  ASSERT_TRUE(restarted) << masterLog();
  const size_t before = count(masterLog(), "CKPT: Invoking");
  // With its time limits, which the end names after a limit abort.
  ASSERT_EQ(order(ckptOrder(step, 5, 10)), 1);
  ASSERT_TRUE(within(20, [&] { return schedd.checkpointEvents(step).size() == 3; })) << masterLog();
  ASSERT_TRUE(within(20, [&] { return count(masterLog(), "CKPT: Invoking") == before + 1; }));
  // The master keeps its running helper in its state file once it can be aborted.
  ASSERT_TRUE(within(20, [&] { return readFile(dir + "/Zorq_master.ckpt").find(" " + step + "\n") != std::string::npos; }));
  // The abort is sent once the helper takes SIGINT (its handler set), as a limit abort comes
  // long after the start.
  const pid_t helper = atoi(readFile(dir + "/Zorq_master.ckpt").c_str());
  ASSERT_TRUE(within(20, [&] {
    const std::string status = readFile("/proc/" + std::to_string(helper) + "/status");
    const size_t at = status.find("SigCgt:\t");
    return at != std::string::npos && (strtoull(status.c_str() + at + 8, nullptr, 16) & (1ull << (SIGINT - 1)));
  }));
  ASSERT_TRUE(toMaster(CkptParms::CKPT_ABORT, 1, nullptr));
  ASSERT_TRUE(within(30, [&] { return schedd.checkpointEvents(step).size() == 4; })) << masterLog();
  Event end;
  for (const Event& e : schedd.events())
    if (e.number == 93 && e.step == step) end = e;
  EXPECT_EQ(end.state, CkptUpdateData::END);
  EXPECT_EQ(end.returnCode, 1) << end.text;
  EXPECT_NE(end.text.find("Zorq_master: Soft job_wall_clock_soft_limit limit exceeded. Soft limit 5, Hard limit 10"),
            std::string::npos)
      << end.text;
  // The aborted checkpoint did not become the current one.
  memset(link, 0, sizeof link);
  EXPECT_GT(readlink((ckpt + "/ckpt_current").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "ckpt_0");
  // The checkpoint has ended: the daemon grants the next one.
  ASSERT_EQ(order(ckptOrder(step)), 1);
  EXPECT_TRUE(within(20, [&] { return schedd.checkpointEvents(step).size() == 5; }));
  master->signal(SIGTERM);
  master->waitExit(30);
  unsetenv("VESK_RUN_DIR");
}

// 156 from the job queue daemon that took the job over (it names itself): 1 for a step that
// runs here (kept before the answer, passed to the starter), 2 for one it does not know or of
// another dispatch, 3 for one that has ended; refused when the sender is not the host named.
// The step's reports go to the new host from then on, also after a kill -9 right after the
// answer.
TEST_F(Checkpoints, ASpoolMoveSendsTheStepsReportsToTheNewJobQueueDaemon) {
  moreMachines = " 127.0.0.2";
  FakeSchedd moved(schedd.port(), "127.0.0.2");
  ASSERT_TRUE(moved.port() == schedd.port());
  start("", "2,4");
  const std::string running = "localhost.44.0", ended = "localhost.44.1";
  ASSERT_EQ(startStep(running), 1);
  ASSERT_TRUE(schedd.waitState(running, 4));
  ASSERT_EQ(startStep(ended), 1);
  ASSERT_TRUE(schedd.waitState(ended, 4));
  ASSERT_EQ(command(ended, 89), 1);
  ASSERT_TRUE(schedd.waitState(ended, Status::COMPLETED));

  auto move = [&](const std::string& step, int64_t dispatch, const char* from, const std::string& named) {
    int answer = -9;
    direct(
        156,
        [&](ZqStream& s) {
          string id(step.c_str()), h(named.c_str());
          int d = static_cast<int>(dispatch);
          return s.route(id) && s.route(h) && s.route(d);
        },
        [&](ZqStream& s) { return s.route(answer) != 0; }, from, from ? from : "localhost");
    return answer;
  };
  struct Case {
    const char* name;
    std::string step;
    int64_t dispatch;
    const char* from;
    int expect;
  } cases[] = {
      {"unknown step", "localhost.44.9", kDispatch, "127.0.0.2", 2},
      {"another dispatch", running, kDispatch + 1, "127.0.0.2", 2},
      {"ended", ended, kDispatch, "127.0.0.2", 3},
      {"named by another host", running, kDispatch, nullptr, -3},
      {"running", running, kDispatch, "127.0.0.2", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(move(c.step, c.dispatch, c.from, "127.0.0.2"), c.expect) << c.name;
  // Killed right after the answer: the state file had the new host already.
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  const size_t before = schedd.states(running).size();
  start("", "2,4");
  ASSERT_TRUE(moved.waitState(running, 4)) << daemon->output();
  EXPECT_TRUE(within(10, [&] { return starterLog(running).find("move spool 127.0.0.2") != std::string::npos; }));
  // An order of the new job queue daemon ends the step; its end goes there only.
  ASSERT_TRUE(direct(
      56, [&](ZqStream& s) {
        string id(running.c_str());
        return s.route(id) != 0;
      },
      [](ZqStream& s) {
        int a = 0;
        return s.route(a) && a == 1;
      },
      "127.0.0.2", "127.0.0.2"));
  ASSERT_TRUE(moved.waitState(running, Status::VACATED)) << daemon->output();
  EXPECT_EQ(schedd.states(running).size(), before) << "the former job queue daemon heard more";
}

// The spawn hand-over: zqspawn's connection goes to the step's starter, which starts the task
// and answers on it; an unknown step gets -8; a user who is not the step's owner, or a machine
// that is not one of the step's, gets -3 and a log line; a socket under the starter's name that
// another process listens on is given nothing. The daemon keeps no descriptor of a hand-over.
TEST_F(Checkpoints, ATaskSpawnIsHandedToTheStepsOwnStarterOnly) {
  start("", "2,4,pos");
  const std::string step = "localhost.45.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  ASSERT_TRUE(within(10, [&] { return starterLog(step).find("pos socket open") != std::string::npos; }));
  const std::string conf = cluster.dir() + "/Zorq_config";
  int runs = 0;
  auto zqspawn = [&](const std::string& id, const std::string& command) {
    setenv("ZORQ_STEP_ID", id.c_str(), 1);
    ToolRun r = runWithConfig("helpers/zqspawn", conf, {host, command, "now"},
                              cluster.dir() + "/spawn" + std::to_string(++runs) + ".out");
    unsetenv("ZORQ_STEP_ID");
    return r;
  };
  auto fds = [&] {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(daemon->pid()) + "/fd").c_str())) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  };
  ToolRun r = zqspawn(step, "hostname");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "spawned hostname now \n") << r.out << daemon->output();
  EXPECT_NE(starterLog(step).find("handover 167 with a descriptor"), std::string::npos);
  const int held = fds();
  for (int i = 0; i < 5; ++i) zqspawn(step, "true");
  EXPECT_TRUE(within(5, [&] { return fds() <= held; })) << "a descriptor of a hand-over was kept";

  r = zqspawn("localhost.45.9", "true");
  EXPECT_NE(r.out.find("2512-944 The step to start was not found on " + host), std::string::npos) << r.out;

  // Another user; another machine of the cluster (this process names itself localhost).
  const int asNobody = askAs(cluster, 65534, 65534, [&] {
    setenv("ZORQ_CONFIG", conf.c_str(), 1);
    return zq_spawn_mpich_task(host.c_str(), step.c_str(), "true", 0);
  });
  EXPECT_EQ(asNobody, -3);
  EXPECT_TRUE(daemon->waitOutput("a task of step " + step + " for user nobody", 10));
  int answer = -9;
  direct(
      167, [&](ZqStream& s) {
        string id(step.c_str());
        return s.route(id) != 0;
      },
      [&](ZqStream& s) { return s.route(answer) != 0; });
  EXPECT_EQ(answer, -3);
  EXPECT_TRUE(daemon->waitOutput("the asking machine is not a machine of the step", 10));

  // A listener of this process put in the place of a starter's own socket.
  const std::string other = "localhost.45.1";
  ASSERT_EQ(startStep(other), 1);
  ASSERT_TRUE(schedd.waitState(other, 4));
  ASSERT_TRUE(within(10, [&] { return starterLog(other).find("pos socket open") != std::string::npos; }));
  const std::string path = cluster.comm() + "/." + std::to_string(loggedPid(other, "")) + "_pos_sun";
  ASSERT_EQ(unlink(path.c_str()), 0);
  const int trap = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(trap, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(trap, 4), 0);
  r = zqspawn(other, "true");
  EXPECT_NE(r.out.find("2512-942"), std::string::npos) << r.out;
  EXPECT_TRUE(daemon->waitOutput("is not the starter's", 10));
  const int caught = accept4(trap, nullptr, nullptr, SOCK_NONBLOCK);
  char byte;
  EXPECT_TRUE(caught < 0 || recv(caught, &byte, 1, MSG_DONTWAIT) <= 0) << "something was passed to the trap";
  if (caught >= 0) close(caught);
  close(trap);
  unlink(path.c_str());
}

// 92: windows of a switch adapter that could not be cleaned are offered no more: the next
// adapter list (120) has fewer, also after the daemon's restart.
TEST_F(Checkpoints, WindowsThatCouldNotBeCleanedAreNotOfferedAgain) {
  const std::string admin = cluster.writeFile(
      "Zorq_admin", "default: type = class\nsmall: type = class\nbig: type = class\n" + host +
                        ": type = machine\n\tadapter_stanzas = sn0 en0\nsn0: type = adapter\n"
                        "\tadapter_name = sn0\n\tnetwork_type = switch\n\tmax_windows = 16\n"
                        "en0: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n");
  // The starter reports windows 3 and 4 of sn0 as not cleaned.
  start("ADMIN_FILE = " + admin + "\n", "2,swfail:sn0:3/4,4");
  ASSERT_TRUE(within(10, [&] { return collector.last().adapterWindows["sn0"] == 16; }));
  EXPECT_EQ(collector.last().adapterWindows.count("en0"), 1u);
  const std::string step = "localhost.46.0";
  ASSERT_EQ(startStep(step), 1);
  ASSERT_TRUE(schedd.waitState(step, 4));
  EXPECT_NE(starterLog(step).find("switch failure sent"), std::string::npos);
  ASSERT_TRUE(within(10, [&] { return collector.last().adapterWindows["sn0"] == 14; })) << daemon->output();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon->waitExit(10);
  const int reports = collector.reports();
  start("ADMIN_FILE = " + admin + "\n", "2,4");
  ASSERT_TRUE(within(10, [&] { return collector.reports() > reports; }));
  EXPECT_EQ(collector.last().adapterWindows["sn0"], 14);
}

}  // namespace
