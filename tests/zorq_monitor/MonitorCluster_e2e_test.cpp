// The interface on a one-machine cluster of the real programs: the Admin menu's sensitivity
// and the interface's own check are a convenience, the master decides. A user whom the
// interface's configuration names administrator (and so the tool it runs) stops a machine;
// the master, whose configuration does not name the user, refuses, and the refusal reaches
// the message area.
#include <fstream>

#include "tests/e2e/OneMachine.h"
#include "tests/zorq_monitor/MonitorGui.h"

namespace {

using namespace e2e;

class MonitorCluster : public OneMachine {};

TEST_F(MonitorCluster, MasterRefusesAStopByANonAdministrator) {
  TestUser& u = addUser();
  writeConfig();
  startCluster();
  // The interface's copy names the user administrator too.
  std::string text = readFile(config);
  const size_t at = text.find("ZORQ_ADMIN = root\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, strlen("ZORQ_ADMIN = root\n"), "ZORQ_ADMIN = root " + u.name + "\n");
  const std::string guiConfig = dir + "/Zorq_config.gui";
  std::ofstream(guiConfig) << text;
  chmod(guiConfig.c_str(), 0644);

  zqtest::GuiOptions o;
  o.config_file = guiConfig;
  o.uid = u.uid;
  o.gid = u.gid;
  zqtest::Gui g(o);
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
