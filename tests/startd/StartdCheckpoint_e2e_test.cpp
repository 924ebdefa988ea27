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

#include <gtest/gtest.h>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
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
  FakePeer master([&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 94) return;
    s.decode();
    auto* d = new DrovaneCkptParms;
    d->get_ref("test");
    Element* e = d;
    if (Element::route_decode(s, e) && e == d) {
      std::lock_guard<std::mutex> g(m);
      got = std::string(d->stepId.data()) + " " + d->requesterHost.data() + " " + d->typeName() + " uid " +
            std::to_string(d->credential() ? d->credential()->uid : -1) + " dir " + d->ckptDir.data();
    }
    d->rel_ref("test");
  });
  stepFlags = StepVars::DROVANE;
  owner = 4321;
  start("MASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n");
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

  auto notice = [&](const std::string& id, int event) {
    auto* d = new CkptUpdateData;
    d->get_ref("test");
    d->stepId = id.c_str();
    d->event = event;
    // As the master of this machine sends it: root, with the master's route kind.
    SocketConnection* c = connectLocal(cluster.comm() + "/startd_sun");
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, static_cast<int>(route_flag_word(ROUTE_MASTER, ROUTE_STARTD, 93)), false));
    s.encode();
    Element* e = d;
    EXPECT_TRUE(Element::route_element(s, e) && s.endofrecord(1));
    d->rel_ref("test");
  };
  notice(step, CkptUpdateData::START);
  notice(step, CkptUpdateData::END);
  EXPECT_TRUE(within(10, [&] {
    return schedd.checkpointEvents(step) == std::vector<int>{CkptUpdateData::START, CkptUpdateData::END};
  }));
  stepFlags = 0;
  const std::string plain = "localhost.43.1";
  ASSERT_EQ(startStep(plain), 1);
  ASSERT_TRUE(schedd.waitState(plain, 4));
  notice(plain, CkptUpdateData::START);
  EXPECT_TRUE(daemon->waitOutput("checkpoint START of step " + plain + " from the master", 10));
  EXPECT_TRUE(schedd.checkpointEvents(plain).empty());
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
