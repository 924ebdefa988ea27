// A lost job queue daemon's spool moved with our execute-node daemon, on three hosts in network
// namespaces: the central manager's job queue daemon holds a running job (on the execute
// machine's Zorq_startd), an idle one, and one whose store says it runs there although the
// execute-node daemon never heard of it. That daemon stops (its master held, so nothing starts
// it again) and zqmovespool hands its spool to the job queue daemon of the third host: every
// job is reported transferred, the execute-node daemon learns the new host for the running
// step (whose end then reaches the new daemon), and the unknown step goes back to idle.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/trans/Machine.h"
#include "tests/e2e/NamespacedHosts.h"
#include "zqapi/store/JobQueue.h"

namespace {

using namespace zqtest;
using namespace e2e;

enum { OLD = 1, EXEC = 2, NEW = 3 };

class SpoolMoveHosts : public NamespacedHosts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpHosts(4, "zqsm", "10.238")); }
  void TearDown() override {
    if (held > 0) kill(held, SIGCONT);
    tearDownHosts({"MasterLog", "NegotiatorLog", "SchedLog", "StartLog"},
                  {"MOVE_SPOOL", "tep", "annot", "efused", "rror", "spool move"});
  }
  void startHost(int i) {
    writeConfig(i, hostConfig(i) +
                       "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\nSTARTD_DEBUG = D_FULLDEBUG\n"
                       "MOVE_SPOOL_WAIT = 120\n" +
                       (i == EXEC ? "SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = true\nCLASS = No_Class(1)\n"
                                  : "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"));
    ASSERT_NO_FATAL_FAILURE(startMaster(i));
  }
  // zqsubmit at the old host as the test user of a job that runs body; the job id.
  std::string submit(const std::string& name, const std::string& body) {
    const std::string file = home + "/" + name + ".cmd";
    std::ofstream(file) << "#!/bin/sh\n# @ job_name = " << name << "\n# @ initialdir = " << home
                        << "\n# @ output = " << name << ".out\n# @ queue\n" << body << "\n";
    EXPECT_EQ(chown(file.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(file.c_str(), 0755), 0);
    const Ran r = runInNamespace(nets->names[OLD], addr(OLD), configFile(OLD), home,
                                 {"runuser", "-u", user, "--", build + "/commands/zqsubmit", file},
                                 dir + "/submit." + name, 60);
    const std::string key = "The job \"";
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return "";
    return r.out.substr(at + key.size(), r.out.find('"', at + key.size()) - at - key.size());
  }
  bool negotiatorSays(const std::string& text, int seconds = 90) {
    return within(seconds, [&] { return log(OLD, "NegotiatorLog").find(text) != std::string::npos; });
  }
  pid_t held = -1;  // the old host's master, stopped by the test
};

TEST_F(SpoolMoveHosts, ALostDaemonsJobsMoveAndTheExecuteNodeFollows) {
  startHost(OLD);
  startHost(EXEC);
  ASSERT_TRUE(negotiatorSays("Schedd on machine " + addr(OLD) + " is up"));
  ASSERT_TRUE(negotiatorSays("STARTD update for \"" + addr(EXEC) + "\""));

  // One initiator: the first job runs, the others wait.
  const std::string running = submit("running", "sleep 25"), idle = submit("idle", "true"),
                    unknown = submit("unknown", "true");
  ASSERT_FALSE(running.empty() || idle.empty() || unknown.empty());
  // Running once its starter has what it fetches from the job queue daemon.
  ASSERT_TRUE(within(90, [&] {
    const std::string l = log(OLD, "NegotiatorLog");
    const std::string change = "Step " + running + ".0: state change ";
    for (size_t at = l.find(change); at != std::string::npos; at = l.find(change, at + 1)) {
      const size_t end = l.find('\n', at);
      if (l.substr(at, end - at).find("->Running(new)") != std::string::npos)
        return true;
    }
    return false;
  })) << log(EXEC, "StartLog");

  // The old daemon stops for good: its master is held, then the daemon ends with its notice.
  const pid_t oldSchedd = childRunning(masters[OLD], "Zorq_schedd");
  ASSERT_GT(oldSchedd, 0);
  ASSERT_EQ(kill(masters[OLD], SIGSTOP), 0);
  held = masters[OLD];
  ASSERT_EQ(kill(oldSchedd, SIGTERM), 0);
  ASSERT_TRUE(within(60, [&] { return kill(oldSchedd, 0) != 0 || childRunning(held, "Zorq_schedd") != oldSchedd; }));
  ASSERT_TRUE(negotiatorSays("Schedd on machine " + addr(OLD) + " is down"));

  // The store says the third job runs on the execute machine, which never heard of it.
  register_shared_records();
  ZqMachine::register_model_kinds();
  {
    JobQueue store((machineDir(OLD) + "/spool/job_queue").c_str(), O_RDWR, 0);
    for (Job* j : store.scan_all()) {
      if (std::string(j->name.data()) == unknown) {
        UiLink<Step>* link = nullptr;
        Step* s = j->getFirstJobStep(link);
        s->state = Step::RUNNING;
        s->dispatchTime = 1700000000;
        auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(addr(EXEC).c_str()));
        ASSERT_NE(m, nullptr);
        s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
        Status* st = s->machines.associations.last->elem->attribute;
        st->machineName = addr(EXEC).c_str();
        st->state_code = Status::RUNNING;
        EXPECT_EQ(store.update(*j), 0);
      }
      j->rel_ref("test");
    }
  }

  startHost(NEW);
  ASSERT_TRUE(negotiatorSays("Schedd on machine " + addr(NEW) + " is up"));
  const Ran mv = runInNamespace(nets->names[NEW], addr(NEW), configFile(NEW), dir,
                                {build + "/commands/zqmovespool", "-d", machineDir(OLD) + "/spool", "-h", addr(NEW)},
                                dir + "/zqmovespool.out", 240);
  EXPECT_EQ(mv.status, 0) << mv.out << log(NEW, "SchedLog");
  for (const std::string& id : {running, idle, unknown})
    EXPECT_NE(mv.out.find("The records for job " + id + " were successfully transferred.\n"), std::string::npos)
        << mv.out;
  EXPECT_NE(mv.out.find("The transfer is complete.\n"), std::string::npos) << mv.out;
  EXPECT_EQ(mv.out.find("not transferred"), std::string::npos) << mv.out;

  // The execute-node daemon holds the running step for the new daemon; the unknown step went
  // back to idle there.
  EXPECT_NE(log(EXEC, "StartLog").find("the job of step " + running + ".0 is held by the job queue daemon on " +
                                       addr(NEW) + " from now on (was " + addr(OLD) + ")"),
            std::string::npos)
      << log(EXEC, "StartLog");
  const std::string sched = log(NEW, "SchedLog");
  EXPECT_NE(sched.find("did not find the step " + unknown + ".0. Calling recovery function."), std::string::npos)
      << sched;
  EXPECT_EQ(sched.find("did not find the step " + running + ".0"), std::string::npos) << sched;

  // The running step's end reaches the new daemon, which ends the job there.
  EXPECT_TRUE(within(120, [&] {
    return log(NEW, "SchedLog").find("Job " + running + ", jobRef count decremented to 0. Job deleted.") !=
           std::string::npos;
  })) << log(NEW, "SchedLog");
}

}  // namespace
