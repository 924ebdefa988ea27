// The interface on a one-machine cluster of the real programs: the Admin menu's sensitivity
// and the interface's own check are a convenience, the master decides. A user whom the
// interface's configuration names administrator (and so the tool it runs) stops a machine;
// the master, whose configuration does not name the user, refuses, and the refusal reaches
// the message area.
#include <fstream>
#include <sstream>

#include "tests/e2e/OneMachine.h"
#include "tests/zorq_monitor/MonitorGui.h"

namespace {

using namespace e2e;

class MonitorCluster : public OneMachine {
 protected:
  // Options for an interface run as u under a copy of the configuration that names u
  // administrator too (the daemons' own does not).
  zqtest::GuiOptions asAdministratorInTheGuiOnly(const TestUser& u) {
    std::string text = readFile(config);
    const size_t at = text.find("ZORQ_ADMIN = root\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
      text.replace(at, strlen("ZORQ_ADMIN = root\n"), "ZORQ_ADMIN = root " + u.name + "\n");
    const std::string guiConfig = dir + "/Zorq_config.gui";
    std::ofstream(guiConfig) << text;
    chmod(guiConfig.c_str(), 0644);
    zqtest::GuiOptions o;
    o.config_file = guiConfig;
    o.uid = u.uid;
    o.gid = u.gid;
    return o;
  }
};

TEST_F(MonitorCluster, MasterRefusesAStopByANonAdministrator) {
  TestUser& u = addUser();
  writeConfig();
  startCluster();
  zqtest::Gui g(asAdministratorInTheGuiOnly(u));
  ASSERT_EQ(symlink((std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/commands/zqctl").c_str(),
                    (g.dir() / "bin/zqctl").c_str()), 0);
  ASSERT_TRUE(g.start()) << g.err();
  EXPECT_EQ(g.request("dump").find("Admin XmCascadeButton insensitive"), std::string::npos);
  ASSERT_EQ(g.request("lines machine " + host + " Avail"), "ok\n");
  ASSERT_EQ(g.request("select machine 1"), "ok\n");
  ASSERT_EQ(g.request("activate *machine_status*Admin_Stop"), "ok\n");
  ASSERT_TRUE(zqtest::waitFor(10, [&] { return g.request("activate *verify*OK") == "ok\n"; }));
  EXPECT_TRUE(g.waitMessage(
      "zqctl: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n", 60))
      << g.messages();
  // Nothing stopped.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(master->running());
  EXPECT_NE(daemonPid("Zorq_schedd"), 0);
  // The refusal is the master's own.
  EXPECT_NE(log("MasterLog").find("Only the Zorqen administrator is permitted to issue control commands."),
            std::string::npos);
}

}  // namespace

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

// The panes from the real daemons: the job pane lists both steps of a job, the machine pane
// the machine and a Down line for a configured machine that is not there (not under "Not
// Down"). With the cluster stopped, a refresh keeps the job lines with their records and the
// machine pane says 2539-049, then 2539-050; once the cluster is back its list returns, and
// the step of a kept line is cancelled through the window's runner.
TEST_F(MonitorCluster, PanesThroughTheDaemons) {
  writeConfig("CLASS = No_Class(1)\n");  // one step at a time: the second waits
  startCluster();
  TestUser& u = addUser();
  const std::string file = jobFile(u, "nap.cmd",
                                   "#!/bin/sh\n# @ job_name = nap\n# @ output = /dev/null\n"
                                   "# @ error = /dev/null\n# @ queue\n# @ queue\nsleep 120\n");
  std::string said;
  const std::string id = submit(u, file, &said);
  ASSERT_FALSE(id.empty()) << said;

  std::string text = readFile(config);
  const std::string machines = "MACHINE_LIST = " + host + "\n";
  const size_t at = text.find(machines);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, machines.size(), "MACHINE_LIST = " + host + " ghost.invalid\n");
  const std::string guiConfig = dir + "/Zorq_config.gui";
  std::ofstream(guiConfig) << text;
  zqtest::GuiOptions o;
  o.config_file = guiConfig;
  zqtest::Gui g(o);
  ASSERT_EQ(symlink((std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/commands/zqcancel").c_str(),
                    (g.dir() / "bin/zqcancel").c_str()), 0);
  ASSERT_TRUE(g.start()) << g.err();

  std::vector<std::string> jobs;
  ASSERT_TRUE(zqtest::waitFor(60, [&] {
    g.request("activate *job_status*Refresh_Jobs");
    jobs = linesOf(g.request("items job"));
    return jobs.size() == 2 && jobs[0].find(" R ") != std::string::npos;
  })) << g.messages();
  EXPECT_EQ(g.request("stepid 1"), id + ".0\n");
  EXPECT_EQ(g.request("stepid 2"), id + ".1\n");
  EXPECT_NE(jobs[0].find(" " + u.name + " "), std::string::npos) << jobs[0];
  EXPECT_NE(jobs[1].find(" I "), std::string::npos) << jobs[1];

  std::vector<std::string> hosts;
  ASSERT_TRUE(zqtest::waitFor(30, [&] {
    g.request("activate *machine_status*Refresh_Machines");
    hosts = linesOf(g.request("items machine"));
    return hosts.size() == 2 && hosts[1].find("Avail") != std::string::npos;
  })) << g.messages();
  EXPECT_EQ(hosts[0].rfind("ghost.invalid ", 0), 0u) << hosts[0];
  EXPECT_NE(hosts[0].find(" Down "), std::string::npos) << hosts[0];
  ASSERT_EQ(g.request("activate *machine_status*Select_State_Not_Down"), "ok\n");
  EXPECT_EQ(linesOf(g.request("items machine")).size(), 1u);
  ASSERT_EQ(g.request("activate *machine_status*Select_All"), "ok\n");

  // The cluster stops: the job lines stay whole, each with its record.
  ASSERT_EQ(g.request("select job 2"), "ok\n");
  stopCluster();
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("activate *job_status*Refresh_Jobs"), "ok\n");
  EXPECT_TRUE(g.waitMessage("2539-046 Error receiving job data.\n", 30)) << g.messages();
  EXPECT_EQ(linesOf(g.request("items job")), jobs);
  EXPECT_EQ(g.request("selected job"), "2 \n");
  EXPECT_EQ(g.request("stepid 2"), id + ".1\n");
  ASSERT_EQ(g.request("activate *machine_status*Refresh_Machines"), "ok\n");
  EXPECT_TRUE(zqtest::waitFor(30, [&] {
    return g.messages().substr(mark).find("2539-049 Could not connect to the central manager on " + host) !=
           std::string::npos;
  })) << g.messages().substr(mark);
  mark = g.messages().size();
  ASSERT_EQ(g.request("activate *machine_status*Refresh_Machines"), "ok\n");
  EXPECT_TRUE(zqtest::waitFor(30, [&] {
    const std::string s = g.messages().substr(mark);
    return s.find("2539-050 Could not connect") != std::string::npos;
  })) << g.messages().substr(mark);
  EXPECT_EQ(g.messages().substr(mark).find("2539-049"), std::string::npos);

  startCluster();
  ASSERT_TRUE(zqtest::waitFor(60, [&] {
    g.request("activate *machine_status*Refresh_Machines");
    hosts = linesOf(g.request("items machine"));
    return hosts.size() == 2 && hosts[1].find("Avail") != std::string::npos;
  })) << g.messages();
  // The kept line's step is the one the window's runner cancels.
  const std::string step = g.request("stepid 2");
  ASSERT_EQ(g.request("run zqcancel\t" + step.substr(0, step.size() - 1)), "ok\n");
  EXPECT_TRUE(waitEnded({id + ".1"}, 60)) << g.messages();
  commandOutput("env ZORQ_CONFIG=" + config + " " + getenv("ZQ_TEST_BINARY_DIR") + "/commands/zqcancel " + id);
}

namespace {

// The line of the job pane whose record is the step, from 1; 0 when none.
int lineOf(const zqtest::Gui& g, const std::string& step) {
  for (int i = 1; i <= 8; ++i)
    if (g.request("stepid " + std::to_string(i)) == step + "\n") return i;
  return 0;
}

// The step's line alone selected (a selection click on a selected line would clear it).
std::string selectOnly(const zqtest::Gui& g, const std::string& step) {
  g.request("activate *job_status*Actions_Deselect_All");
  return g.request("select job " + std::to_string(lineOf(g, step)));
}

}  // namespace

// The job pane's entries on the real tools and daemons: a selected idle step held, released
// and cancelled, as the next refresh and the query tool show. Then a user whom only the
// interface's copy of the configuration names administrator passes the interface's check
// for another user's step; the job queue daemon refuses and the step runs on.
TEST_F(MonitorCluster, HoldReleaseAndCancelOfASelectedStep) {
  writeConfig("CLASS = No_Class(1)\n");  // one step at a time: the second waits
  startCluster();
  TestUser& u = addUser();
  TestUser& v = addUser();
  const std::string file = jobFile(u, "nap.cmd",
                                   "#!/bin/sh\n# @ job_name = nap\n# @ output = /dev/null\n"
                                   "# @ error = /dev/null\n# @ queue\n# @ queue\nsleep 120\n");
  std::string said;
  const std::string id = submit(u, file, &said);
  ASSERT_FALSE(id.empty()) << said;
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  auto tools = [&](zqtest::Gui& g) {
    for (const char* t : {"zqcancel", "zqhold"})
      ASSERT_EQ(symlink((bin + "/commands/" + t).c_str(), (g.dir() / ("bin/" + std::string(t))).c_str()), 0);
  };
  auto zqq = [&](const std::string& step) {
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq " + step + " 2>&1");
  };
  // The state column of the step's line after a refresh of the pane.
  auto refreshedLine = [&](zqtest::Gui& g, const std::string& step, const std::string& state) {
    return zqtest::waitFor(60, [&] {
      g.request("activate *job_status*Refresh_Jobs");
      const int at = lineOf(g, step);
      return at > 0 && linesOf(g.request("items job"))[static_cast<size_t>(at - 1)].find(" " + state + " ") !=
                           std::string::npos;
    });
  };

  zqtest::GuiOptions o;
  o.config_file = config;
  o.args = {"-xrm", "*prompt: False"};
  zqtest::Gui g(o);
  tools(g);
  ASSERT_TRUE(g.start()) << g.err();
  const std::string idle = id + ".1", running = id + ".0";
  ASSERT_TRUE(refreshedLine(g, running, "R")) << g.messages();
  ASSERT_TRUE(refreshedLine(g, idle, "I")) << g.messages();

  ASSERT_EQ(selectOnly(g, idle), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Hold"), "ok\n");
  EXPECT_TRUE(refreshedLine(g, idle, "H")) << g.messages();
  EXPECT_TRUE(zqtest::waitFor(30, [&] { return zqq(idle).find(" H ") != std::string::npos; })) << zqq(idle);

  ASSERT_EQ(selectOnly(g, idle), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Release"), "ok\n");
  EXPECT_TRUE(refreshedLine(g, idle, "I")) << g.messages();

  ASSERT_EQ(selectOnly(g, idle), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Cancel"), "ok\n");
  EXPECT_TRUE(waitEnded({idle}, 60)) << g.messages();
  // The next refresh no longer shows it waiting.
  EXPECT_TRUE(zqtest::waitFor(60, [&] {
    g.request("activate *job_status*Refresh_Jobs");
    const int at = lineOf(g, idle);
    if (at == 0) return true;
    const std::string l = linesOf(g.request("items job"))[static_cast<size_t>(at - 1)];
    return l.find(" I ") == std::string::npos && l.find(" H ") == std::string::npos;
  })) << g.messages();

  // Another user, an administrator in the interface's eyes only.
  zqtest::GuiOptions vo = asAdministratorInTheGuiOnly(v);
  vo.args = {"-xrm", "*prompt: False"};
  zqtest::Gui h(vo);
  tools(h);
  ASSERT_TRUE(h.start()) << h.err();
  // The step's record as the pane holds it (u's step, in u's class).
  ASSERT_EQ(h.request("steps " + running + ":" + u.name + ":No_Class:No_Group"), "ok\n");
  ASSERT_EQ(selectOnly(h, running), "ok\n");
  ASSERT_EQ(h.request("activate *job_status*Actions_Cancel"), "ok\n");
  EXPECT_TRUE(h.waitMessage("zqcancel: 2512-283 Cancel command has not been sent", 60)) << h.messages();
  EXPECT_EQ(h.messages().find("2539-08"), std::string::npos) << h.messages();
  EXPECT_NE(zqq(running).find(" R "), std::string::npos) << zqq(running);
  EXPECT_FALSE(ends().count(running));
  commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqcancel " + id);
}


// Bind to Reservation on the real daemons: the choice offers the one reservation the user made
// with zqmkres, a typed id that is not offered binds nothing (2539-122), and the offered one
// binds the selected idle step, as the query tool then shows; a priority change reaches it too.
TEST_F(MonitorCluster, BindAndPriorityOfASelectedStep) {
  writeConfig("CLASS = No_Class(1)\nRESERVATION_SETUP_TIME = 10\nSCHEDULER_TYPE = BACKFILL\n");  // the second step waits
  cluster.writeFile("Zorq_admin",
                    "default: type = machine\ndefault: type = user\n\tmax_reservations = 4\n"
                    "default: type = group\ndefault: type = class\n" + host +
                        ": type = machine\nNo_Class: type = class\n");
  startCluster();
  TestUser& u = addUser();
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  const std::string file = jobFile(u, "nap.cmd",
                                   "#!/bin/sh\n# @ job_name = nap\n# @ output = /dev/null\n"
                                   "# @ error = /dev/null\n# @ wall_clock_limit = 00:10:00\n# @ queue\n# @ queue\nsleep 120\n");
  std::string said;
  const std::string id = submit(u, file, &said);
  ASSERT_FALSE(id.empty()) << said;
  const std::string idle = id + ".1";

  // A window after the running step's wall-clock limit (the machine is not free before),
  // still waiting while the test binds.
  const std::string made = "zqmkres: The reservation ", done = " has been successfully made.";
  std::string out;
  ASSERT_TRUE(zqtest::waitFor(40, [&] {
    const time_t begin = (time(nullptr) / 60 + 13) * 60;
    struct tm tm {};
    gmtime_r(&begin, &tm);
    char when[32];
    strftime(when, sizeof when, "%m/%d/%Y %H:%M", &tm);
    out = commandOutput("cd " + u.home + " && runuser -u " + u.name + " -- env TZ=UTC ZORQ_CONFIG=" + config + " " +
                        bin + "/commands/zqmkres -t '" + when + "' -d 1 -h " + host + " 2>&1");
    if (out.find(made) != std::string::npos) return true;
    sleep(1);
    return false;
  })) << out;
  const size_t from = out.find(made) + made.size();
  const std::string rid = out.substr(from, out.find(done, from) - from);
  ASSERT_FALSE(rid.empty()) << out;

  zqtest::GuiOptions o;
  o.config_file = config;
  o.args = {"-xrm", "*prompt: False"};
  zqtest::Gui g(o);
  for (const char* t : {"zqbind", "zqprio"})
    ASSERT_EQ(symlink((bin + "/commands/" + t).c_str(), (g.dir() / ("bin/" + std::string(t))).c_str()), 0);
  ASSERT_TRUE(g.start()) << g.err();
  ASSERT_TRUE(zqtest::waitFor(60, [&] {
    g.request("activate *job_status*Refresh_Jobs");
    return lineOf(g, idle) > 0;
  })) << g.messages();
  auto openChoice = [&] {
    EXPECT_EQ(selectOnly(g, idle), "ok\n");
    EXPECT_EQ(g.request("activate *job_status*Actions_Bind"), "ok\n");
    std::string tree;
    EXPECT_TRUE(zqtest::waitFor(30, [&] {
      tree = g.request("dump");
      return tree.find("Res_ID_selection XmSelectionBox") != std::string::npos;
    })) << g.messages();
    return tree;
  };
  const std::string tree = openChoice();
  EXPECT_NE(tree.find("ItemsList XmList items=1"), std::string::npos) << tree;
  size_t mark = g.messages().size();
  ASSERT_EQ(g.request("set *Res_ID_selection*Text\t" + rid + "x"), "ok\n");
  ASSERT_EQ(g.request("activate *Res_ID_selection*OK"), "ok\n");
  EXPECT_TRUE(zqtest::waitFor(10, [&] {
    return g.messages().find("2539-122 The value entered does not match an existing reservation ID.", mark) !=
           std::string::npos;
  })) << g.messages();

  openChoice();
  ASSERT_EQ(g.request("set *Res_ID_selection*Text\t" + rid), "ok\n");
  ASSERT_EQ(g.request("activate *Res_ID_selection*OK"), "ok\n");
  auto longListing = [&] {
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq -l " + idle + " 2>&1");
  };
  EXPECT_TRUE(zqtest::waitFor(60, [&] {
    const std::string l = longListing();
    const size_t at = l.find("     Reservation ID:");
    return at != std::string::npos && l.find(rid, at) != std::string::npos && l.find(rid, at) < l.find('\n', at);
  })) << longListing() << g.messages();

  // Priority: the typed change reaches the job queue daemon.
  ASSERT_EQ(selectOnly(g, idle), "ok\n");
  ASSERT_EQ(g.request("activate *job_status*Actions_Priority"), "ok\n");
  ASSERT_TRUE(zqtest::waitFor(10, [&] { return g.request("dump").find("prompt XmSelectionBox") != std::string::npos; }));
  ASSERT_EQ(g.request("set *prompt*Text\t+5"), "ok\n");
  ASSERT_EQ(g.request("activate *prompt*OK"), "ok\n");
  EXPECT_TRUE(zqtest::waitFor(60, [&] {
    const std::string l = longListing();
    const size_t at = l.find("User Priority:");
    return at != std::string::npos && l.substr(at, l.find('\n', at) - at).find(" 55") != std::string::npos;
  })) << longListing() << g.messages();
  commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqcancel " + id);
}
