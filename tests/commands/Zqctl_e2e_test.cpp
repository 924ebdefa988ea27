// The daemon control tool. Its command line and the checks it makes before it sends anything;
// "zqctl start" bringing up a one-machine cluster of real programs (master, negotiator, job
// queue daemon, execute-node daemon) from a test configuration and "zqctl stop" ending it;
// each control order reaching the master and acting on its daemons; a caller the tool takes
// for an administrator but the master does not is refused there; and the remote form through
// a stand-in remote shell that records its argument vector and runs the command here.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/commands/ToolRun.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;
using Args = std::vector<std::string>;

std::string bin() { return getenv("ZQ_TEST_BINARY_DIR"); }

std::string usageLine() {
  return "zqctl: Usage: zqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
}

bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The processes whose program is path and whose environment names config.
std::vector<pid_t> processesOf(const std::string& path, const std::string& config) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096];
    const std::string base = std::string("/proc/") + e->d_name;
    const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || std::string(exe, n) != path) continue;
    const std::string env = readFile(base + "/environ");
    if (env.find("ZORQ_CONFIG=" + config + '\0') != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// ---- the command line and the checks before anything is sent ------------------------------

class ZqctlLine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // A master port nobody listens on: an order that gets past the checks fails to reach it.
    ASSERT_GT(masterPort = freePort(), 0);
    base = "ZORQ_ADMIN = root\nMASTER = " + bin() + "/master/Zorq_master\nMASTER_STREAM_PORT = " +
           std::to_string(masterPort) + "\nADMIN_FILE = " +
           cluster.writeFile("Zorq_admin", "default: type = class\nbatch: type = class\n") + "\n";
  }
  ToolRun zqctl(Args args, const std::string& extra = "") {
    return runTool(cluster, std::move(args), base + extra, "commands/zqctl");
  }
  TestCluster cluster;
  int masterPort = 0;
  std::string base;
};

TEST_F(ZqctlLine, OptionsAndKeywordsAreCheckedBeforeAnythingIsSent) {
  const std::string incompatible =
      "zqctl: 2512-039 The %s option is not compatible with any of the following options: %s.\n";
  auto msg = [&](const char* a, const char* b) {
    char buf[256];
    snprintf(buf, sizeof buf, incompatible.c_str(), a, b);
    return std::string(buf);
  };
  const struct {
    Args args;
    int status;
    std::string out;      // the whole output; "usage" stands for the long usage after it
    bool longUsage;
  } cases[] = {
      {{"-g", "-h", "hostA", "stop"}, 1, msg("-h", "-g") + usageLine(), false},
      {{"-h", "hostA", "-g", "stop"}, 1, msg("-g", "-h") + usageLine(), false},
      {{}, 1, "", true},
      {{"-", "stop"}, 1, "", true},
      {{"-q"}, 1, "", false},
      {{"stop", "-x"}, 1, usageLine(), false},
      {{"-h"}, 1, usageLine(), false},
      {{"-a", "stop"}, 1, "", true},
      {{"-s", "stop"}, 1, "", true},
      {{"stop", "-?"}, 0, "", true},
      {{"-H"}, 0, "", true},
      {{"bogus"}, 1, "zqctl: 2512-182 The keyword bogus is not valid.\n", true},
      {{"stop", "now"}, 1, "zqctl: 2512-182 The keyword stop is not valid.\n", true},
      {{"purge"}, 1, "zqctl: 2512-181 No machinelist specified for purge. Command was not sent.\n",
       true},
      {{"capture"}, 1,
       "zqctl: 2512-185 No event name specified for capture. Command was not sent.\n", true},
      // An unknown class: the class check ends the tool with 22 and nothing is sent.
      {{"drain", "startd", "nosuch"}, 22,
       "zqctl: The class nosuch is not defined in the administration file.\n", false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    ToolRun r = zqctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.longUsage) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
      EXPECT_TRUE(startsWith(r.out.substr(c.out.size()), usageLine()) &&
                  r.out.find("\"capture <eventname>\"") != std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // No master listens: the order fails at its host (after the library's note of why), and
  // the exit says so.
  const struct {
    Args args;
    std::string keyword;
  } unreached[] = {{{"stop"}, "stop"}, {{"-q", "drain", "startd", "batch"}, "drain"}};
  for (const auto& u : unreached) {
    SCOPED_TRACE(u.keyword);
    ToolRun r = zqctl(u.args);
    EXPECT_EQ(r.status, 1);
    const std::string want = "zqctl: 2512-183 Error occurred sending " + u.keyword +
                             " command to " + localOfficialHostname() + "\n";
    EXPECT_TRUE(r.out.size() >= want.size() &&
                r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
        << r.out;
  }
}

TEST_F(ZqctlLine, ConfigurationChecksRefuseBeforeSending) {
  const std::string master = bin() + "/master/Zorq_master";
  const struct {
    std::string extra;
    Args args;
    std::string out;
  } cases[] = {
      {"ZORQ_ADMIN = someone\n", {"stop"},
       "zqctl: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n"},
      {"ZORQ_ADMIN =\n", {"stop"},
       "zqctl: 2512-007 ZORQ_ADMIN not specified in configuration file!\nNo administrator "
       "commands are permitted.\n"},
      {"MASTER = /nonexistent/Zorq_master\n", {"stop"},
       "zqctl: 2512-034 File /nonexistent/Zorq_master not found.\n"},
      // The remote shell is checked whatever the keyword.
      {"ZQ_RSH_COMMAND = /nonexistent/rsh\n", {"stop"},
       "zqctl: 2512-629 The configuration keyword ZQ_RSH_COMMAND is set to \"/nonexistent/rsh\"."
       "  However, \"/nonexistent/rsh\" is not found on the system.  Please verify that the full "
       "path name of the executable is specified.\n"},
      {"DCE_ENABLEMENT = true\n", {"stop"},
       "zqctl: 2512-190 DCE is enabled for this Zorqen cluster. However, zqctl is unable to "
       "determine your DCE identity. Your DCE credentials may have expired.\n"},
      {"SEC_MECHANISM = TALVEX\nSEC_ADMIN_GROUP = admins\n", {"stop"},
       "zqctl: 2512-191 TALVEX is enabled for this Zorqen cluster. The SEC_SERVICES_GROUP keyword "
       "of the configuration file must be assigned a value.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ToolRun r = zqctl(c.args, c.extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- a one-machine cluster under zqctl ----------------------------------------------------

class ZqctlCluster : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    dir = cluster.dir();
    // The master wants a communication directory open to all users.
    ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/spool").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/execute").c_str(), 0755), 0);
    const std::string admin = cluster.writeFile(
        "Zorq_admin",
        "default: type = user\ndefault: type = group\ndefault: type = class\n"
        "batch: type = class\n");
    for (int* p : {&negotiatorPort, &collectorPort, &scheddPort, &statusPort, &startdPort,
                   &masterPort, &masterDgramPort})
      ASSERT_GT(*p = freePort(), 0);
    auto port = [](int p) { return std::to_string(p); };
    const std::string b = bin();
    settings =
        "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
        "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
        "\nADMIN_FILE = " + admin + "\nZORQ_USERID = root\nMAIL_FILE = " + dir + "/mail" +
        "\nSPOOL = " + dir + "/spool\nEXECUTE = " + dir + "/execute\nLOG = " + dir +
        "\nNEGOTIATOR_STREAM_PORT = " + port(negotiatorPort) +
        "\nNEGOTIATOR_COLLECTOR_PORT = " + port(collectorPort) +
        "\nSCHEDD_STREAM_PORT = " + port(scheddPort) + "\nSCHEDD_STATUS_PORT = " + port(statusPort) +
        "\nSTARTD_STREAM_PORT = " + port(startdPort) + "\nMASTER_STREAM_PORT = " + port(masterPort) +
        "\nMASTER_DGRAM_PORT = " + port(masterDgramPort) + "\nMASTER = " + b +
        "/master/Zorq_master\nMASTER_LOG = " + dir + "/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nBIN = " + b + "/commands\n" +
        "NEGOTIATOR = " + b + "/cm/Zorq_negotiator\nNEGOTIATOR_LOG = " + dir + "/NegotiatorLog\n" +
        "NEGOTIATOR_INTERVAL = 0\nSCHEDD = " + b + "/schedd/Zorq_schedd\nSCHEDD_LOG = " + dir +
        "/SchedLog\nSCHEDD_DEBUG = D_SCHEDD\nSCHEDD_INTERVAL = 3600\nSTARTD = " + b +
        "/startd/Zorq_startd\nSTARTD_LOG = " + dir + "/StartLog\nSTARTD_DEBUG = D_FULLDEBUG\n" +
        "STARTER = " + b + "/starter/Zorq_starter\nSTARTER_LOG = " + dir + "/StarterLog\n" +
        "KBDD_RUNS_HERE = false\n";
    config = cluster.writeFile("Zorq_config", settings + "ZORQ_ADMIN = root\n");
  }

  void TearDown() override {
    if (dir.empty()) return;
    if (HasFailure())
      for (const char* l : {"/MasterLog", "/SchedLog", "/NegotiatorLog", "/StartLog"})
        fprintf(stderr, "%s:\n%s", l, readFile(dir + l).c_str());
    // Nothing the test started outlives it.
    if (!masters().empty()) zqctl({"stop"});
    within(30, [&] { return masters().empty(); });
    for (pid_t pid : masters()) kill(pid, SIGKILL);
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(" started, pid = ");
      if (at != std::string::npos) kill(atoi(line.c_str() + at + 16), SIGKILL);
    }
  }

  ToolRun zqctl(Args args, const std::string& conf = "") {
    static int runs = 0;
    return runWithConfig("commands/zqctl", conf.empty() ? config : conf, std::move(args),
                      dir + "/zqctl" + std::to_string(++runs) + ".out", 90);
  }
  std::vector<pid_t> masters() { return processesOf(bin() + "/master/Zorq_master", config); }
  std::string log(const char* name = "/MasterLog") { return readFile(dir + name); }
  bool logged(const std::string& text, size_t n = 1, const char* name = "/MasterLog",
              int seconds = 30) {
    return within(seconds, [&] { return count(log(name), text) >= n; });
  }
  std::string sent(const std::string& keyword) {
    return "zqctl: Sent " + keyword + " command to host " + host + "\n";
  }
  void startCluster() {
    ToolRun r = zqctl({"start"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The master's own start-up report follows on the same output.
    EXPECT_EQ(r.out.rfind("zqctl: Attempting to start Zorqen on host " + host + "\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.out.find("Not starting"), std::string::npos) << r.out;
    ASSERT_TRUE(within(30, [&] { return listening(masterPort); })) << log();
    ASSERT_TRUE(logged("Schedd on machine " + host + " is up", 1, "/NegotiatorLog", 60));
    ASSERT_TRUE(logged("ZORQ_SCHEDD STARTING UP", 1, "/SchedLog"));
    ASSERT_TRUE(logged("Zorq_startd started, pid = "));
  }

  TestCluster cluster;
  std::string host, dir, settings, config;
  int negotiatorPort = 0, collectorPort = 0, scheddPort = 0, statusPort = 0, startdPort = 0,
      masterPort = 0, masterDgramPort = 0;
};

TEST_F(ZqctlCluster, StartBringsTheClusterUpAndStopEndsIt) {
  startCluster();
  ASSERT_EQ(masters().size(), 1u);
  const pid_t master = masters()[0];
  // A second start finds the cluster's ports taken: the master does not start, and the tool
  // says so with its exit.
  ToolRun again = zqctl({"-q", "start"});
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("zqctl: Not starting Zorqen on " + host + ".\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(masters(), std::vector<pid_t>{master});

  ToolRun r = zqctl({"stop"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, sent("stop"));
  EXPECT_TRUE(logged("Got SHUTDOWN command from \"root\" with uid = 0"));
  EXPECT_TRUE(within(60, [&] { return masters().empty(); }));
  EXPECT_TRUE(within(30, [&] {
    return processesOf(bin() + "/schedd/Zorq_schedd", config).empty() &&
           processesOf(bin() + "/cm/Zorq_negotiator", config).empty() &&
           processesOf(bin() + "/startd/Zorq_startd", config).empty();
  }));
  // Nothing listens any more: another stop fails at the host.
  r = zqctl({"stop"});
  EXPECT_EQ(r.status, 1);
  const std::string failed = "zqctl: 2512-183 Error occurred sending stop command to " + host + "\n";
  EXPECT_TRUE(r.out.size() >= failed.size() &&
              r.out.compare(r.out.size() - failed.size(), failed.size(), failed) == 0)
      << r.out;
}

TEST_F(ZqctlCluster, EachControlOrderReachesTheMasterAndActs) {
  startCluster();
  // Per order: the command line, the master's log of it, and what the daemon it reaches logs
  // (file, text, how often by then).
  const struct {
    Args args;
    std::string verb;
    const char* daemonLog;
    std::string acted;
    size_t times;
  } orders[] = {
      {{"drain", "schedd"}, "DRAINSCHEDD", "/SchedLog", "DRAIN_COMMAND: Schedd is draining.", 1},
      {{"resume", "schedd"}, "RESUMESCHEDD", "/SchedLog", "RESUME_COMMAND: Schedd is resuming..", 1},
      {{"drain"}, "DRAIN", "/SchedLog", "DRAIN_COMMAND: Schedd is draining.", 2},
      {{"resume"}, "RESUME", "/SchedLog", "RESUME_COMMAND: Schedd is resuming..", 2},
      // The execute-node daemon takes its machine state orders; the class, accounting and
      // dump orders the master delivers to it (its own tests tell what it makes of them).
      {{"flush"}, "FLUSH", "/StartLog", "Transaction 47 (route flag", 1},
      {{"suspend"}, "SUSPEND", "/StartLog", "Transaction 48 (route flag", 1},
      {{"drain", "startd"}, "DRAINSTARTD", "/StartLog", "Transaction 45 (route flag", 2},
      {{"resume", "startd"}, "RESUMESTARTD", "/StartLog", "Transaction 46 (route flag", 2},
      {{"drain", "startd", "batch"}, "DRAINCLASS", "/MasterLog", "Transaction 85 with " + host + " ended, status 1", 1},
      {{"resume", "startd", "avodadures"}, "RESUMECLASS", "/MasterLog", "Transaction 86 with " + host + " ended, status 1", 1},
      {{"capture", "nightly"}, "CAPTURE", "/MasterLog", "Transaction 61 with " + host + " ended, status 1", 1},
      {{"dumplogs"}, "DUMPLOGS", "/MasterLog", "Transaction 170 with " + host + " ended, status 1", 3},
      {{"reconfig"}, "RECONFIG", "/MasterLog", "CONFIG - Master::init_params - ZorqBin", 1},
      // Purge goes to the job queue daemon, not to the master.
      {{"purge", "nodex"}, "", "/SchedLog", "PURGE: Machine nodex not known. Purge complete.", 1},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.args[0] + (o.args.size() > 1 ? " " + o.args[1] : ""));
    ToolRun r = zqctl(o.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, sent(o.args[0]));
    if (!o.verb.empty()) {
      EXPECT_TRUE(logged("Got " + o.verb + " command from \"root\" with uid = 0"));
    }
    EXPECT_TRUE(logged(o.acted, o.times, o.daemonLog));
  }
  EXPECT_TRUE(logged("PURGE: Purging machine nodex.", 1, "/SchedLog"));
  // A drained job queue daemon hands out no job numbers; resumed, it does again.
  ASSERT_EQ(zqctl({"drain", "schedd"}).status, 0);
  ASSERT_TRUE(logged("DRAIN_COMMAND: Schedd is draining.", 3, "/SchedLog"));
  EXPECT_EQ(getJobId(scheddPort).second, -1);
  ASSERT_EQ(zqctl({"resume", "schedd"}).status, 0);
  ASSERT_TRUE(logged("RESUME_COMMAND: Schedd is resuming..", 3, "/SchedLog"));
  EXPECT_GT(getJobId(scheddPort).second, 0);
  EXPECT_EQ(count(log(), "Got unknown command"), 0u);

  // Quiet: no message; recycle: the master runs its program again and serves orders.
  ToolRun r = zqctl({"-q", "recycle"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(logged("Got RECYCLE command"));
  ASSERT_TRUE(logged("Zorq_schedd started, pid = ", 2, "/MasterLog", 60));
  ASSERT_TRUE(within(30, [&] { return listening(masterPort); }));
  r = zqctl({"stop"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(within(60, [&] { return masters().empty(); }));
}

// The tool's own check is only a courtesy: a caller whom a tampered configuration names as an
// administrator is still refused by the master, which goes by its own list and the proven user.
TEST_F(ZqctlCluster, TheMasterRefusesANonAdministrator) {
  startCluster();
  const std::string claimed = cluster.writeFile("Zorq_config_nobody",
                                                settings + "ZORQ_ADMIN = root nobody\n");
  for (const std::string& d : {dir, dir + "/munge"}) ASSERT_EQ(chmod(d.c_str(), 0711), 0);
  const std::string outFile = dir + "/nobody.out";
  const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string program = bin() + "/commands/zqctl";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("ZORQ_CONFIG", claimed.c_str(), 1);
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
      execl(program.c_str(), program.c_str(), "stop", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd);
  int status = 0;
  ASSERT_TRUE(within(60, [&] { return waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(outFile),
            "zqctl: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n");
  EXPECT_TRUE(logged("Only the Zorqen administrator is permitted to issue control commands."));
  EXPECT_EQ(count(log(), "Got SHUTDOWN command"), 0u);
  EXPECT_TRUE(listening(masterPort));
  EXPECT_EQ(masters().size(), 1u);
}

// ---- the remote form ------------------------------------------------------------------------

// The configuration lists this machine and "nodeb". The remote shell is a stand-in that
// records the program that ran it and its argument vector, then runs the command here
// (after the host and -n) without a shell; the master program is a stand-in that records its
// arguments and ends as a started master's waiting parent does.
class ZqctlRemote : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // The stand-in remote shell names the far machine in a namespace of its own.
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in remote shell needs root";
    host = localOfficialHostname();
    dir = cluster.dir();
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink((bin() + "/commands/zqctl").c_str(), (dir + "/bin/zqctl").c_str()), 0);
    rsh = writeScript("rsh",
                      "#!/bin/sh\n"
                      "{ readlink /proc/$PPID/exe; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
                      " echo ---; } >> " + dir + "/rsh.calls\n"
                      // The command runs as on the named machine: in a namespace of its own
                      // that carries that machine's name.
                      "host=$1; shift 2\n"
                      "exec /usr/bin/unshare --uts /bin/sh -c 'hostname \"$0\" && exec /usr/bin/env \"$@\"' \"$host\" \"$@\"\n");
    master = writeScript("master",
                         "#!/bin/sh\n"
                         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >> " +
                             dir + "/master.calls\n"
                             "[ \"$1\" = -V ] && exit 0\nkill -9 $$\n");
    extra = "MACHINE_LIST = " + host + " nodeb\nMUNGE_SOCKET = " + cluster.mungeSocket() +
            "\nCOMM = " + cluster.comm() + "\nZORQ_ADMIN = root\nMASTER = " + master +
            "\nBIN = " + dir + "/bin\n";
  }
  std::string writeScript(const std::string& name, const std::string& text) {
    const std::string path = cluster.writeFile(name, text);
    chmod(path.c_str(), 0755);
    return path;
  }
  // more: further keywords; shell: the remote shell.
  ToolRun zqctl(Args args, const std::string& more = "", const std::string& shell = "") {
    static int runs = 0;
    const std::string conf = cluster.writeFile(
        "Zorq_config", extra + more + "ZQ_RSH_COMMAND = " + (shell.empty() ? rsh : shell) + "\n");
    return runWithConfig("commands/zqctl", conf, std::move(args),
                      dir + "/zqctl" + std::to_string(++runs) + ".out");
  }
  std::string calls(const char* name) { return readFile(dir + "/" + name + ".calls"); }
  std::string rshCall(const Args& args) {
    std::string out = bin() + "/commands/zqctl\n";
    for (const std::string& a : args) out += a + "\n";
    return out + "---\n";
  }
  static std::string masterCall(const Args& args) {
    std::string out;
    for (const std::string& a : args) out += a + "\n";
    return out + "---\n";
  }

  TestCluster cluster;
  std::string host, dir, rsh, master, extra;
};

TEST_F(ZqctlRemote, OtherMachinesAreStartedThroughTheRemoteShellWithExactVectors) {
  // LANG reaches the far side as one word of its own; here it holds nothing a shell would
  // read as more.
  setenv("LANG", "en_US.UTF-8", 1);
  const struct {
    Args args;
    std::string rshCalls;     // what the stand-in remote shell recorded
    std::string masterCalls;  // the master program's runs: here, and on "nodeb" through the
                              // remote tool
  } cases[] = {
      {{"-g", "start"},
       rshCall({"nodeb", "-n", dir + "/bin/zqctl", "start"}),
       masterCall({}) + masterCall({})},
      // -q reaches the remote tool, -g never, not even inside a combined option word.
      {{"-qg", "start", "drained"},
       rshCall({"nodeb", "-n", dir + "/bin/zqctl", "-q", "start", "drained"}),
       masterCall({"-q", "-d"}) + masterCall({"-q", "-d"})},
      {{"-h", "nodeb", "start"},
       rshCall({"nodeb", "-n", dir + "/bin/zqctl", "-h", "nodeb", "start"}), masterCall({})},
      {{"-g", "version"},
       rshCall({"nodeb", "-n", "LANG=en_US.UTF-8", master, "-V"}),
       masterCall({"-V"}) + masterCall({"-V"})},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    unlink((dir + "/rsh.calls").c_str());
    unlink((dir + "/master.calls").c_str());
    ToolRun r = zqctl(c.args);
    EXPECT_EQ(calls("rsh"), c.rshCalls);
    EXPECT_EQ(calls("master"), c.masterCalls);
    (void)r;
  }
}

TEST_F(ZqctlRemote, NothingOutsideCanWidenOrInjectTheRemoteCommand) {
  // A LANG that a shell would split is not passed on.
  setenv("LANG", ("C; touch " + dir + "/owned").c_str(), 1);
  ToolRun r = zqctl({"-h", "nodeb", "version"});
  EXPECT_EQ(calls("rsh"), rshCall({"nodeb", "-n", "LANG=C", master, "-V"}));
  unsetenv("LANG");
  // Host names that are options or shell words never reach the remote shell: "-lroot" is
  // all plain characters, an option to the remote shell only by its leading "-".
  const struct {
    std::string host;
    const char* keyword;
  } bad[] = {{std::string("-oProxyCommand=touch ") + dir + "/owned", "start"},
             {std::string("nodeb;touch ") + dir + "/owned", "start"},
             {"-lroot", "start"},
             {"-lroot", "version"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.host + " " + b.keyword);
    unlink((dir + "/rsh.calls").c_str());
    r = zqctl({"-h", b.host, b.keyword});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot be given to the remote shell"), std::string::npos) << r.out;
    EXPECT_EQ(calls("rsh"), "");
  }
  EXPECT_NE(access((dir + "/owned").c_str(), F_OK), 0);
  // A host the machine list does not hold is not started when machines authenticate; the
  // tool goes on and the exit is 0.
  unlink((dir + "/master.calls").c_str());
  r = zqctl({"-h", "nodec", "start"}, "MACHINE_AUTHENTICATE = true\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "zqctl: Host name nodec not in machine list.\nzqctl: Not starting Zorqen on nodec.\n");
  EXPECT_EQ(calls("rsh"), "");
}

// A remote start that fails on the far side fails the tool too.
TEST_F(ZqctlRemote, ARemoteStartThatFailsCountsTheHostAsFailed) {
  const std::string failing = writeScript("rsh_fails", "#!/bin/sh\nexit 1\n");
  ToolRun r = zqctl({"-h", "nodeb", "start"}, "", failing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zqctl: Not starting Zorqen on nodeb.\n");
}

}  // namespace
