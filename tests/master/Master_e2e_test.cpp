// The master program in a temporary cluster on loopback with a private munged: it starts the
// daemons of its machine with their exact argument vectors (read from /proc), restarts a
// daemon that ended, mails the obituary of its first death only, stops everything and mails
// the administrators past the restart limit, passes SIGHUP on and follows a changed
// configuration, restarts all daemons on SIGINT, stops them on SIGTERM and exits 0, and
// refuses to start on a busy port, a missing program, a closed communication directory or
// without root. The real negotiator and job queue daemon run under it; the other kinds are a
// stand-in program whose argument 0 names the kind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;
using Args = std::vector<std::string>;

Args cmdlineNow(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  Args out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The vector of a daemon once its program runs (between the fork and the exec the child
// still shows the master's).
Args cmdline(pid_t pid) {
  Args out;
  within(10, [&] {
    out = cmdlineNow(pid);
    return !out.empty() && out[0].rfind("Zorq_master", 0) != 0;
  });
  return out;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A listener on a loopback port, held for the test.
struct BusyPort {
  explicit BusyPort(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  }
  ~BusyPort() { close(fd); }
  int fd = -1;
  bool ok = false;
};

class MasterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    host = localOfficialHostname();
    if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
    // The master requires a communication directory open to all users.
    ASSERT_EQ(chmod(cluster.comm().c_str(), 0777), 0);
    const char* bin = getenv("ZQ_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    build = bin;
    dir = cluster.dir();
    standin = build + "/tests/master/zq_daemon_standin";
    ASSERT_EQ(access(standin.c_str(), X_OK), 0);
    setenv("ZQ_STANDIN_DIR", dir.c_str(), 1);
    ASSERT_EQ(mkdir((dir + "/spool").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/core").c_str(), 0755), 0);
    admin = cluster.writeFile("Zorq_admin",
                              "default: type = user\ndefault: type = group\ndefault: type = class\n"
                              "batch: type = class\n");
    for (int* p : {&negotiatorPort, &collectorPort, &scheddPort, &statusPort, &startdPort,
                   &masterPort, &masterDgramPort})
      ASSERT_GT(*p = freePort(), 0);
    mailFile = dir + "/mail";
    masterLog = dir + "/MasterLog";
  }

  void TearDown() override {
    if (HasFailure()) {
      if (master) fprintf(stderr, "master output:\n%s", master->output().c_str());
      fprintf(stderr, "master log:\n%s", readFile(masterLog).c_str());
      fprintf(stderr, "mail:\n%s", readFile(mailFile).c_str());
      if (system(("ls -la " + dir + "; cat " + dir + "/*.events").c_str()) != 0) {
      }
      for (const char* l : {"/SchedLog", "/NegotiatorLog"})
        fprintf(stderr, "%s:\n%s", l, readFile(dir + l).c_str());
    }
    if (master && master->running()) {
      master->signal(SIGTERM);
      if (master->waitExit(30) == -1) master->signal(SIGKILL);
    }
    // Nothing the master started outlives the test.
    for (pid_t pid : startedPids())
      if (alive(pid)) kill(pid, SIGKILL);
    unsetenv("ZQ_STANDIN_DIR");
    for (const char* kind : {"Zorq_negotiator", "Zorq_schedd", "Zorq_startd", "Zorq_kbdd"})
      unsetenv((std::string("ZQ_STANDIN_") + kind).c_str());
  }

  // The configuration: the cluster's machines and ports, the daemons' programs and logs.
  // Every kind runs the stand-in unless extra names another program.
  std::string settings(const std::string& extra) {
    auto port = [](int p) { return std::to_string(p); };
    return "MACHINE_LIST = localhost " + host + "\nCENTRAL_MANAGER_LIST = " + host +
           "\nMUNGE_SOCKET = " + cluster.mungeSocket() + "\nCOMM = " + cluster.comm() +
           "\nADMIN_FILE = " + admin + "\nZORQ_ADMIN = root operator\nZORQ_USERID = root\n" +
           "MAIL_FILE = " + mailFile + "\nSPOOL = " + dir + "/spool\n" +
           "NEGOTIATOR_STREAM_PORT = " + port(negotiatorPort) +
           "\nNEGOTIATOR_COLLECTOR_PORT = " + port(collectorPort) +
           "\nSCHEDD_STREAM_PORT = " + port(scheddPort) +
           "\nSCHEDD_STATUS_PORT = " + port(statusPort) +
           "\nSTARTD_STREAM_PORT = " + port(startdPort) +
           "\nMASTER_STREAM_PORT = " + port(masterPort) +
           "\nMASTER_DGRAM_PORT = " + port(masterDgramPort) + "\nMASTER = " + build +
           "/master/Zorq_master\nMASTER_LOG = " + masterLog +
           "\nMASTER_DEBUG = D_FULLDEBUG\n"
           "NEGOTIATOR = " + standin + "\nNEGOTIATOR_LOG = " + dir + "/NegotiatorLog\n" +
           "SCHEDD = " + standin + "\nSCHEDD_LOG = " + dir + "/SchedLog\n" +
           "STARTD = " + standin + "\nSTARTD_LOG = " + dir + "/StartLog\n" +
           "STARTER = " + standin + "\nSTARTER_LOG = " + dir + "/StarterLog\n" +
           "KBDD = " + standin + "\nKBDD_LOG = " + dir + "/KbdLog\n" +
           "KBDD_RUNS_HERE = false\nNEGOTIATOR_INTERVAL = 0\nSCHEDD_INTERVAL = 3600\n" + extra;
  }
  void configure(const std::string& extra) { config = cluster.writeFile("Zorq_config", settings(extra)); }

  bool startMaster(Args args = {"-f"}) {
    master = std::make_unique<DaemonProcess>("master/Zorq_master", config, args,
                                             dir + "/master" + std::to_string(++runs) + ".out");
    return master->start();
  }
  std::string log() { return readFile(masterLog); }
  std::string mail() { return readFile(mailFile); }
  bool logged(const std::string& text, size_t n = 1, int seconds = 20) {
    return within(seconds, [&] { return count(log(), text) >= n; });
  }
  // Every process id the master's log names as started.
  std::vector<pid_t> startedPids() {
    std::vector<pid_t> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" started, pid = ");
      if (at != std::string::npos) out.push_back(atoi(line.c_str() + at + 16));
    }
    return out;
  }
  // The process id of the n-th start (from 1) of a daemon, once the master logged it.
  pid_t pidOf(const std::string& name, size_t n = 1) {
    const std::string key = name + " started, pid = ";
    if (!logged(key, n)) return -1;
    std::string text = log();
    size_t at = std::string::npos;
    for (size_t i = 0; i < n; ++i) at = text.find(key, at == std::string::npos ? 0 : at + 1);
    return atoi(text.c_str() + at + key.size());
  }
  std::string events(const std::string& name) { return readFile(dir + "/" + name + ".events"); }
  bool event(const std::string& name, const std::string& what, pid_t pid, int seconds = 20) {
    return within(seconds, [&] {
      return events(name).find(what + " " + std::to_string(pid) + "\n") != std::string::npos;
    });
  }
  // The master ends with status 0 within the time.
  void expectExit(int want, int seconds = 30) {
    const int status = master->waitExit(seconds);
    ASSERT_NE(status, -1) << "the master did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), want);
  }

  TestCluster cluster;
  std::string host, build, dir, standin, admin, config, mailFile, masterLog;
  int negotiatorPort = 0, collectorPort = 0, scheddPort = 0, statusPort = 0, startdPort = 0,
      masterPort = 0, masterDgramPort = 0, runs = 0;
  std::unique_ptr<DaemonProcess> master;
};

// The real negotiator and job queue daemon under the master: their vectors, a restart after a
// death with one obituary for the first death of the hour only, and the stop on SIGTERM.
TEST_F(MasterProgram, RunsTheRealDaemonsRestartsOneThatEndsAndStopsThemOnSigterm) {
  configure("NEGOTIATOR = " + build + "/cm/Zorq_negotiator\nSCHEDD = " + build +
            "/schedd/Zorq_schedd\nSCHEDD_COREDIR = " + dir +
            "/core\nSTARTD_RUNS_HERE = false\nOBITUARY_LOG_LENGTH = 2\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n");
  ASSERT_TRUE(startMaster());
  const pid_t cm = pidOf("Zorq_negotiator");
  const pid_t schedd = pidOf("Zorq_schedd");
  ASSERT_GT(cm, 0);
  ASSERT_GT(schedd, 0);
  EXPECT_EQ(cmdline(cm), (Args{"Zorq_negotiator", "-f", "-c", cluster.comm()}));
  EXPECT_EQ(cmdline(schedd),
            (Args{"Zorq_schedd", "-f", "-c", cluster.comm(), "-C", dir + "/core"}));
  EXPECT_TRUE(master->waitOutput("CentralManager = " + host, 5));
  ASSERT_TRUE(within(30, [&] { return listening(negotiatorPort) && listening(scheddPort); }));

  // The job queue daemon ends; its log's last two lines go into the obituary.
  ASSERT_TRUE(within(20, [&] { return readFile(dir + "/SchedLog").size() > 0; }));
  ASSERT_EQ(kill(schedd, SIGTERM), 0);
  const pid_t again = pidOf("Zorq_schedd", 2);
  ASSERT_GT(again, 0);
  EXPECT_NE(again, schedd);
  EXPECT_EQ(cmdline(again), (Args{"Zorq_schedd", "-f", "-c", cluster.comm(), "-C", dir + "/core"}));
  EXPECT_TRUE(logged("\"Zorq_schedd (configured as " + build + "/schedd/Zorq_schedd)\" on \"" +
                     host + "\" exited with status"));
  ASSERT_TRUE(within(20, [&] { return count(mail(), "%%\n") == 1; }));
  const std::string obituary = mail();
  EXPECT_NE(obituary.find("To: root operator \n"), std::string::npos) << obituary;
  EXPECT_NE(obituary.find("Subject: Zorqen Problem"), std::string::npos);
  EXPECT_NE(obituary.find("\"Zorq_schedd (configured as " + build + "/schedd/Zorq_schedd)\" on \"" +
                          host + "\" exited with status"),
            std::string::npos);
  EXPECT_NE(obituary.find("***** The last 2 lines of the \"Zorq_schedd\" logfile follow: *****"),
            std::string::npos);
  EXPECT_NE(obituary.find("***** End of the last 2 lines of the \"Zorq_schedd\" logfile *****"),
            std::string::npos);
  EXPECT_NE(access((dir + "/SchedLog.temp").c_str(), F_OK), 0) << "the copy file is removed";

  // A second death within the hour is restarted without a second obituary.
  ASSERT_TRUE(within(30, [&] { return listening(scheddPort); }));
  ASSERT_EQ(kill(again, SIGTERM), 0);
  ASSERT_GT(pidOf("Zorq_schedd", 3), 0);
  EXPECT_EQ(count(mail(), "%%\n"), 1u);

  // SIGTERM: every daemon is stopped and waited for, then the master ends with 0.
  ASSERT_TRUE(master->signal(SIGTERM));
  expectExit(0, 60);
  EXPECT_FALSE(alive(cm));
  EXPECT_FALSE(alive(pidOf("Zorq_schedd", 3)));
  EXPECT_TRUE(logged("Received SIGTERM, shutting down master..."));
  EXPECT_EQ(count(log(), "attempting to restart"), 2u) << "a stopped daemon is not restarted";
}

// The execute-node daemon's vector puts -d after -f and its -C pair before -c.
TEST_F(MasterProgram, StartsTheExecuteNodeDaemonWithItsOwnVector) {
  configure("STARTD_COREDIR = " + dir + "/core\nSCHEDD_RUNS_HERE = false\n");
  ASSERT_TRUE(startMaster({"-f", "-d", "-q"}));
  const pid_t startd = pidOf("Zorq_startd");
  ASSERT_GT(startd, 0);
  ASSERT_TRUE(event("Zorq_startd", "start", startd));
  EXPECT_EQ(cmdline(startd),
            (Args{"Zorq_startd", "-f", "-d", "-C", dir + "/core", "-c", cluster.comm()}));
  const pid_t cm = pidOf("Zorq_negotiator");
  EXPECT_EQ(cmdline(cm), (Args{"Zorq_negotiator", "-f", "-c", cluster.comm()}));
  EXPECT_EQ(master->output().find("CentralManager"), std::string::npos) << "-q";
  EXPECT_EQ(count(log(), "Zorq_schedd started"), 0u);
}

// A daemon that ends at once on every start: restarted RESTARTS_PER_HOUR times, one
// obituary, then the restart-limit mail and the end of everything with status 0.
TEST_F(MasterProgram, ADaemonPastItsRestartLimitStopsEverythingAndTellsTheAdministrators) {
  setenv("ZQ_STANDIN_Zorq_schedd", "exit:3", 1);
  configure("RESTARTS_PER_HOUR = 2\nSTARTD_RUNS_HERE = false\nOBITUARY_LOG_LENGTH = 2\n");
  cluster.writeFile("SchedLog", "one\ntwo\nthree\n");
  ASSERT_TRUE(startMaster());
  const pid_t cm = pidOf("Zorq_negotiator");
  ASSERT_GT(cm, 0);
  expectExit(0);
  const std::string text = log();
  EXPECT_EQ(count(text, "Zorq_schedd started"), 3u);
  EXPECT_EQ(count(text, "exited with status 3, attempting to restart."), 3u);
  EXPECT_NE(text.find("Zorq_schedd daemon exceeded Restarts_Per_Hour"), std::string::npos);
  EXPECT_FALSE(alive(cm));
  EXPECT_TRUE(event("Zorq_negotiator", "term", cm, 1));
  const std::string box = mail();
  EXPECT_EQ(count(box, "%%\n"), 2u) << box;
  EXPECT_EQ(count(box, "exited with status 3."), 1u) << "one obituary";
  EXPECT_NE(box.find("logfile follow: *****\n\ntwo\nthree\n\n ***** End of the last 2 lines"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("HELP!\n\nThe Zorq_master Daemon on [" + host +
                     "] has exceeded 2 restarts/hour for [Zorq_schedd]\nZorqen will be terminated.\n"),
            std::string::npos)
      << box;
}

// A death by SIGKILL is restarted without an obituary; with no obituaries published none is
// sent for a crash either.
TEST_F(MasterProgram, NoObituaryForSigkillNorWhenObituariesAreNotPublished) {
  struct Case {
    const char* extra;
    int sig;
  } cases[] = {{"PUBLISH_OBITUARIES = false\n", SIGUSR1}, {"", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    configure(std::string("STARTD_RUNS_HERE = false\n") + c.extra);
    ASSERT_TRUE(startMaster());
    const pid_t schedd = pidOf("Zorq_schedd");
    ASSERT_GT(schedd, 0);
    ASSERT_TRUE(event("Zorq_schedd", "start", schedd));
    ASSERT_EQ(kill(schedd, c.sig), 0);
    ASSERT_GT(pidOf("Zorq_schedd", 2), 0);
    EXPECT_TRUE(logged("\"Zorq_schedd\" on \"" + host + "\" died due to signal " +
                       std::to_string(c.sig) + ", attempting to restart"));
    ASSERT_TRUE(master->signal(SIGTERM));
    expectExit(0);
    EXPECT_EQ(mail(), "");
    unlink(masterLog.c_str());
  }
}

// SIGHUP rereads the configuration and passes SIGHUP on; a daemon the new configuration no
// longer runs is stopped, not reported and not restarted.
TEST_F(MasterProgram, SighupPassesTheRereadOnAndFollowsTheNewConfiguration) {
  configure("");
  ASSERT_TRUE(startMaster());
  const pid_t cm = pidOf("Zorq_negotiator"), schedd = pidOf("Zorq_schedd"),
              startd = pidOf("Zorq_startd");
  for (auto [name, pid] : {std::pair{"Zorq_negotiator", cm}, std::pair{"Zorq_schedd", schedd},
                           std::pair{"Zorq_startd", startd}})
    ASSERT_TRUE(event(name, "start", pid)) << name;
  ASSERT_TRUE(master->signal(SIGHUP));
  for (auto [name, pid] : {std::pair{"Zorq_negotiator", cm}, std::pair{"Zorq_schedd", schedd},
                           std::pair{"Zorq_startd", startd}})
    EXPECT_TRUE(event(name, "hup", pid)) << name;
  EXPECT_TRUE(logged("Received SIGHUP. Rereading configuration files..."));

  configure("SCHEDD_RUNS_HERE = false\n");
  ASSERT_TRUE(master->signal(SIGHUP));
  EXPECT_TRUE(event("Zorq_schedd", "term", schedd));
  EXPECT_TRUE(event("Zorq_negotiator", "hup", cm));
  EXPECT_TRUE(logged("Received SIGHUP. Rereading configuration files...", 2));
  ASSERT_TRUE(within(10, [&] { return !alive(schedd); }));

  configure("");
  ASSERT_TRUE(master->signal(SIGHUP));
  const pid_t back = pidOf("Zorq_schedd", 2);
  ASSERT_GT(back, 0);
  EXPECT_TRUE(event("Zorq_schedd", "start", back));
  EXPECT_EQ(count(log(), "attempting to restart"), 0u);
  EXPECT_EQ(mail(), "");

  ASSERT_TRUE(master->signal(SIGTERM));
  expectExit(0);
  for (auto [name, pid] : {std::pair{"Zorq_negotiator", cm}, std::pair{"Zorq_schedd", back},
                           std::pair{"Zorq_startd", startd}})
    EXPECT_TRUE(event(name, "term", pid, 1)) << name;
}

// SIGINT stops every daemon and starts them all again; the master goes on. Two SIGTERMs
// then end it once.
TEST_F(MasterProgram, SigintRestartsAllDaemons) {
  setenv("ZQ_STANDIN_Zorq_startd", "hold", 1);
  configure("");
  ASSERT_TRUE(startMaster());
  std::vector<std::pair<std::string, pid_t>> first;
  for (const char* name : {"Zorq_negotiator", "Zorq_schedd", "Zorq_startd"}) {
    pid_t pid = pidOf(name);
    ASSERT_TRUE(event(name, "start", pid)) << name;
    first.emplace_back(name, pid);
  }
  ASSERT_TRUE(master->signal(SIGINT));
  cluster.writeFile("Zorq_startd.release." + std::to_string(first[2].second), "");
  for (auto& [name, pid] : first) {
    EXPECT_TRUE(event(name, "term", pid)) << name;
    const pid_t again = pidOf(name, 2);
    EXPECT_GT(again, 0) << name;
    EXPECT_NE(again, pid);
    EXPECT_TRUE(event(name, "start", again)) << name;
  }
  EXPECT_TRUE(master->running());
  EXPECT_EQ(mail(), "");
  EXPECT_EQ(count(log(), "attempting to restart"), 0u);

  // Two SIGTERMs while a daemon is slow to end: both are logged, one shutdown ends the
  // master with 0.
  ASSERT_TRUE(master->signal(SIGTERM));
  ASSERT_TRUE(logged("Received SIGTERM, shutting down master..."));
  ASSERT_TRUE(master->signal(SIGTERM));
  EXPECT_TRUE(logged("Received SIGTERM, shutting down master...", 2));
  cluster.writeFile("Zorq_startd.release." + std::to_string(pidOf("Zorq_startd", 2)), "");
  expectExit(0);
  for (auto& [name, pid] : first) EXPECT_TRUE(event(name, "term", pidOf(name, 2), 1)) << name;
}

// A busy port stops the start with status 1; the report lists every busy port, in the order
// execute-node daemon, negotiator, job queue daemon, master, under one heading.
TEST_F(MasterProgram, ABusyPortStopsTheStartAndIsReported) {
  configure("");
  BusyPort a(scheddPort), b(startdPort), c(negotiatorPort);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  ASSERT_TRUE(startMaster());
  expectExit(1);
  const std::string out = master->output();
  const size_t heading = out.find("Zorqen daemons are already running on this machine");
  const size_t startd = out.find("\tZorq_startd, port " + std::to_string(startdPort));
  const size_t cm = out.find("\tZorq_negotiator, port " + std::to_string(negotiatorPort));
  const size_t schedd = out.find("\tZorq_schedd, port " + std::to_string(scheddPort));
  const size_t end = out.find("Zorqen not started.");
  ASSERT_NE(heading, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_TRUE(heading < startd && startd < cm && cm < schedd && schedd < end) << out;
  EXPECT_EQ(count(out, "Zorqen daemons are already running"), 1u);
  EXPECT_EQ(out.find("Zorq_master, port"), std::string::npos);
  EXPECT_EQ(count(log(), " started, pid = "), 0u);
}

// Start-up failures that end the master before any daemon runs.
TEST_F(MasterProgram, RefusesToStartOnABadSetUp) {
  struct Case {
    const char* name;
    std::string extra;
    int status;
    std::string report;  // in the master's output
  } cases[] = {
      {"missing program", "NEGOTIATOR = " + dir + "/nowhere\n", 0,
       "Zorq_negotiator=" + dir + "/nowhere: cannot execute. accessx rc = -1, errno = 2"},
      {"missing starter", "STARTER = " + dir + "/nowhere\n", 0,
       "Zorq_starter=" + dir + "/nowhere: cannot execute."},
      {"no daemon log", "SCHEDD_LOG =\n", 0, "Zorq_schedd log not specified in config file."},
      {"no start", "START_DAEMONS = false\n", 1, "START_DAEMONS flag was set to False.  Exiting."},
      {"no administrators", "ZORQ_ADMIN =\n", 0, "ZORQ_ADMIN not specified in config file"},
      {"unsupported security", "SEC_MECHANISM = dce\n", 0,
       "2512-047 Version 1.0.0 of Zorqen for Linux does not support DCE security."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.extra);
    ASSERT_TRUE(startMaster());
    expectExit(c.status);
    const std::string out = master->output();
    EXPECT_EQ(count(out, c.report), 1u) << out;
    EXPECT_EQ(count(log(), " started, pid = "), 0u);
    unlink(masterLog.c_str());
  }
}

// A communication directory not open to all users is reported to the administrators and
// ends the master with status 1.
TEST_F(MasterProgram, ACommunicationDirectoryNotOpenToAllIsMailedAndEndsTheMaster) {
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0755), 0);
  configure("");
  ASSERT_TRUE(startMaster());
  expectExit(1);
  const std::string box = mail();
  EXPECT_NE(box.find("Access is not permitted for all users to the communication directory " +
                     cluster.comm() + " specified by the COMM configuration keyword. errno=13"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("The \"COMM\" keyword in the configuration file must be changed on " + host),
            std::string::npos);
  EXPECT_EQ(count(log(), " started, pid = "), 0u);
}

// -v prints the version line before anything is read; -V lists the master, the daemons'
// programs and the tools of BIN; without BIN it ends with 1 after the daemons.
TEST_F(MasterProgram, VersionOptions) {
  config = dir + "/no_such_config";
  ASSERT_TRUE(startMaster({"-v"}));
  expectExit(0);
  EXPECT_EQ(master->output().rfind("Zorq_master      1.0.0  ", 0), 0u) << master->output();

  const std::string bin = dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char* name : {"Zorq_kbdd", "Zorq_negotiator", "Zorq_schedd", "Zorq_startd",
                           "Zorq_starter", "zqq", "zqctl"})
    ASSERT_EQ(symlink(standin.c_str(), (bin + "/" + name).c_str()), 0);
  auto kinds = [&](const std::string& b) {
    return "KBDD = " + bin + "/Zorq_kbdd\nNEGOTIATOR = " + bin + "/Zorq_negotiator\nSCHEDD = " +
           bin + "/Zorq_schedd\nSTARTD = " + bin + "/Zorq_startd\nSTARTER = " + bin +
           "/Zorq_starter\nBIN = " + b + "\n";
  };
  configure(kinds(bin));
  ASSERT_TRUE(startMaster({"-f", "-V"}));
  expectExit(0);
  std::string out = master->output();
  std::vector<std::string> order = {"Zorq_master      1.0.0",     "Zorq_kbdd standin",
                                    "Zorq_negotiator standin",     "Zorq_schedd standin",
                                    "Zorq_startd standin",         "Zorq_starter standin",
                                    "zqctl standin",               "zqq standin"};
  size_t at = out.find("***********************************************\n" + host + "\n");
  ASSERT_NE(at, std::string::npos) << out;
  for (const std::string& line : order) {
    size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " in\n" << out;
    at = next;
  }
  EXPECT_EQ(count(log(), " started, pid = "), 0u);

  configure(kinds(""));
  ASSERT_TRUE(startMaster({"-f", "-V"}));
  expectExit(1);
  out = master->output();
  EXPECT_NE(out.find("Zorq_starter standin"), std::string::npos) << out;
  EXPECT_NE(out.find("BIN not specified in config file; version option cannot complete."),
            std::string::npos)
      << out;
}

// Options: too many arguments and unknown options end with the usage line and 1; -n starts no
// daemon but the master runs.
TEST_F(MasterProgram, OptionsAndTheUsageLine) {
  configure("");
  for (const Args& args : {Args{"-f", "-x"}, Args{"-f", "plain"},
                           Args{"-f", "-q", "-q", "-q", "-q", "-q"}}) {
    ASSERT_TRUE(startMaster(args));
    expectExit(1);
    EXPECT_NE(master->output().find("Usage: Zorq_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"),
              std::string::npos)
        << master->output();
  }
  ASSERT_TRUE(startMaster({"-f", "-n"}));
  EXPECT_TRUE(logged("NOT Starting \"" + standin + "\" because the -n option was specified.", 3));
  EXPECT_TRUE(within(10, [&] { return listening(masterPort); }));
  EXPECT_EQ(count(log(), " started, pid = "), 0u);
  ASSERT_TRUE(master->signal(SIGTERM));
  expectExit(0);
}

// Without root the master does not run.
TEST_F(MasterProgram, RefusesToRunWithoutRoot) {
  configure("");
  const std::string out = dir + "/nonroot.out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("ZORQ_CONFIG", config.c_str(), 1);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    const std::string prog = build + "/master/Zorq_master";
    execl(prog.c_str(), "Zorq_master", "-f", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(readFile(out).find("The Zorq_master binary must be owned by root and have its "
                               "set-user-id bit set."),
            std::string::npos)
      << readFile(out);
}

}  // namespace
