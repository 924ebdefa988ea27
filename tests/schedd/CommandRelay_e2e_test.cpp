// The job queue daemon's share of commands for other clusters and of moves, as a program with
// a fake negotiator: the relay of a tool's command (135) ends with one answer to the tool when
// the target cluster has no inbound daemon or none can be reached (four attempts each); the
// relayed record acts for the proven caller; answers (136) are taken only from daemons and end
// only a move pending to the answering cluster; 148 cancels only a job from another cluster,
// only for the central manager; 144 cancels or releases only a job being moved; 143 refuses
// what may not move and releases the hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <functional>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/CmdParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/SharedRecords.h"
#include "lib/stream/ZqStream.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

// How a stored test job is made: its steps' states and flags, and its cluster record.
struct Stored {
  int number;
  std::vector<int> states;  // one per step
  int flags = 0;            // every step's
  bool remote = false;      // with a cluster record from cluster "far"
  bool moved = false;       // the record of a move to "far"
};

class CommandRelay : public ScheddFixture {
 protected:
  CommandRelay() { debug = "D_SCHEDD D_MUSTER"; }

  // Stores the jobs, then starts the daemon with a multicluster of three: "here" (this
  // cluster), "none" (no inbound daemon) and "far" (two inbound daemons nobody listens on).
  void startWith(const std::vector<Stored>& jobs) {
    register_shared_records();
    ZqMachine::register_model_kinds();
    {
      JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
      SpoolStore::Batch batch(q);
      for (const Stored& st : jobs) {
        JobSpec spec;
        spec.number = st.number;
        spec.steps = static_cast<int>(st.states.size());
        Job* job = makeJob(spec);
        UiLink<Step>* link = nullptr;
        int i = 0;
        for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link), ++i) {
          s->state = st.states[i];
          s->flags = st.flags;
        }
        if (st.remote || st.moved) {
          ClusterInfo& c = job->makeClusterInfo();
          c.submittingUser = me().c_str();
          c.submittingCluster = "here";
          c.sentToCluster = st.moved ? "far" : "here";
          c.sendingCluster = st.moved ? "here" : "far";
          c.requestedClusters.insert(string(st.moved ? "far" : "here"));
          c.moved = st.moved ? 1 : 0;
        }
        ASSERT_EQ(q.store(*job, st.number), 0);
        job->rel_ref("test");
        for (size_t n = 0; n < st.states.size(); ++n) {
          char name[64];
          snprintf(name, sizeof name, "/job%06d.ickpt.%zu", st.number, n);
          std::ofstream(spool + name) << "#!/bin/sh\n";
        }
      }
      ASSERT_EQ(q.setCluster(100), 0);
      ASSERT_EQ(batch.commit(), 0);
    }
    mail = cluster.dir() + "/mail";
    const int closed = freePort();
    const std::string me = hostName();
    ASSERT_TRUE(launch("CLUSTER_NAME = here\nMAIL_FILE = " + mail + "\n", [&] {
      admin = cluster.writeFile(
          "Zorq_admin",
          "default: type = user\ndefault: type = group\nbatch: type = class\n"
          "here: type = cluster\n\tlocal = true\n\tinbound_schedds = " + me +
              "\n\toutbound_schedds = " + me + "\n"
              "none: type = cluster\n\tcentral_managers = 127.0.0.4\n"
              "far: type = cluster\n\tinbound_schedds = 127.0.0.2 127.0.0.3\n"
              "\tinbound_schedd_port = " + std::to_string(closed) + "\n");
    })) << (daemon ? daemon->output() : "");
  }

  // Sends record as transaction number (as root, or as uid when given); the int answered,
  // -9 when none came.
  int sendRecord(int number, Element* record, uid_t uid = 0) {
    auto ask = [&] {
      SocketConnection* c = connectTcp(port);
      if (c == nullptr) return -9;
      ZqStream s(c);
      s.setTimeout(20);
      if (!sendHeader(s, number, true)) return -9;
      s.encode();
      Element* e = record;
      if (!Element::route_element(s, e) || !s.endofrecord(1)) return -9;
      s.decode();
      int answer = -9;
      return s.route(answer) ? answer : -9;
    };
    return uid == 0 ? ask() : askAs(cluster, uid, uid, ask);
  }
  // 144 (job id, code) as root or as uid; the int answered.
  int sendRemoveMoved(const std::string& id, int code, uid_t uid = 0) {
    auto ask = [&] {
      SocketConnection* c = connectTcp(port);
      if (c == nullptr) return -9;
      ZqStream s(c);
      s.setTimeout(20);
      if (!sendHeader(s, 144, true)) return -9;
      s.encode();
      string text(id.c_str());
      if (!s.route(text) || !s.route(code) || !s.endofrecord(1)) return -9;
      s.decode();
      int answer = -9;
      return s.route(answer) ? answer : -9;
    };
    return uid == 0 ? ask() : askAs(cluster, uid, uid, ask);
  }
  // Whether the daemon's log shows job id's removal starting.
  bool removalStarted(const std::string& id, int seconds) {
    return daemon->waitOutput("REMOVE_STEP: Step " + id + ".0 starting remove", seconds);
  }
  // zqcancel -X cluster on the daemon's configuration: its exit status and output.
  std::pair<int, std::string> cancelOn(const std::string& clusterName) {
    const std::string config = cluster.writeConfig(conf, "Zorq_config.zqcancel");
    DaemonProcess tool("commands/zqcancel", config, {"-X", clusterName, "localhost.1"},
                       cluster.dir() + "/zqcancel-" + clusterName + ".out");
    if (!tool.start()) return {-1, ""};
    const int st = tool.waitExit(90);
    return {st, tool.output()};
  }
  std::string mail;
};

// A tool's command for a cluster without inbound daemons is answered at once; for one whose
// two inbound daemons cannot be reached, after four attempts on each in turn. Either way the
// tool prints the one answer and exits non-zero.
TEST_F(CommandRelay, ARelayThatCannotLeaveAnswersTheToolOnce) {
  ASSERT_NO_FATAL_FAILURE(startWith({}));
  struct Case {
    const char* cluster;
    std::string text;
    int attemptsEach;
  } cases[] = {
      {"none", "RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster \"none\".", 0},
      {"far", "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster far.", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    const auto [status, out] = cancelOn(c.cluster);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << out;
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(count(out, c.text), 1u) << out;
    EXPECT_NE(out.find("2512-283 Cancel command has not been sent"), std::string::npos) << out;
    for (const char* host : {"127.0.0.2", "127.0.0.3"})
      EXPECT_EQ(count(daemon->output(), std::string("to the remote inbound Schedd ") + host + " failed."),
                static_cast<size_t>(c.attemptsEach))
          << daemon->output();
  }
}

// The relayed record speaks for who proved to ask: a user's claim to be root is replaced
// before the record goes on.
TEST_F(CommandRelay, TheRelayedRequestActsForTheProvenCaller) {
  ASSERT_NO_FATAL_FAILURE(startWith({}));
  ZqCancelParms parms;
  parms.get_ref("test");
  parms.userName = "root";
  parms.uid = 0;
  parms.jobs.insert(string("localhost.1"));
  auto* env = new RemoteCmdParms;
  env->get_ref("test");
  env->origHost = "elsewhere.example";
  env->origCluster = "far";
  env->targetCluster = "none";
  env->socketPort = 1;
  parms.setRemote(env);
  env->rel_ref("test");
  EXPECT_EQ(sendRecord(135, &parms, 65534), 0);
  ASSERT_TRUE(daemon->waitOutput("asks cluster none", 20)) << daemon->output();
  const std::string out = daemon->output();
  EXPECT_EQ(out.find("RemoteCmd: user root"), std::string::npos) << out;
  EXPECT_EQ(out.find("elsewhere.example"), std::string::npos) << out;
  EXPECT_NE(out.find("(answers to port 1)"), std::string::npos) << out;
}

// Answers come only from daemons: a user's 136 is refused at the door; a daemon's final
// answer of a move (cmd 143, flags 1) ends only a move pending to the answering cluster, so
// neither a job not being moved nor one being moved to another cluster is cancelled.
TEST_F(CommandRelay, AnAnswerEndsOnlyAMovePendingToTheAnsweringCluster) {
  ASSERT_NO_FATAL_FAILURE(startWith({{1, {Step::IDLE}, 0, false, false},
                                     {2, {Step::IDLE}, Step::MOVING, false, true}}));
  struct Case {
    const char* what;
    std::string job;
    uid_t uid;
    int answer;
    std::string logged;
  } cases[] = {
      {"a user", "localhost.2", 65534, -3, "transaction 136 (RemoteReturnCmd) from localhost, user nobody, refused"},
      {"a job not being moved", "localhost.1", 0, 1,
       "The end of a move of job localhost.1 from cluster here is refused: the job is not being moved."},
      {"a move to another cluster", "localhost.2", 0, 1,
       "The end of a move of job localhost.2 from cluster here is refused: the job is being moved to cluster far."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReturnData r;
    r.get_ref("test");
    r.cmd = 143;
    r.flags = 1;
    r.rc = 0;
    r.jobId = c.job.c_str();
    r.desthostname = "localhost";
    r.socketport = 1;
    EXPECT_EQ(sendRecord(136, &r, c.uid), c.answer);
    EXPECT_TRUE(daemon->waitOutput(c.logged, 20)) << daemon->output();
  }
  EXPECT_FALSE(removalStarted("localhost.1", 2)) << daemon->output();
  EXPECT_FALSE(removalStarted("localhost.2", 0)) << daemon->output();
  EXPECT_EQ(daemon->output().find("Received RemoveMovedJob"), std::string::npos);
}

// 148 comes only from this cluster's central manager and cancels only a job that came from
// another cluster, whose user is mailed; a job of this cluster stays.
TEST_F(CommandRelay, ADuplicateIsRemovedOnlyWhenItCameFromAnotherCluster) {
  ASSERT_NO_FATAL_FAILURE(startWith({{1, {Step::IDLE}, 0, false, false},
                                     {2, {Step::IDLE, Step::IDLE}, 0, true, false}}));
  struct Case {
    const char* what;
    std::string job;
    uid_t uid;
    int answer;
  } cases[] = {
      {"a user", "localhost.2", 65534, -3},
      {"a job of this cluster", "localhost.1", 0, 1},
      {"a job not known", "localhost.9", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.uid == 0 ? sendTextOrder(port, 148, {c.job})
                         : askAs(cluster, c.uid, c.uid, [&] { return sendTextOrder(port, 148, {c.job}); }),
              c.answer);
  }
  EXPECT_TRUE(daemon->waitOutput("RemoveDuplicateRemoteJob for job localhost.1 refused: the job did not come "
                                 "from another cluster.",
                                 20))
      << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("Job localhost.9 not found.", 20));
  EXPECT_FALSE(removalStarted("localhost.1", 1)) << daemon->output();
  EXPECT_FALSE(removalStarted("localhost.2", 0)) << "refused from a user";
  EXPECT_EQ(readFile(mail), "");

  EXPECT_EQ(sendTextOrder(port, 148, {"localhost.2"}), 1);
  EXPECT_TRUE(removalStarted("localhost.2", 20)) << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("REMOVE_STEP: Step localhost.2.1 starting remove", 20));
  ASSERT_TRUE(within(20, [&] { return readFile(mail).find("%%") != std::string::npos; }));
  const std::string m = readFile(mail);
  EXPECT_NE(m.find("To: " + me()), std::string::npos) << m;
  EXPECT_NE(m.find("Zorqen Job step: localhost.2"), std::string::npos) << m;
  EXPECT_NE(m.find("This job has been submitted to cluster here, but there is already a job with the "
                   "same name on that cluster."),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("The job will be cancelled on cluster here."), std::string::npos) << m;
}

// 144 from a daemon: for a job not being moved it changes nothing; code 0 cancels a moved job
// (its user is mailed), another code releases it from the move's hold.
TEST_F(CommandRelay, TheOutcomeOfAMoveCancelsOrReleasesOnlyAJobBeingMoved) {
  ASSERT_NO_FATAL_FAILURE(startWith({{1, {Step::IDLE}, 0, false, false},
                                     {2, {Step::IDLE}, Step::MOVING, false, true},
                                     {3, {Step::IDLE}, Step::MOVING, false, true}}));
  EXPECT_EQ(sendRemoveMoved("localhost.2", 0, 65534), -3) << "a user is refused at the door";
  EXPECT_EQ(sendRemoveMoved("localhost.1", 0), 1);
  EXPECT_TRUE(daemon->waitOutput("RemoveMovedJob for job localhost.1 refused: the job is not being moved.", 20))
      << daemon->output();
  EXPECT_FALSE(removalStarted("localhost.1", 1));
  EXPECT_FALSE(removalStarted("localhost.2", 0));

  EXPECT_EQ(sendRemoveMoved("localhost.3", -1), 1);
  EXPECT_TRUE(daemon->waitOutput("Remove job failed for job localhost.3. The job will be released from hold.", 20));
  EXPECT_EQ(sendRemoveMoved("localhost.3", 0), 1) << "released: no longer being moved";
  EXPECT_TRUE(daemon->waitOutput("RemoveMovedJob for job localhost.3 refused: the job is not being moved.", 20))
      << daemon->output();

  EXPECT_EQ(sendRemoveMoved("localhost.2", 0), 1);
  EXPECT_TRUE(removalStarted("localhost.2", 20)) << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("Job localhost.2 moved to far. The job will be cancelled on this cluster.", 20));
  ASSERT_TRUE(within(20, [&] { return readFile(mail).find("%%") != std::string::npos; }));
  const std::string m = readFile(mail);
  EXPECT_NE(m.find("Your job has been moved to cluster far."), std::string::npos) << m;
  EXPECT_NE(m.find("The job will be cancelled on cluster here."), std::string::npos) << m;
  EXPECT_FALSE(removalStarted("localhost.3", 0));
}

// 143 refuses a job that is not there, a step that is not idle (the steps marked before it are
// released again) and a job already being moved (its hold stays).
TEST_F(CommandRelay, AMoveRefusesWhatMayNotMove) {
  ASSERT_NO_FATAL_FAILURE(startWith({{1, {Step::IDLE, Step::HOLD}, 0, false, false},
                                     {2, {Step::IDLE}, Step::MOVING, false, true}}));
  struct Case {
    const char* job;
    std::string text;
    bool released;
  } cases[] = {
      {"localhost.9", "Zorq_schedd: Cannot move job localhost.9 because the job was not found.", false},
      {"localhost.1",
       "Zorq_schedd: 2512-383 Cannot move job localhost.1 because step localhost.1.1 is not in an idle "
       "state. Current state is Hold",
       true},
      {"localhost.2",
       "Zorq_schedd: 2512-388 Cannot move job localhost.2 because the job is already in the process of "
       "being moved.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    ZqMoveJobParms parms;
    parms.get_ref("test");
    parms.jobId = c.job;
    parms.targetCluster = "far";
    auto* env = new RemoteCmdParms;
    env->get_ref("test");
    env->origHost = "localhost";
    env->socketPort = 1;
    env->targetCluster = "far";
    parms.setRemote(env);
    env->rel_ref("test");
    EXPECT_EQ(sendRecord(143, &parms), -1) << "answered at once";
    EXPECT_TRUE(daemon->waitOutput(c.text, 20)) << daemon->output();
  }
  // Only the refused job whose first step was marked is released: its step is idle and
  // unmarked again, and the central manager is told to let it go.
  EXPECT_TRUE(negotiator->waitReceived(40, 20));
  stop();
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0);
  q.scan([&](Job* j) {
    UiLink<Step>* link = nullptr;
    Step* s = j->getFirstJobStep(link);
    if (strcmp(j->name.data(), "localhost.1") == 0) { EXPECT_EQ(s->flags & Step::MOVING, 0); }
    if (strcmp(j->name.data(), "localhost.2") == 0) { EXPECT_NE(s->flags & Step::MOVING, 0) << "still being moved"; }
    j->rel_ref("JobQueue::scan");
    return 0;
  });
}

}  // namespace
