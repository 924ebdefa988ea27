// Zorq_starter as a program, against the execute-node daemon's test double.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Status.h"
#include "lib/model/TaskInstance.h"
#include "tests/starter/StarterFixture.h"
#include "zqapi/store/StatusFile.h"
#include "zqapi/util/HostName.h"

using namespace startertest;

namespace {

// The constructor runs during static initialization, before main and so before any test body, so
// registration is done by the time a test builds a Job.
struct Records {
  Records() { register_shared_records(); }
} records_once;

// Gives host.job.step, so stepId(7, 0) ends in ".7.0". The same text serves as the value of -s, as
// the key of the status file and as the id expected in reports, so all of them change together.
std::string stepId(int job, int step) {
  return std::string(localOfficialHostname()) + "." + std::to_string(job) + "." +
         std::to_string(step);
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  // A null says skips the text check and leaves only the exit code to compare.
  const char* says;  // on standard error or in the log; null: nothing checked
};

class CommandLineTest : public StarterFixture,
                        public ::testing::WithParamInterface<CommandLineCase> {};

}  // namespace

TEST_P(CommandLineTest, EndsWithItsExitCode) {
  const CommandLineCase& c = GetParam();
  std::string config = writeConfig();
  std::vector<std::string> args;
  // The table of cases is built before any fixture exists, so it cannot hold the cluster's
  // directory. "COMM" marks the place, and every other argument passes through unchanged.
  for (const std::string& a : c.args) args.push_back(a == "COMM" ? cluster_.comm() : a);
  ASSERT_TRUE(startStarter(args, config));
  EXPECT_EQ(exitCode(60), c.code);
  if (c.says) {
    // The text may come out on either channel, so both are searched as one string and a case need
    // not tell which one it expects.
    std::string all = starter_->output() + log();
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
  }
}

// No row has a test double running. The numbers show which check wins: "-p 191" alone ends with 4,
// but with "-v" after it the version is printed and the code is 1.
INSTANTIATE_TEST_SUITE_P(
    Starter, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoProtocol", {"-s", "h.1.0"}, 2, "Startd protocol version was not passed"},
        CommandLineCase{"ProtocolNotNumeric", {"-p", "19x"}, 3, "Non-numeric startd protocol"},
        CommandLineCase{"WrongProtocol", {"-p", "191"}, 4, "does not match starter protocol version \"192\""},
        CommandLineCase{"CommDiffers", {"-p", "192", "-c", "/elsewhere"}, 9,
                        "is inconsistent with the communication directory"},
        CommandLineCase{"UnknownOption", {"-p", "192", "-x"}, 5, "Usage:"},
        CommandLineCase{"LongOption", {"-p", "192", "-vx"}, 5, "Usage:"},
        CommandLineCase{"VersionWinsOverEarlierOptions", {"-p", "191", "-v"}, 1, "Zorq_starter"},
        // -s with no value is ignored: the starter announces itself, and with no execute-node
        // daemon at either address that fails after the local socket and the port.
        CommandLineCase{"StepOptionWithoutValue", {"-p", "192", "-c", "COMM", "-s"}, 8,
                        "Cannot send starter available to Startd. Exiting"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& i) { return i.param.name; });

// With no FakeStartd started, both routes must fail, and the exit code is the same 8 as for the
// command line case that gets this far.
TEST_F(StarterFixture, FailedAnnouncementTriesTheLocalSocketThenThePort) {
  std::string config = writeConfig();
  ASSERT_TRUE(startStarter({"-p", "192"}, config));
  ASSERT_EQ(exitCode(60), 8);
  std::string text = log();
  size_t path = text.find("Failed to transmit AvailableStarter outbound transaction to path ");
  size_t port = text.find("Failed to transmit AvailableStarter outbound transaction to port ");
  ASSERT_NE(path, std::string::npos) << text;
  ASSERT_NE(port, std::string::npos) << text;
  // The position in the log stands for the order in time: the path's failure has to be written
  // before the port's.
  EXPECT_LT(path, port);
  // Four attempts per route, counted afresh on the port.
  EXPECT_NE(text.find("AvailableStarter outbound transaction failed, retry_count=4."),
            std::string::npos);
  // Had the count run on from the path's four failures, the first failure on the port would be
  // logged as 5.
  EXPECT_EQ(text.find("retry_count=5."), std::string::npos);
}

// The starter gets no -s here, so it has no step of its own to ask for. It announces itself, and
// the test then plays the daemon and pushes the job to it.
TEST_F(StarterFixture, AnnouncedStarterTakesItsStepByJobStepCommand) {
  ScratchUser user;
  ASSERT_TRUE(user.ok) << "cannot create a test user";
  startFakeStartd();
  std::string config = writeConfig();
  ASSERT_TRUE(startStarter({"-p", "192", "-c", cluster_.comm()}, config));
  ASSERT_TRUE(startd_->waitFor(129, 20));
  // Taking the first element relies on the wait just before it, which ends the test if nothing
  // arrived.
  Received hello = startd_->received()[0];
  EXPECT_EQ(hello.via, "path");
  EXPECT_EQ(hello.pid, starter_->pid());

  Job* job = makeWaitingStep(7, user, 2, Status::PENDING);
  EXPECT_EQ(FakeStartd::sendJobStep(cluster_.comm(), starter_->pid(), job), 1);
  ASSERT_TRUE(waitLog("Launching PARALLEL job manager"));
  ASSERT_TRUE(zqtest::within(20, [&] { return startd_->lastState() == Status::READY; })) << log();
  // The number of reports so far is kept as a base, so that the end can be checked as exactly one
  // more, however many came on the way to READY. It also shows that the repeated job adds none.
  const int reports = startd_->count(63);
  // The same job again is acknowledged and changes nothing; another job gets no answer.
  EXPECT_EQ(FakeStartd::sendJobStep(cluster_.comm(), starter_->pid(), job), 1);
  // Only the job number differs in kind here: 8 against the 7 already being run. The expected -1
  // stands for no answer, where an accepted or repeated job gives 1.
  Job* other = makeJob(8, 0, Step::JOB_SERIAL, 1, Status::PENDING);
  EXPECT_EQ(FakeStartd::sendJobStep(cluster_.comm(), starter_->pid(), other), -1);
  EXPECT_TRUE(waitLog("while processing another job step"));
  // The test drops its references only now because job is sent twice above and must stay valid
  // until the second send is over.
  other->rel_ref("test");
  job->rel_ref("test");

  // SIGINT with a job manager is the remove order: the final report, then the end.
  ASSERT_TRUE(starter_->signal(SIGINT));
  // Waiting for the exit comes before the counts: once the process has ended it can send nothing
  // more, so the last entry received is its final report.
  EXPECT_EQ(exitCode(), 0);
  ASSERT_EQ(startd_->count(117), 1);
  ASSERT_EQ(startd_->count(63), reports + 1);
  Received last = startd_->received().back();
  EXPECT_EQ(last.number, 63);
  EXPECT_EQ(last.stepId, stepId(7, 0));
  EXPECT_EQ(last.state, Status::REMOVED);
  // The step was made with two tasks, so the final report must carry two states, both removed
  // along with the step.
  EXPECT_EQ(last.taskStates, (std::vector<int>{TaskInstance::REMOVED, TaskInstance::REMOVED}));
  EXPECT_NE(last.message.find("Received remove order"), std::string::npos) << last.message;
}

// The double is started with false, which leaves it without a local socket. The first request must
// therefore fail on the path and then arrive by the port.
TEST_F(StarterFixture, WithoutTheLocalSocketTheStepComesByThePort) {
  ScratchUser user;
  ASSERT_TRUE(user.ok) << "cannot create a test user";
  startFakeStartd(false);
  Job* job = makeWaitingStep(9, user, 1, Status::SOME_RUNNING, StepVars::MPICH);
  startd_->setJob(job);
  // The test gives up its own reference once the double has been given the job, and does not use
  // the pointer again.
  job->rel_ref("test");
  std::string config = writeConfig();
  ASSERT_TRUE(startStarter({"-p", "192", "-s", stepId(9, 0)}, config));
  ASSERT_TRUE(waitLog("Launching MPICH job manager"));
  std::vector<Received> got = startd_->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].number, 88);
  EXPECT_EQ(got[0].via, "port");
  EXPECT_EQ(got[0].stepId, stepId(9, 0));
  std::string text = log();
  EXPECT_NE(text.find("Failed to transmit SendJobStep outbound transaction to path "),
            std::string::npos);
  // Once on the port, the starter stays there: the ready report and the vacate order's go
  // there too.
  ASSERT_TRUE(zqtest::within(20, [&] { return startd_->lastState() == Status::READY; })) << log();
  const int reports = startd_->count(63, "port");
  ASSERT_TRUE(starter_->signal(SIGTERM));
  EXPECT_EQ(exitCode(), 0);
  ASSERT_EQ(startd_->count(63, "port"), reports + 1);
  // The total equals the count for the port alone, which proves that no report took the path.
  EXPECT_EQ(startd_->count(63), startd_->count(63, "port"));
  EXPECT_EQ(startd_->lastState(), Status::VACATED);
}

namespace {
struct TypeCase {
  const char* name;
  int type;
  int flags;
  // Null means that no manager is expected for this type, and it selects the other branch of the
  // test.
  const char* says;
};
class JobManagerTest : public StarterFixture, public ::testing::WithParamInterface<TypeCase> {};
}  // namespace

TEST_P(JobManagerTest, StepTypePicksTheManager) {
  const TypeCase& c = GetParam();
  startFakeStartd();
  Job* job = makeJob(11, 0, c.type, 1, Status::PENDING, c.flags);
  startd_->setJob(job);
  job->rel_ref("test");
  ASSERT_TRUE(startStarter({"-p", "192", "-s", stepId(11, 0)}, writeConfig()));
  if (c.says != nullptr) {
    EXPECT_TRUE(waitLog(c.says)) << log();
  } else {
    // No manager: the starter stays, answers, and reports nothing.
    ASSERT_TRUE(waitLog("Sending request for job step"));
    // Each try opens a new connection, so one made too early does not spoil the next. The c inside
    // the lambda hides the test case of the same name.
    EXPECT_TRUE(zqtest::within(10, [&] {
      SocketConnection* c = zqtest::connectLocal(
          cluster_.comm() + "/." + std::to_string(starter_->pid()) + "_startd_sun");
      return zqtest::askInt(c, 75, false) == 1;
    }));
    EXPECT_TRUE(starter_->running());
    EXPECT_EQ(startd_->count(63), 0);
    // Both launch messages, PARALLEL and MPICH, contain "job manager", so this one search rules
    // out either.
    EXPECT_EQ(log().find("job manager"), std::string::npos);
  }
}

// The two JOB_PARALLEL rows differ only in their flags, which shows that MPICH in the flags
// changes the manager. The Serial and Grallix rows are recognised by the refusal to run for root,
// not by a launch message.
INSTANTIATE_TEST_SUITE_P(
    Starter, JobManagerTest,
    ::testing::Values(TypeCase{"Serial", Step::JOB_SERIAL, 0, "Cannot run a job for root"},
                      TypeCase{"Grallix", Step::JOB_GRALLIX, 0, "Cannot run a job for root"},
                      TypeCase{"Parallel", Step::JOB_PARALLEL, 0, "Launching PARALLEL job manager"},
                      TypeCase{"Mpich", Step::JOB_PARALLEL, StepVars::MPICH,
                               "Launching MPICH job manager"},
                      TypeCase{"TypeTwo", 2, 0, nullptr}, TypeCase{"TypeFive", 5, 0, nullptr}),
    [](const ::testing::TestParamInfo<TypeCase>& i) { return i.param.name; });

// The starter is given -r and finds a status file already there. It must finish the step from that
// file and exit by itself, as no signal is sent.
TEST_F(StarterFixture, RecoveryEndsTheStepFromItsStatusFile) {
  startFakeStartd();
  Job* job = makeJob(12, 0, Step::JOB_SERIAL, 1, Status::RUNNING);
  startd_->setJob(job);
  job->rel_ref("test");
  std::string config = writeConfig();
  {
    // What the first starter of the step left.
    StatusFile file(string((cluster_.dir() + "/execute").c_str()), string(stepId(12, 0).c_str()));
    // save takes a pointer, so the values need variables. The surrounding block destroys the
    // StatusFile object before the starter is launched to read the file.
    int one = 1, zero = 0;
    string rset = "0-3";
    ASSERT_EQ(file.save(8, &one), 0);
    ASSERT_EQ(file.save(9, &zero), 0);
    ASSERT_EQ(file.save(10, &zero), 0);
    ASSERT_EQ(file.save(25, &one), 0);
    ASSERT_EQ(file.save(106, &rset), 0);
    ASSERT_EQ(file.save(29, &zero), 0);
  }
  ASSERT_TRUE(startStarter({"-p", "192", "-r", "-s", stepId(12, 0)}, config));
  EXPECT_EQ(exitCode(), 0);
  std::string text = log();
  // The step is a serial one, yet recovery is expected to use the MPICH manager, unlike a normal
  // start where the type decides.
  EXPECT_NE(text.find("Launching MPICH job manager during recovery."), std::string::npos) << text;
  EXPECT_NE(text.find("Restored status file: epilog pending 1, user epilog pending 0, switch "
                      "table 0, rset 1, interfaces 0."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Epilog not run, no program was specified."), std::string::npos);
  // One report in the whole run: recovery sends the final state without a READY or running report
  // before it.
  ASSERT_EQ(startd_->count(63), 1);
  Received last = startd_->received().back();
  EXPECT_EQ(last.state, Status::VACATED);
  EXPECT_NE(last.message.find("terminated before the job step completed. The job step is vacated."),
            std::string::npos)
      << last.message;
}

namespace {
struct SignalCase {
  const char* name;
  int sig;
  bool ends;
  // Looked at only when ends is true; a starter that goes on running keeps its log and the field
  // is not checked.
  bool log_deleted;
};
class EarlySignalTest : public StarterFixture, public ::testing::WithParamInterface<SignalCase> {};
}  // namespace

// No -s is passed and no job is sent, so the signal always meets a starter without a job manager.
// SignalOrderTest covers the same signals once a manager exists.
TEST_P(EarlySignalTest, BeforeAJobManagerExists) {
  const SignalCase& c = GetParam();
  startFakeStartd();
  ASSERT_TRUE(startStarter({"-p", "192"}, writeConfig()));
  ASSERT_TRUE(startd_->waitFor(129, 20));
  // The path is built from the pid while the starter runs, since it is needed again after the
  // exit.
  std::string logfile = logOf(starter_->pid());
  ASSERT_TRUE(waitLog("STARTER starting up"));
  ASSERT_TRUE(starter_->signal(c.sig));
  if (c.ends) {
    EXPECT_EQ(exitCode(), 0);
    // Compares "the log exists" with "it should exist". For Term log_deleted is true, so access
    // must fail; for Int and Quit the file must still be there.
    EXPECT_EQ(access(logfile.c_str(), F_OK) == 0, !c.log_deleted);
  } else {
    // Dropped: the starter still answers a ping.
    SocketConnection* conn = zqtest::connectLocal(
        cluster_.comm() + "/." + std::to_string(starter_->pid()) + "_startd_sun");
    EXPECT_EQ(zqtest::askInt(conn, 75, false), 1);
    EXPECT_TRUE(starter_->running());
    if (c.sig == SIGHUP) {
      EXPECT_TRUE(waitLog("********** STARTER reconfig"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starter, EarlySignalTest,
    ::testing::Values(SignalCase{"Term", SIGTERM, true, true}, SignalCase{"Int", SIGINT, true, false},
                      SignalCase{"Quit", SIGQUIT, true, false},
                      SignalCase{"Usr1", SIGUSR1, false, false},
                      SignalCase{"Tstp", SIGTSTP, false, false},
                      SignalCase{"Hup", SIGHUP, false, false}),
    [](const ::testing::TestParamInfo<SignalCase>& i) { return i.param.name; });

TEST_F(StarterFixture, OrphanedStarterEndsAndTakesItsLogAlong) {
  startFakeStartd();
  std::string config = writeConfig();
  // The starter's parent goes away right after starting it.
  int fds[2];
  // The starter is a grandchild, so its pid is known only to the middle process, which passes it
  // back through this pipe.
  ASSERT_EQ(pipe(fds), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(fds[0]);
    zqtest::DaemonProcess p("starter/Zorq_starter", config, {"-p", "192"},
                            cluster_.dir() + "/orphan.out");
    pid_t pid = p.start() ? p.pid() : -1;
    // Only once the starter runs (its log is open, its parent noted): a parent that goes
    // before would be no parent it knew.
    if (pid > 0) zqtest::within(20, [&] { return access(logOf(pid).c_str(), F_OK) == 0; });
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    _exit(0);  // leaves the starter running (no destructor)
  }
  // The test must close its own copy of the write end, or it would itself keep the read below from
  // ever seeing end of file if the middle process died without writing.
  close(fds[1]);
  pid_t pid = -1;
  ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  ASSERT_GT(pid, 0);
  // The starter is not a child of the test, so waitpid cannot be used and /proc is read instead.
  // In "42 (name) Z 1" the state stands two characters after the last ')'; searching from the back
  // copes with a name that has parentheses. A zombie counts as gone, because whoever inherited it
  // may not have reaped it yet.
  auto gone = [&] {
    std::string stat = zqtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
  };
  bool ended = zqtest::within(20, gone);
  // Keeps a failed run from leaving a starter behind; the expectation after it still reports the
  // failure.
  if (!ended) kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(startd_->count(129), 1);
  EXPECT_NE(access(logOf(pid).c_str(), F_OK), 0) << "the orphan's log is left behind";
}

TEST_F(StarterFixture, OnlyTheExecuteNodeDaemonsPeersAreServed) {
  ScratchUser user;
  ASSERT_TRUE(user.ok) << "cannot create a test user";
  startFakeStartd();
  ASSERT_TRUE(startStarter({"-p", "192"}, writeConfig()));
  ASSERT_TRUE(startd_->waitFor(129, 20));
  std::string sock = cluster_.comm() + "/." + std::to_string(starter_->pid()) + "_startd_sun";
  // Past the file's mode, the door itself must turn the user away.
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
  // Connecting needs search permission on the directories as well as write permission on the
  // socket. Without these modes the user would be stopped by the file system, the child would exit
  // with 3, and the starter's own check would not be reached.
  ASSERT_EQ(chmod(cluster_.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(cluster_.comm().c_str(), 0755), 0);
  // Every number of the starter, each on a connection of its own: none is served.
  const int numbers[] = {31, 64, 75, 78, 87, 88, 89, 95, 96, 122, 128, 151, 156, 163, 168, 188};
  // The ids are changed in a child because giving up root cannot be undone, and the test needs
  // root again further down.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    // Exit code 2 means that this switch failed.
    if (setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
    for (int n : numbers) {
      SocketConnection* c = zqtest::connectLocal(sock);
      if (c == nullptr) _exit(3);
      if (zqtest::askInt(c, n, false) != -1) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  // Polls with WNOHANG so that a child stuck waiting for an answer fails the test instead of
  // hanging it.
  ASSERT_TRUE(zqtest::within(30, [&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: could not connect";
  EXPECT_TRUE(waitLog("transaction 168 from pid"));
  // One refusal per connection: the array holds 16 numbers, so 16 lines are expected.
  EXPECT_EQ(zqtest::count(log(), "refused: not a peer of it"), std::size(numbers));
  EXPECT_EQ(zqtest::servedFor(log(), user.name), std::set<int>{}) << "no handler ran for the user";
  // Root, as the execute-node daemon, is still answered; but what only the step's own
  // processes may send is refused to root as well.
  EXPECT_EQ(zqtest::askInt(zqtest::connectLocal(sock), 75, false), 1);
  for (int n : {122, 151, 188}) EXPECT_EQ(zqtest::askInt(zqtest::connectLocal(sock), n, false), -1) << n;
  // Root's three refused numbers bring 16 to 19. The answered 75 just before them must add no
  // line.
  EXPECT_EQ(zqtest::count(log(), "refused: not a peer of it"), std::size(numbers) + 3);
}

namespace {
struct OrderCase {
  const char* name;
  int sig;
  int state;
  int task_state;
  const char* message;
};
class SignalOrderTest : public StarterFixture, public ::testing::WithParamInterface<OrderCase> {};
}  // namespace

// The step is brought to READY first, so a job manager is surely there when the signal arrives.
// Each signal must then give one further report, with the state and message of its order.
TEST_P(SignalOrderTest, ASignalWithAJobManagerEndsTheStepAsItsOrder) {
  const OrderCase& c = GetParam();
  ScratchUser user;
  ASSERT_TRUE(user.ok) << "cannot create a test user";
  startFakeStartd();
  Job* job = makeWaitingStep(14, user, 1, Status::RUNNING);
  startd_->setJob(job);
  job->rel_ref("test");
  ASSERT_TRUE(startStarter({"-p", "192", "-s", stepId(14, 0)}, writeConfig()));
  ASSERT_TRUE(zqtest::within(20, [&] { return startd_->lastState() == Status::READY; })) << log();
  const int reports = startd_->count(63);
  ASSERT_TRUE(starter_->signal(c.sig));
  EXPECT_EQ(exitCode(), 0);
  ASSERT_EQ(startd_->count(63), reports + 1);
  Received last = startd_->received().back();
  EXPECT_EQ(last.state, c.state);
  // The step has a single task, so the whole vector is this one state.
  EXPECT_EQ(last.taskStates, (std::vector<int>{c.task_state}));
  EXPECT_NE(last.message.find(c.message), std::string::npos) << last.message;
}

// Int and Quit end in the same states and are told apart only by the message, as are Usr2 and
// Term. Hup, which merely logs a reconfiguration in a starter without a job, rejects the step
// here.
INSTANTIATE_TEST_SUITE_P(
    Starter, SignalOrderTest,
    ::testing::Values(
        OrderCase{"Term", SIGTERM, Status::VACATED, TaskInstance::VACATED, "Received vacate order"},
        OrderCase{"Tstp", SIGTSTP, Status::VACATED, TaskInstance::VACATED, "Received vacate order"},
        OrderCase{"Int", SIGINT, Status::REMOVED, TaskInstance::REMOVED, "Received remove order"},
        OrderCase{"Quit", SIGQUIT, Status::REMOVED, TaskInstance::REMOVED, "Received kill order"},
        OrderCase{"Hup", SIGHUP, Status::REJECTED, TaskInstance::REJECTED,
                  "Received reject order, step will be terminated. Starter::handleSighup: Job is "
                  "assigned to starter."},
        OrderCase{"Usr2", SIGUSR2, Status::VACATED, TaskInstance::VACATED, "Received flush order"}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return i.param.name; });

// The five seconds are the 5000 milliseconds named in the warning; the test reads that text and
// times no interval.
TEST_F(StarterFixture, APollingFrequencyOfZeroWarnsAndChecksEveryFiveSeconds) {
  startFakeStartd();
  // A later line of the file overrides the fixture's one-second frequency.
  ASSERT_TRUE(startStarter({"-p", "192"}, writeConfig("POLLING_FREQUENCY = 0\n")));
  EXPECT_TRUE(waitLog(
      "The \"POLLING_FEQUENCY\" value (0) is not valid. Using default 5000 milliseconds."));
}
