// The external scheduler's road through the real programs under the master, with
// SCHEDULER_TYPE API: the negotiator starts nothing by itself; an administrator's modify
// (35) changes a waiting step, the change is in the job queue daemon's stored job after the
// whole cluster restarted, and the administrator's start order (84) runs the step on the
// real execute-node daemon to its end. The refusals come from the real negotiator.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/model/ModifyParms.h"
#include "zqapi/net/Socket.h"
#include "lib/model/ParmRecord.h"
#include "tests/e2e/OneMachine.h"

namespace {

using e2e::OneMachine;
using e2e::TestUser;
using zqtest::readFile;
using zqtest::within;

class ExternalScheduler : public OneMachine {
 protected:
  int negotiatorPort() const {
    const std::string text = readFile(config);
    const std::string key = "NEGOTIATOR_STREAM_PORT = ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size());
  }
  // One request to the negotiator, proven as this process's user (root, an administrator);
  // the integer answered (below -999 when none came).
  int ask(int number, Element* parms) {
    SocketConnection* c = zqtest::connectTcp(negotiatorPort(), 20);
    if (c == nullptr) return -1000;
    ZqStream s(c);
    s.setTimeout(20);
    if (!zqtest::sendHeader(s, number, true, ZqStream::CURRENT_VERSION, host, host)) return -1001;
    s.encode();
    if (!Element::route_element(s, parms) || !s.endofrecord(1)) return -1002;
    s.decode();
    int v = -1003;
    return s.route(v) ? v : -1003;
  }
  int account(const std::string& step, const char* value) {
    ZqModifyParms p;
    p.steps.insert(step.c_str());
    p.addChange(5, Element::allocate_string(value));
    return ask(35, &p);
  }
  int start(const std::string& step, const std::string& machine) {
    StartParms p;
    p.stepId = step.c_str();
    p.machines.insert(machine.c_str());
    return ask(84, &p);
  }
  // The start of a step with all its tasks on machine, each with one user-space window on
  // adapter, the windows in task order.
  int startWithWindows(const std::string& step, const std::string& machine, const char* adapter,
                       const std::vector<int>& windows) {
    StartParms p;
    p.stepId = step.c_str();
    for (int w : windows) {
      p.machines.insert(machine.c_str());
      p.devices.insert(adapter);
      p.protocols.insert("MPI");
      p.subsystems.insert("US");
      p.windows.insert(w);
      p.memory.insert(0);
    }
    return ask(84, &p);
  }
  // zqq -l of the step, as root.
  std::string longListing(const std::string& step) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq -l " + step + " 2>&1");
  }
};

TEST_F(ExternalScheduler, AModifiedStepKeepsItsChangeOverARestartAndAStartedOneRunsToItsEnd) {
  register_parameter_records();
  writeConfig("SCHEDULER_TYPE = API\n");
  startCluster();
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  const std::string file =
      jobFile(u, "api.cmd", "#!/bin/sh\n# @ job_name = api\n# @ output = api.out\n# @ error = api.err\n# @ queue\n"
                            "echo started by the outside scheduler\n");
  std::string id, out;
  ASSERT_TRUE(within(60, [&] { return !(id = submit(u, file, &out)).empty(); })) << out;
  const std::string step = id + ".0";

  // The negotiator hears of the step and takes the change.
  int answer = 0;
  ASSERT_TRUE(within(30, [&] { return (answer = account(step, "proj42")) == 0; })) << answer;
  EXPECT_NE(longListing(step).find("proj42"), std::string::npos) << longListing(step);
  // An ordinary user may not change the account of another's step, nor start one.
  const int refused = zqtest::askAs(cluster, 65534, 65534, [&] { return account(step, "x"); });
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(zqtest::askAs(cluster, u.uid, u.gid, [&] { return start(step, host); }), -7);

  // The whole cluster stops and starts again: what comes back is the job queue daemon's job.
  stopCluster();
  startCluster();
  ASSERT_TRUE(within(60, [&] { return longListing(step).find("proj42") != std::string::npos; }))
      << longListing(step);

  // Nothing started it meanwhile; an unknown machine is refused, this machine runs it.
  EXPECT_TRUE(ends().empty());
  EXPECT_EQ(start(step, "nosuch.invalid"), -10);
  ASSERT_TRUE(within(30, [&] { return (answer = start(step, host)) == 0; })) << answer;
  ASSERT_TRUE(waitEnded({step}, 60));
  EXPECT_EQ(ends()[step].state, Step::COMPLETED);
  EXPECT_NE(readFile(u.home + "/api.out").find("started by the outside scheduler"), std::string::npos);
  // The negotiator lets an ended step go once its job's end has been filed: until then the
  // answer is the state's (-9).
  EXPECT_TRUE(within(30, [&] { return (answer = start(step, host)) == -5; }))
      << "the step is not gone: " << answer;
}

// The windows the outside scheduler names for a parallel step's two tasks (one each) reach
// the step's starter through the start order and the job queue daemon's switch table: they
// are loaded on the machine's switch adapter while the step runs and unloaded at its end.
TEST_F(ExternalScheduler, TheWindowsNamedInTheStartAreLoadedWhileTheStepRunsAndUnloadedAfter) {
  register_parameter_records();
  const std::string sw = dir + "/switch";
  ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
  writeConfig("SCHEDULER_TYPE = API\nSWITCH_STATE_DIR = " + sw + "\n");
  cluster.writeFile("Zorq_admin",
                    "default: type = machine\ndefault: type = user\ndefault: type = group\n"
                    "default: type = class\n" + host + ": type = machine\n\tadapter_stanzas = swA\n"
                    "swA: type = adapter\n\tadapter_name = swA\n\tnetwork_type = switch\n\tmax_windows = 16\n"
                    "\tlogical_id = 1\n\tnetwork_id = 11\nNo_Class: type = class\n");
  startCluster();
  TestUser& u = addUser();
  const std::string go = u.home + "/go";
  const std::string file = jobFile(
      u, "win.cmd",
      "#!/bin/sh\n# @ job_name = win\n# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n"
      "# @ output = win.out\n# @ error = win.err\n# @ queue\necho running\n"
      "n=0; while [ ! -e " + go + " ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n");
  std::string id, out;
  ASSERT_TRUE(within(60, [&] { return !(id = submit(u, file, &out)).empty(); })) << out;
  const std::string step = id + ".0";
  int answer = 0;
  ASSERT_TRUE(within(30, [&] { return (answer = startWithWindows(step, host, "swA", {5, 6})) == 0; })) << answer;
  const std::string windows = sw + "/swA.1.windows";
  EXPECT_TRUE(within(60, [&] { return readFile(windows) == "5 " + step + "\n6 " + step + "\n"; }))
      << readFile(windows) << readFile(u.home + "/win.err") << log("StarterLog");
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(waitEnded({step}, 90));
  EXPECT_EQ(ends()[step].state, Step::COMPLETED);
  EXPECT_NE(readFile(u.home + "/win.out").find("running"), std::string::npos);
  EXPECT_TRUE(within(20, [&] { return readFile(windows).find(step) == std::string::npos; })) << readFile(windows);
}

}  // namespace
