// The master program in a temporary cluster on loopback with a private munged: it starts the
// daemons of its machine with their exact argument vectors (read from /proc), restarts a
// daemon that ended, mails the obituary of its first death only, stops everything and mails
// the administrators past the restart limit, passes SIGHUP on and follows a changed
// configuration, restarts all daemons on SIGINT, stops them on SIGTERM and exits 0, and
// refuses to start on a busy port, a missing program, a closed communication directory or
// without root. The real negotiator and job queue daemon run under it; the other kinds are a
// stand-in program whose argument 0 names the kind.
#include <cerrno>

#include "tests/master/MasterFixture.h"

namespace {

using namespace zqtest;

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

// A daemon that ends at once on every start: restarted RESTARTS_PER_HOUR times (0: not at
// all), one obituary, then the restart-limit mail and the end of everything with status 0.
TEST_F(MasterProgram, ADaemonPastItsRestartLimitStopsEverythingAndTellsTheAdministrators) {
  setenv("ZQ_STANDIN_Zorq_schedd", "exit:3", 1);
  for (int limit : {2, 0}) {
    SCOPED_TRACE(limit);
    unlink(masterLog.c_str());
    unlink(mailFile.c_str());
    configure("RESTARTS_PER_HOUR = " + std::to_string(limit) +
              "\nSTARTD_RUNS_HERE = false\nOBITUARY_LOG_LENGTH = 2\n");
    cluster.writeFile("SchedLog", "one\ntwo\nthree\n");
    ASSERT_TRUE(startMaster());
    const pid_t cm = pidOf("Zorq_negotiator");
    ASSERT_GT(cm, 0);
    expectExit(0);
    const std::string text = log();
    EXPECT_EQ(count(text, "Zorq_schedd started"), static_cast<size_t>(limit + 1));
    EXPECT_EQ(count(text, "exited with status 3, attempting to restart."),
              static_cast<size_t>(limit + 1));
    EXPECT_NE(text.find("Zorq_schedd daemon exceeded Restarts_Per_Hour"), std::string::npos);
    EXPECT_FALSE(alive(cm));
    // The stand-in takes SIGTERM once it noted its start; one ended before that (the master
    // stops everything at once when the limit is 0) has nothing to note.
    if (events("Zorq_negotiator").find("start " + std::to_string(cm) + "\n") != std::string::npos) {
      EXPECT_TRUE(event("Zorq_negotiator", "term", cm, 1));
    }
    const std::string box = mail();
    EXPECT_EQ(count(box, "%%\n"), 2u) << box;
    EXPECT_EQ(count(box, "exited with status 3."), 1u) << "one obituary";
    EXPECT_NE(box.find("logfile follow: *****\n\ntwo\nthree\n\n ***** End of the last 2 lines"),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("HELP!\n\nThe Zorq_master Daemon on [" + host + "] has exceeded " +
                       std::to_string(limit) +
                       " restarts/hour for [Zorq_schedd]\nZorqen will be terminated.\n"),
              std::string::npos)
        << box;
  }
}

// A reread that finds a running daemon's program gone sends it no SIGHUP, reports the
// program and shuts the master down.
TEST_F(MasterProgram, ARereadThatFindsAProgramGoneShutsTheMasterDown) {
  const std::string copy = dir + "/schedd_program";
  ASSERT_EQ(system(("cp " + standin + " " + copy).c_str()), 0);
  configure("SCHEDD = " + copy + "\nSTARTD_RUNS_HERE = false\n");
  ASSERT_TRUE(startMaster());
  const pid_t schedd = pidOf("Zorq_schedd"), cm = pidOf("Zorq_negotiator");
  ASSERT_GT(schedd, 0);
  ASSERT_TRUE(event("Zorq_schedd", "start", schedd));
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ASSERT_TRUE(master->signal(SIGHUP));
  expectExit(0);
  EXPECT_TRUE(logged("Zorq_schedd=" + copy + ": cannot execute. accessx rc = -1, errno = 2"));
  EXPECT_TRUE(logged("Zorqen will be terminated."));
  EXPECT_TRUE(event("Zorq_negotiator", "hup", cm, 1));
  EXPECT_EQ(events("Zorq_schedd").find("hup"), std::string::npos);
  EXPECT_TRUE(event("Zorq_schedd", "term", schedd, 1));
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

// A master killed with SIGKILL leaves its daemons running; they are killed too, and once they
// are gone (every thread of each: until the last one ends, a killed daemon's sockets are
// open) a master started at once finds their ports free and starts its daemons anew, at the
// first try, round after round.
TEST_F(MasterProgram, AMasterStartedRightAfterAKillOfItAndItsDaemonsStartsAtOnce) {
  configure("NEGOTIATOR = " + build + "/cm/Zorq_negotiator\nSCHEDD = " + build +
            "/schedd/Zorq_schedd\nSTARTD_RUNS_HERE = false\n");
  ASSERT_TRUE(startMaster());
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t cm = pidOf("Zorq_negotiator", round);
    const pid_t schedd = pidOf("Zorq_schedd", round);
    ASSERT_GT(cm, 0);
    ASSERT_GT(schedd, 0);
    ASSERT_TRUE(within(60, [&] { return listening(negotiatorPort) && listening(scheddPort); }));
    ASSERT_TRUE(master->signal(SIGKILL));
    ASSERT_NE(master->waitExit(20), -1);
    // A daemon that already found itself orphaned has ended on its own.
    ASSERT_TRUE(kill(cm, SIGKILL) == 0 || errno == ESRCH);
    ASSERT_TRUE(kill(schedd, SIGKILL) == 0 || errno == ESRCH);
    ASSERT_TRUE(within(20, [&] { return !running(cm) && !running(schedd); }));
    ASSERT_TRUE(startMaster());
    ASSERT_GT(pidOf("Zorq_negotiator", round + 1), 0) << master->output();
    EXPECT_EQ(master->output().find("Zorqen not started"), std::string::npos)
        << master->output();
  }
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

// Options: too many arguments and unknown options end with the usage line and 1; -t keeps the
// log on standard error; -n starts no daemon but the master runs.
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
  // -t: the log stays on standard error.
  ASSERT_TRUE(startMaster({"-f", "-t"}));
  EXPECT_TRUE(master->waitOutput("Zorq_schedd started, pid = ", 20));
  EXPECT_NE(access(masterLog.c_str(), F_OK), 0);
  ASSERT_TRUE(master->signal(SIGTERM));
  expectExit(0);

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
