// The job and machine panes' lists through the real daemons of a one-machine cluster: the
// job query finds the submitted steps with their lines, the machine query the machine with
// a Down line for a configured machine that is not there; with the cluster stopped the job
// lines stay (and cancelling the step of a kept line works once it is back), the machine
// pane says 2539-049 then 2539-050, and the list comes back when the cluster does.
#include <gtest/gtest.h>

#include "tests/e2e/OneMachine.h"
#include "zorq_monitor/lists/ApiSources.h"

namespace {

using namespace zqlists;

class MonitorLists : public e2e::OneMachine {
 protected:
  std::string tool(const std::string& program, const std::string& args) {
    const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/" + program + " " + args +
                         " 2>&1; echo \"status=$?\"");
  }
};

TEST_F(MonitorLists, PanesThroughTheDaemons) {
  writeConfig("CLASS = No_Class(1)\n");  // one step at a time: the second waits
  startCluster();
  e2e::TestUser& u = addUser();
  const std::string file = jobFile(u, "nap.cmd",
                                   "#!/bin/sh\n# @ job_name = nap\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                   "# @ queue\n# @ queue\nsleep 120\n");
  std::string said;
  const std::string id = submit(u, file, &said);
  ASSERT_FALSE(id.empty()) << said;
  setenv("ZORQ_CONFIG", config.c_str(), 1);

  ApiJobSource jobs;
  JobList list;
  list.cm_connected = host;
  Messages m;
  list.setFilter(2);
  ASSERT_EQ(list.parseQueryParms(u.name.c_str(), m), 1);
  // Step 0 runs, step 1 waits.
  ASSERT_TRUE(zqtest::within(60, [&] {
    m.clear();
    if (list.refresh(jobs, m) != 1 || list.size() != 2) return false;
    return std::string(stateAbbreviation(list.proc(0))) == "R";
  })) << shownText(m) << list.size();
  const std::string short_host = host.substr(0, host.find('.'));
  EXPECT_EQ(list.proc(0).stepId(), id + ".0");
  EXPECT_EQ(list.proc(1).stepId(), id + ".1");
  EXPECT_STREQ(stateAbbreviation(list.proc(1)), "I");
  const std::string& line = list.lines()[0];
  EXPECT_NE(line.find(" " + u.name + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" R  50  No_Class     "), std::string::npos) << line;
  EXPECT_NE(line.find(short_host.substr(0, 11)), std::string::npos) << line;
  EXPECT_GT(list.proc(0).q_date, 0);

  // A running filter leaves the waiting step out.
  list.setFilter(0);
  ASSERT_EQ(list.parseQueryParms(u.name.c_str(), m), 1);
  ASSERT_EQ(list.refresh(jobs, m), 1);
  ASSERT_EQ(list.size(), 1u);

  ApiMachineSource machines;
  MachineList panel;
  panel.cm_connected = host;
  MachineConfig cfg;
  cfg.central_manager = host;
  cfg.known_machines = {host, "ghost.invalid"};
  m.clear();
  panel.refresh(machines, cfg, m);
  ASSERT_EQ(panel.shownCount(), 2u) << shownText(m);
  EXPECT_EQ(panel.shown(0).name, "ghost.invalid");
  EXPECT_EQ(panel.lines()[0].substr(26, 6), "Down  ");
  EXPECT_EQ(panel.shown(1).name, host);
  EXPECT_EQ(panel.shown(1).schedd_state, "Avail");
  EXPECT_EQ(panel.shown(1).startd_running, 1);
  panel.filter = 2;
  panel.refresh(machines, cfg, m);
  EXPECT_EQ(panel.shownCount(), 1u);
  panel.filter = 8;

  // The cluster stops: the job lines stay whole, the machine pane reports.
  const std::vector<std::string> shown = list.lines();
  stopCluster();
  m.clear();
  EXPECT_EQ(list.refresh(jobs, m), 0);
  EXPECT_TRUE(hasId(m, "2539-046")) << shownText(m);
  EXPECT_EQ(list.lines(), shown);
  m.clear();
  int retry = 0;
  panel.refresh(machines, cfg, m, &retry);
  EXPECT_TRUE(hasId(m, "2539-049")) << shownText(m);
  EXPECT_EQ(retry, 5000);
  EXPECT_EQ(panel.shownCount(), 1u);  // the central manager's Down line
  m.clear();
  panel.refresh(machines, cfg, m, &retry);
  EXPECT_TRUE(hasId(m, "2539-050")) << shownText(m);
  EXPECT_FALSE(hasId(m, "2539-049"));

  startCluster();
  m.clear();
  ASSERT_TRUE(zqtest::within(60, [&] {
    m.clear();
    panel.refresh(machines, cfg, m);
    return panel.shownCount() == 2u && panel.shown(1).schedd_state == "Avail";
  })) << shownText(m);
  // The kept line's record names its step: cancelling it reaches the daemons.
  const Proc* kept = list.procOfLine(0);
  ASSERT_NE(kept, nullptr);
  const std::string out = tool("zqcancel", kept->stepId());
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  EXPECT_TRUE(waitEnded({id + ".0"}, 60));
  tool("zqcancel", id);
}

}  // namespace
