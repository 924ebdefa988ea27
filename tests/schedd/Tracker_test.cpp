// A step's own hooks on its state changes: the monitor program it names runs as its owner
// with the step's id, arguments, state and code; the grid log its environment names gets one
// line per state, written with the owner's identity so that the path cannot reach what the
// owner could not write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/thread/Clock.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/Tracker.h"
#include "tests/schedd/ScheddRecordsFixture.h"
#include "tests/support/DaemonTest.h"

namespace {

// A path that cannot be opened gives an empty string, so a caller may poll for a file that does
// not exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds one job, its schedd record and one step record at a time, each kept alive by a reference
// named "test". The tests need root, because they check what happens when the daemon takes on the
// identity of the user nobody.
class Tracker : public ScheddRecordsTest {
 protected:
  void SetUp() override {
    ScheddRecordsTest::SetUp();
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does.
    // That is why drop() has to cope with null pointers.
    if (geteuid() != 0) GTEST_SKIP() << "runs programs as another user: needs root";
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_ = pw->pw_uid;
    // A directory anyone may write, as a user's own directory would be to its user.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    open_ = dir_ + "/open";
    ASSERT_EQ(mkdir(open_.c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask, so the open mode is set again explicitly.
    // Without it nobody might be unable to create files here.
    ASSERT_EQ(chmod(open_.c_str(), 0777), 0);
  }
  void TearDown() override {
    drop();
    ScheddRecordsTest::TearDown();
  }
  // Releases in the reverse order of creation, since the step record was built on the job record
  // and that one on the job. Nulling the pointers makes a second call harmless: tests call this
  // between cases and TearDown calls it again.
  void drop() {
    if (record_) record_->rel_stepRef("test");
    if (sjob_) sjob_->dropRef("test");
    if (job_) job_->rel_ref("test");
    record_ = nullptr;
    sjob_ = nullptr;
    job_ = nullptr;
  }
  // Builds a completed one-step job owned by nobody and returns its step record. The fields
  // remember just the latest set, so drop() must come before another call or the earlier
  // references are lost.
  ScheddStep* step(const char* environment, const char* trackerPath = "",
                   const char* trackerArgs = "") {
    job_ = new Job;
    job_->get_ref("test");
    job_->name = "node1.example.9";
    job_->credential().userName = "nobody";
    auto* s = new Step;
    s->stepId = "node1.example.9.0";
    s->state = Step::COMPLETED;
    // A wait status whose exit code is 3. The grid log shows it decoded as 3, while the monitor
    // program receives the raw number 768.
    s->completionCode = 3 << 8;
    s->stepVars().environment = environment;
    s->tracker = trackerPath;
    s->trackerArgs = trackerArgs;
    job_->addStep(s);
    sjob_ = new ScheddJob(job_);
    sjob_->get_ref("test");
    record_ = new ScheddStep(s, sjob_);
    record_->get_stepRef("test");
    return record_;
  }

  uid_t nobody_ = 0;
  std::string open_;
  Job* job_ = nullptr;
  ScheddJob* sjob_ = nullptr;
  ScheddStep* record_ = nullptr;
};

TEST(TrackerLines, GridStatesAndTheLine) {
  const struct {
    int state, grid;
  } rows[] = {{0, 1}, {5, 1}, {19, 1}, {2, 2}, {3, 2}, {21, 2}, {6, 4},
              {10, 4}, {13, 4}, {23, 4}, {8, 8}, {20, 16}, {22, 16}};
  for (const auto& r : rows) EXPECT_EQ(tracker::gridState(r.state), r.grid) << r.state;
  // The status is 0x780: shifting out the low byte, where 0x80 is set, leaves the exit code 7.
  EXPECT_EQ(tracker::gridLine(1700000000, "h.1.0", 8, (7 << 8) | 0x80), "001;1700000000;h.1.0;8;7\n");
}

TEST_F(Tracker, TheGridLogIsWrittenAsTheOwner) {
  const std::string log = open_ + "/grid.log";
  // The entries are separated by a semicolon and a space here and by a bare semicolon in later
  // tests; both forms have to be understood.
  ScheddStep* r = step(("GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" + log + "; OTHER=1").c_str());
  tracker::writeGlobusLogFile(r, Step::COMPLETED);
  tracker::writeGlobusLogFile(r, Step::RUNNING);
  const std::string text = slurp(log);
  // COMPLETED becomes grid state 8 and RUNNING becomes 2. Finding both lines shows that the second
  // write appended to the file and did not replace it.
  EXPECT_NE(text.find(";node1.example.9.0;8;3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(";node1.example.9.0;2;3\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_);
}

TEST_F(Tracker, AGridLogPathReachesOnlyWhatTheOwnerMayWrite) {
  // A file of root's, named directly and through a link the user planted.
  const std::string rootFile = dir_ + "/roots";
  std::ofstream(rootFile) << "root's\n";
  ASSERT_EQ(chmod(rootFile.c_str(), 0644), 0);
  const std::string link = open_ + "/link";
  ASSERT_EQ(symlink(rootFile.c_str(), link.c_str()), 0);
  // Three ways to a place nobody may not write: root's file by name, the same file through a link
  // in a writable directory, and a new name in root's directory. The test process is root, so a
  // write made without changing identity would succeed in all three.
  for (const std::string& path : {rootFile, link, dir_ + "/new.log"}) {
    SCOPED_TRACE(path);
    ScheddStep* r = step(("GLOBUS_NOTIFY_USER=YES;GLOBUS_LOG=" + path).c_str());
    tracker::writeGlobusLogFile(r, Step::COMPLETED);
    drop();
  }
  EXPECT_EQ(slurp(rootFile), "root's\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new.log"));
  // One refusal is expected for each path, so a silent failure on any of them shows up as a count
  // below 3.
  int refused = 0;
  for (const std::string& l : lines())
    if (l.find("Cannot open globus Zorqen log file for node1.example.9.0.") != std::string::npos)
      ++refused;
  EXPECT_EQ(refused, 3);
}

TEST_F(Tracker, WithoutTheNotifyEntryNoGridLogIsWritten) {
  const std::string log = open_ + "/grid.log";
  // The first value has no notify entry, the second has it but not in first place, and the third
  // names no log path. None of them may create the file.
  for (const std::string& env : {"GLOBUS_LOG=" + log, "OTHER=1;GLOBUS_NOTIFY_USER=YES;GLOBUS_LOG=" + log,
                                std::string("GLOBUS_NOTIFY_USER=YES")}) {
    step(env.c_str());
    tracker::writeGlobusLogFile(record_, Step::COMPLETED);
    drop();
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(Tracker, TheMonitorProgramRunsAsTheOwnerWithItsArguments) {
  const std::string program = open_ + "/monitor";
  const std::string out = open_ + "/seen";
  // The script first writes its user id, then one line per argument. The quoted "$@" keeps an
  // argument with spaces on a single line, so any splitting on the way would be visible.
  std::ofstream(program) << "#!/bin/sh\nid -u > " << out << "\nfor a in \"$@\"; do echo \"$a\" >> "
                         << out << "; done\necho told on stderr >&2\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ScheddStep* r = step("", program.c_str(), "one argument; not split");
  tracker::trackerProcess(r, Step::COMPLETED);
  // The expected order is user id, step id, the configured arguments as one word, the state's
  // name, and the raw completion code 3 << 8 = 768.
  EXPECT_EQ(slurp(out), std::to_string(nobody_) +
                            "\nnode1.example.9.0\none argument; not split\nCompleted\n768\n");
  EXPECT_TRUE(logged("Output from monitor program:"));
  EXPECT_TRUE(logged("told on stderr"));
}

// Neither a grid log path that is a FIFO nobody reads nor a monitor program that never ends
// holds the daemon's thread: the FIFO is not waited for, the program is killed with what it
// started at its deadline (on the library's clock).
TEST_F(Tracker, NoFifoAndNoEndlessMonitorProgramHoldsTheDaemon) {
  const std::string fifo = open_ + "/grid.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The FIFO belongs to nobody, so permissions cannot be the reason for the refusal; what is left
  // is that it has no reader.
  ASSERT_EQ(chown(fifo.c_str(), nobody_, static_cast<gid_t>(-1)), 0);
  std::atomic<bool> written{false};
  // The write runs on its own thread, so that a blocked open shows as a timeout and does not hang
  // the test program.
  std::thread writer([&] {
    ScheddStep* r = step(("GLOBUS_NOTIFY_USER=YES;GLOBUS_LOG=" + fifo).c_str());
    tracker::writeGlobusLogFile(r, Step::COMPLETED);
    written = true;
  });
  const bool returned = zqtest::within(20, [&] { return written.load(); });
  if (!returned) {
    // Let the held writer go before failing.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(zqtest::within(70, [&] { return written.load(); }));
    if (fd >= 0) close(fd);
  }
  // The writer thread fills the fixture's pointers through step(), so it has to be joined before
  // drop() reads them.
  writer.join();
  EXPECT_TRUE(returned) << "the grid log's FIFO held the daemon";
  EXPECT_TRUE(logged("Cannot open globus Zorqen log file for node1.example.9.0."));
  drop();

  const std::string program = open_ + "/endless";
  const std::string pids = open_ + "/pids";
  // The shell starts a background sleep, records that process's id and waits for it. Killing the
  // shell alone would leave the sleep running, which the last check looks for.
  std::ofstream(program) << "#!/bin/sh\nsleep 100000 &\necho $! > " << pids << "\nwait\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  auto* clock = new FakeClock;
  // Installed before the monitor thread starts, so that the program's deadline is measured on the
  // clock this test moves.
  Clock::install(clock);
  std::atomic<bool> ended{false};
  ScheddStep* r = step("", program.c_str());
  std::thread monitor([&] {
    tracker::trackerProcess(r, Step::RUNNING);
    ended = true;
  });
  // The file exists empty for a moment before the id is written. Waiting for the newline makes
  // sure the whole number is there to parse.
  ASSERT_TRUE(zqtest::within(20, [&] { return slurp(pids).find('\n') != std::string::npos; }));
  const pid_t child = std::stoi(slurp(pids));
  EXPECT_FALSE(ended.load());
  clock->advance(tracker::MONITOR_PROGRAM_MS);
  const bool killed = zqtest::within(20, [&] { return ended.load(); });
  // Ending the sleep lets the script's wait return, so the join below can finish even when the
  // deadline did not work.
  if (!killed) kill(child, SIGKILL);
  monitor.join();
  // The fake clock is taken out and deleted after the join, because the monitor thread may use it
  // until it ends.
  Clock::install(nullptr);
  delete clock;
  EXPECT_TRUE(killed) << "the monitor program held its thread past its deadline";
  EXPECT_TRUE(zqtest::within(10, [&] { return !zqtest::running(child); }))
      << "what the monitor program started outlived it";
  EXPECT_TRUE(logged("did not end within 300 seconds; it was killed."));
}

TEST_F(Tracker, AThreadThatCannotStartReleasesTheStep) {
  ScheddStep* r = step("", "/bin/true");
  const int before = r->display_ref();
  // The replacement starter reports failure without running the function, so the thread that would
  // have released the step's reference never exists.
  tracker::setThreadStarter([](void (*)(void*), void*, const char*) { return -1; });
  tracker::invokeTracker(r, Step::RUNNING);
  // The starter outlives this test unless it is reset, so it is put back before the checks.
  tracker::setThreadStarter(nullptr);
  // An equal count shows that whatever reference was taken for the thread was given back on the
  // failure path.
  EXPECT_EQ(r->display_ref(), before);
  EXPECT_TRUE(logged("Cannot start new thread to run tracker for node1.example.9.0. rc = -1."));
}

}  // namespace
