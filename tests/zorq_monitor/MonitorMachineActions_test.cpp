// The machine pane's Admin entries that start masters, on a private X server with recording
// stand-ins for the master and the remote shell.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/MonitorGui.h"

using namespace zqtest;

namespace {

std::string recorder(const std::string& rec) {
  return "#!/bin/sh\nl=\"${0##*/}\"\nfor a in \"$@\"; do l=\"$l [$a]\"; done\nprintf '%s\\n' \"$l\" >> " + rec + "\n";
}

}  // namespace

// Start Zorqen: this machine runs the master itself, another one the configured remote shell
// with the name as its own argument; a name the daemon control tool would not hand to the
// remote shell runs nothing; with no master configured, 2539-060.
TEST(MonitorMachineActions, StartRunsTheMasterHereOrThroughTheRemoteShell) {
  struct Case {
    std::string machine;
    bool master;  // configured
    std::string recorded, said;
  } cases[] = {
      {"localhost", true, "master\n", "Restarting Zorqen on localhost"},
      {"far.example_1", true, "rsh [far.example_1] [-n] [MASTER]\n", "Restarting Zorqen on far.example_1"},
      {"-x", true, "", "-x is not a valid host name.  Zorqen is not started there."},
      {"a;b", true, "", "a;b is not a valid host name.  Zorqen is not started there."},
      {"a$(x)`y`", true, "", "is not a valid host name."},
      {"far.example", false, "", "2539-060 Can not find name of executable for Zorq_master in config file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    // The stand-ins live apart: the configuration names them before the fixture exists.
    TempDir tools;
    const std::string hrec = tools / "rec", hbin = tools.path();
    spit(tools / "rsh", recorder(hrec), 0755);
    spit(tools / "master", recorder(hrec), 0755);
    GuiOptions o;
    o.args = {"-xrm", "*prompt: False"};
    o.config_extra = "ZQ_RSH_COMMAND = " + hbin + "/rsh\n";
    if (c.master) o.config_extra += "MASTER = " + hbin + "/master\n";
    Gui h(o);
    ASSERT_TRUE(h.start()) << h.err();
    ASSERT_EQ(h.request("lines machine " + c.machine + " Avail"), "ok\n");
    ASSERT_EQ(h.request("select machine 1"), "ok\n");
    ASSERT_EQ(h.request("activate *machine_status*Admin_Start"), "ok\n");
    EXPECT_TRUE(h.waitMessage(c.said)) << h.messages();
    std::string want = c.recorded;
    const size_t at = want.find("MASTER");
    if (at != std::string::npos) want.replace(at, 6, hbin + "/master");
    if (!want.empty()) waitFor(10, [&] { return slurp(hrec) == want; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slurp(hrec), want);
  }
}
