// The job queue daemon object in the test's process: its command table, its spool stores and
// the spool sweep, the tree dumps and their file safety, and the exit code and log dump of
// exit().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/stream/StreamConnection.h"
#include "lib/thread/Thread.h"
#include "zqapi/identity/SenderClass.h"
#include "schedd/daemon/ScheddTransactions.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/JobQueue.h"

namespace {

// A daemon object over a configuration and spool in a temporary directory.
class DaemonObject : public ::testing::Test {
 protected:
  // Makes the directories only. The daemon waits for start(), so a test can first put files in the
  // spool or point spool elsewhere.
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zq_zmd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spool = dir + "/spool";
    mkdir(spool.c_str(), 0755);
  }
  void TearDown() override {
    // The daemon goes before the directory that holds its spool. In a test that never called
    // start() the pointer is still null, and deleting null does nothing.
    delete daemon;
    (void)system(("rm -rf " + dir).c_str());
  }
  // Loads a configuration with extra lines and makes the daemon with its spool set.
  void start(const std::string& extra = "") {
    std::string conf = dir + "/Zorq_config";
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before ZqConfig::load() reads it.
    std::ofstream(conf) << "MACHINE_LIST = localhost\nSPOOL = " << spool << "\n" << extra;
    ZqConfigSources src;
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    daemon = new ZmDaemon(1);
    daemon->init_spool();
  }
  void createStores() {
    // Runs the three creators through member pointers, in this order. Each returns null on
    // success, or else an error object that the caller must delete.
    for (ZqError* (ZmDaemon::*make)() : {&ZmDaemon::createReservationQueue,
                                         &ZmDaemon::createJobQueue,
                                         &ZmDaemon::createFairShareQueue}) {
      ZqError* e = (daemon->*make)();
      ASSERT_EQ(e, nullptr);
    }
  }
  void touch(const std::string& name, const std::string& text = "x") {
    std::ofstream(spool + "/" + name) << text;
  }
  // access() follows links, so a link whose target is missing counts as absent.
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // Uses lstat(), so a link reports its own bits and not its target's. The mask drops the file
  // type: 0100660 becomes 0660. A missing file gives 0, which no test here expects as a mode.
  unsigned mode(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir, spool;
  // Owned by the fixture and null until start() has loaded the configuration. A test that calls
  // start() again must delete the old daemon first.
  ZmDaemon* daemon = nullptr;
};

TEST_F(DaemonObject, CommandTableHasItsNumbersSharedHandlersLocksAndSenders) {
  start();
  daemon->initialize(0, nullptr);
  std::set<int> registered;
  // A number counts as registered when its entry has a handler, so the scan finds extra commands
  // as well as lacking ones.
  for (int n = 0; n < NetProcess::COMMAND_TABLE_SIZE; ++n)
    if (daemon->command(n)->handler) registered.insert(n);
  const std::set<int> want = {2,   3,   4,   5,   6,   25,  30,  31,  34,  35,  45,  46,  47,  49,
                              58,  59,  60,  63,  65,  67,  71,  72,  81,  82,  88,  89,  93,  94,
                              95,  96,  102, 104, 108, 109, 110, 113, 116, 118, 123, 124, 125, 126, 131,
                              133, 135, 136, 137, 138, 139, 141, 142, 143, 144, 145, 146, 148, 149,
                              152, 155, 156, 158, 160, 164, 166, 170, 173, 181, 182, 187};
  EXPECT_EQ(registered, want);
  // A std::set drops repeats silently. The separate count shows up a number typed twice in the
  // list above, which the comparison alone would let through.
  EXPECT_EQ(registered.size(), 69u);
  // Sharing a handler does not mean sharing a sender rule: 25 takes the central manager and 181
  // another cluster, though both run the same function.
  for (auto [a, b] : {std::pair{3, 110}, {25, 181}, {118, 182}})
    EXPECT_EQ(daemon->command(a)->handler, daemon->command(b)->handler) << a << " and " << b;
  EXPECT_STREQ(daemon->command(110)->name.data(), "ScaleAcrossDispatch");
  // Five numbers expect RELEASES_READ_WHOLE, twelve expect RELEASES, and the other 52 fall through
  // to KEEPS. A new command that gives up the lock must be added to one of the two lists here as
  // well as to the set above.
  for (int n : registered)
    EXPECT_EQ(daemon->command(n)->keepsControl,
              n == 3 || n == 110 || n == 135 || n == 136 || n == 142 ? CommandEntry::RELEASES_READ_WHOLE
              // 58, 137, 138, 139 and 149 wait for the owner's user proxy, an exit or a mailer.
              : n == 30 || n == 34 || n == 58 || n == 59 || n == 60 || n == 63 || n == 137 || n == 138 || n == 139 ||
                      n == 149 || n == 158 || n == 160
                  ? CommandEntry::RELEASES
                  : CommandEntry::KEEPS)
        << n;

  struct Row {
    int number;
    Sender who;
  } rows[] = {
      {2, Sender::CM_OR_SA_MAIN},      {3, Sender::CENTRAL_MANAGER},
      {25, Sender::CENTRAL_MANAGER},   {181, Sender::OTHER_CLUSTER},
      {173, Sender::CENTRAL_MANAGER},
      {65, Sender::CENTRAL_MANAGER},   {118, Sender::CENTRAL_MANAGER},
      {182, Sender::DAEMON_OR_OTHER_CLUSTER}, {124, Sender::CENTRAL_MANAGER},
      {125, Sender::CENTRAL_MANAGER},  {126, Sender::CENTRAL_MANAGER},
      {155, Sender::CENTRAL_MANAGER},  {123, Sender::ANY},
      {45, Sender::DAEMON},            {46, Sender::DAEMON},
      {47, Sender::DAEMON},            {71, Sender::ADMINISTRATOR},
      {82, Sender::ADMINISTRATOR},     {113, Sender::ADMINISTRATOR},
      {145, Sender::ADMINISTRATOR},    {156, Sender::ADMINISTRATOR},
      {30, Sender::ANY},
      // A scale-across step's machines of other clusters report and fetch too; the
      // handlers check that the machine is one its cluster gave that step.
      {34, Sender::ANY},               {63, Sender::DAEMON_OR_OTHER_CLUSTER},
      {81, Sender::DAEMON_OR_OTHER_CLUSTER}, {158, Sender::DAEMON},
      {102, Sender::DAEMON_OR_OTHER_CLUSTER}, {13, Sender::ANY},
      {59, Sender::DAEMON_OR_OTHER_CLUSTER}, {60, Sender::DAEMON_OR_OTHER_CLUSTER},
      {88, Sender::DAEMON_OR_OTHER_CLUSTER},
      {137, Sender::OTHER_CLUSTER},    {139, Sender::OTHER_CLUSTER},
      {108, Sender::OTHER_CLUSTER},    {109, Sender::OTHER_CLUSTER},
  };
  // Row 13 is not in the registered set, so it checks that an entry without a handler reads as
  // Sender::ANY.
  for (const Row& r : rows) EXPECT_EQ(daemon->command(r.number)->sender, r.who) << r.number;
}

TEST_F(DaemonObject, StoresAreCreatedWithTheirModeWhateverTheUmask) {
  start();
  // With this mask a plain create asking for 0660 would give 0600, so finding 0660 below proves
  // that the mode does not depend on the caller's umask.
  mode_t old = umask(077);
  createStores();
  // umask() returns the mask it replaces, so this one call both checks the value left by the
  // creators and restores the test's own.
  EXPECT_EQ(umask(old), 077u) << "the umask is given back";
  for (const char* name : {"reservation_queue", "job_queue", "fair_share_queue"})
    for (const char* ext : {".pag", ".dir"})
      EXPECT_EQ(mode(spool + "/" + name + ext), 0660u) << name << ext;
  EXPECT_EQ(daemon->compressionTimer().storeCount(), 3);
}

TEST_F(DaemonObject, UnwritableSpoolExplainsTheFirstStore) {
  touch("plainfile");
  // The spool now lies beneath a regular file, so no store can be opened there, even by root, whom
  // permission bits would not stop. The file has to be made first, while spool still names the
  // real directory.
  spool += "/plainfile/spool";
  start();
  mode_t old = umask(022);
  ZqError* e = daemon->createReservationQueue();
  // The failing path must give the umask back too.
  EXPECT_EQ(umask(old), 022u);
  ASSERT_NE(e, nullptr);
  string text;
  e->explain(text);
  EXPECT_NE(std::string(text.data()).find("ZqError* ZmDaemon::createReservationQueue(): Cannot "
                                          "create reservation queue."),
            std::string::npos)
      << text.data();
  delete e;
}

TEST_F(DaemonObject, SweepRemovesOnlyFilesNoStoredJobOwns) {
  start();
  createStores();
  Job job;
  job.name = "localhost.7";
  // The job is stored under key 1 although its name ends in 7. The files kept below carry 000001,
  // so ownership follows the store's key and not the name.
  ASSERT_EQ(daemon->jobQueue->store(job, 1), 0);
  for (const char* f : {"job000001.ickpt.0", "job000001.ickpt.1.tmp", "job000001.jcf",
                        "job000002.ickpt.0", "job000002.jcf", "jobnumber"})
    touch(f);
  daemon->readJobQueue();
  // The store's own files also begin with "job" and must survive the sweep, while "jobnumber",
  // which begins the same way, must go.
  for (const char* kept : {"job000001.ickpt.0", "job000001.ickpt.1.tmp", "job000001.jcf",
                           "job_queue.pag", "job_queue.dir"})
    EXPECT_TRUE(exists(spool + "/" + kept)) << kept;
  for (const char* gone : {"job000002.ickpt.0", "job000002.jcf", "jobnumber"})
    EXPECT_FALSE(exists(spool + "/" + gone)) << gone;
}

// The reservation dump, read back from the store at start, with its file safety.
class TreeDump : public DaemonObject {
 protected:
  // Stores one reservation and reads it back, so the tree is known to hold an entry before any
  // dump. Without that, a missing file could mean an empty tree and not a refusal. Only the path
  // is set here; the dump file is not made.
  void startWithReservation(const char* keyword) {
    start(std::string("print_btree_info_schedd = ") + keyword + "\n");
    createStores();
    Reservation r;
    r.id = "localhost.3.r";
    r.owner = "alice";
    ASSERT_EQ(daemon->reservationQueue->store(r, 3), 0);
    daemon->readReservationQueue();
    ASSERT_EQ(daemon->globalScheddReservationTreePath.count(), 1);
    path = dir + "/SCHEDD.ZqReservation";
  }
  std::string path;
};

TEST_F(TreeDump, WritesOnlyWhenTheKeywordIsTrueInAnyCase) {
  startWithReservation("TRUE");
  // The old text is made longer than the new dump, so writing over it without truncating would
  // leave a tail behind.
  std::ofstream(path) << "an older dump that is much longer than the new one ......................"
                         "........................................................................"
                         "........................................................................";
  // Starting from 0644 shows that the dump tightens the mode of a file that already exists, not
  // just of one it creates.
  chmod(path.c_str(), 0644);
  daemon->print_Reservation(path.c_str());
  std::string text = zqtest::readFile(path);
  EXPECT_NE(text.find("localhost.3.r"), std::string::npos) << text;
  EXPECT_EQ(text.find("older dump"), std::string::npos) << "the earlier contents are replaced";
  EXPECT_EQ(mode(path), 0600u);
  // An empty step tree writes no step file.
  daemon->print_Step((dir + "/SCHEDD.ZqStep").c_str());
  EXPECT_FALSE(exists(dir + "/SCHEDD.ZqStep"));
}

TEST_F(TreeDump, KeywordOffWritesNothing) {
  startWithReservation("false");
  daemon->print_Reservation(path.c_str());
  EXPECT_FALSE(exists(path));
}

TEST_F(TreeDump, LinkAndAnotherUsersFileAreRefused) {
  startWithReservation("true");
  std::string target = dir + "/target";
  std::ofstream(target) << "precious";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  // The dump must neither write through the link nor truncate its target, so the target's text has
  // to come back unchanged.
  daemon->print_Reservation(path.c_str());
  EXPECT_EQ(zqtest::readFile(target), "precious");

  // Only root can give a file to another user.
  if (geteuid() != 0) return;
  std::string theirs = dir + "/theirs";
  std::ofstream(theirs) << "their file";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  daemon->print_Reservation(theirs.c_str());
  EXPECT_EQ(zqtest::readFile(theirs), "their file");
}

TEST_F(TreeDump, StepDumpListsTheStepTree) {
  start("print_btree_info_schedd = true\n");
  Step* step = new Step;
  step->stepId = "localhost.7.0";
  // The test holds its own reference, so the step lives until the rel_ref() at the end, after its
  // entry has left the tree.
  step->get_ref("test");
  auto* s = new ScheddStep(step, nullptr);
  string id = s->id();
  ASSERT_EQ(daemon->stepTree.enqueue(s, &id), 1);
  std::string file = dir + "/SCHEDD.ZqStep";
  daemon->print_Step(file.c_str());
  EXPECT_NE(zqtest::readFile(file).find("localhost.7.0"), std::string::npos);
  daemon->stepTree.dequeue(&id);
  step->rel_ref("test");
}

TEST_F(DaemonObject, WakeUpTimersTakeTheirIntervalsAndResetCompression) {
  struct Case {
    const char* settings;
    int report_ms, ckpt_ms;
  } cases[] = {
      {"", 120000, 0},
      {"SCHEDD_INTERVAL = 0\nCKPT_CLEANUP_INTERVAL = 0\n", 120000, 0},
      {"SCHEDD_INTERVAL = 7\nCKPT_CLEANUP_INTERVAL = 5\n", 7000, 5000},
      {"SCHEDD_INTERVAL = -3\nCKPT_CLEANUP_INTERVAL = -1\n", 120000, 0},
  };
  for (const Case& c : cases) {
    delete daemon;
    // Cleared at once, so that if start() fails before making a new daemon, TearDown() does not
    // delete the old one twice.
    daemon = nullptr;
    start(c.settings);
    // A grown compression interval and the constructor's threshold are undone.
    daemon->compressionTimer().update_interval(64800000);
    EXPECT_EQ(daemon->compressionTimer().threshold(), 75);
    daemon->init_wakeup_timers();
    EXPECT_EQ(daemon->compressionTimer().interval(), JobQueueTimer::BASE_INTERVAL_MS);
    EXPECT_EQ(daemon->compressionTimer().threshold(), 50);
    // Settings are in seconds and timers in milliseconds: 7 gives 7000. Zero and negative values
    // act like an absent setting, which means 120000 for the reports and 0 for the checkpoint
    // cleanup.
    EXPECT_EQ(daemon->statusTimer().interval(), c.report_ms) << c.settings;
    EXPECT_EQ(daemon->checkpointTimer().interval(), c.ckpt_ms) << c.settings;
  }
}

// Step reports (63, 60) and start orders (3) run without the execution lock: their handlers
// finish while another thread holds it (a submission, a query), and their driver's release
// afterwards does not take the lock away from that thread.
TEST_F(DaemonObject, StepReportsAndStartOrdersRunBesideAnotherThreadsExecutionLock) {
  start();
  daemon->initialize(0, nullptr);
  for (int number : {63, 60, 3}) {
    SCOPED_TRACE(number);
    // Steps the two threads: 1 means the holder has the lock, 2 lets it go. The handler runs
    // wholly between the two.
    std::atomic<int> phase{0};
    // Needs no atomic: the holder writes it before it ends, and it is read only after join().
    bool held_after = false;
    std::thread holder([&] {
      Thread::gainControl();
      phase = 1;
      while (phase.load() != 2) std::this_thread::yield();
      held_after = Thread::hasControl() != 0;
      Thread::loseControl();
    });
    while (phase.load() != 1) std::this_thread::yield();
    const CommandEntry* e = daemon->command(number);
    // An empty request: each handler reads what it can, logs and ends.
    auto run = std::async(std::launch::async, [&] {
      ZqStream s(new MemoryConnection);
      s.setRouteFlag(number);
      // Sets dispatch control as the command's entry asks. None of these three is KEEPS, so it is
      // 0 while the handler runs, and it goes back to 1 afterwards.
      TransAction::setDispatchControl(e->keepsControl == CommandEntry::KEEPS);
      e->handler(s, nullptr, nullptr);
      TransAction::setDispatchControl(1);
      return Thread::hasControl() != 0;
    });
    // The time limit turns a handler stuck on the lock into a failed check instead of a hang. The
    // check must be an EXPECT: returning here would destroy a joinable thread, which ends the
    // process.
    const bool finished = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the handler waited for the execution lock";
    // Must come before run.get(). If the handler is waiting for the lock, only the holder's
    // release lets it finish.
    phase = 2;
    EXPECT_FALSE(run.get());
    holder.join();
    EXPECT_TRUE(held_after);
  }
}

// The shutdown waits on the notice's latch: a failed attempt releases it without a retry,
// and so does a notice that its queue lets go unsent.
TEST(ShutdownNotice, FailureOrDroppingReleasesTheWaitingShutdown) {
  auto failed = std::make_shared<ShutdownNoticeLatch>();
  auto* tx = new ScheddShutdownOutboundTransaction(failed);
  tx->get_ref(nullptr);
  // A wait of 0 polls the latch without blocking: false while the notice is pending, true once it
  // is released.
  EXPECT_FALSE(failed->wait(0));
  // A result of 0 means no further attempt. The latch opens here, while the test still holds its
  // reference, so the release does not depend on the transaction being destroyed.
  EXPECT_EQ(tx->reInit(1), 0);
  EXPECT_TRUE(failed->wait(0));
  tx->rel_ref(nullptr);

  auto dropped = std::make_shared<ShutdownNoticeLatch>();
  tx = new ScheddShutdownOutboundTransaction(dropped);
  tx->get_ref(nullptr);
  // Drops the reference with no attempt made. The test's shared pointer keeps the latch alive, so
  // it can still be asked afterwards.
  tx->rel_ref(nullptr);
  EXPECT_TRUE(dropped->wait(0));
}

TEST(DaemonExit, NonZeroExitDumpsTheKeptLogAndEndsWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the death test's child process, since exit() ends the process. The log buffer is set
  // before the line is printed so that the line is kept for the dump.
  auto run = [](int code) {
    ZmDaemon daemon(1);
    Printer::getDefPrinter()->setLogBuffer(1 << 16);
    dprintfx(D_FULLDEBUG, "a line kept for the dump\n");
    daemon.exit(code);
  };
  EXPECT_EXIT(run(3), ::testing::ExitedWithCode(3),
              "Shutdown completed. Exiting now.(.|\n)*a line kept for the dump");
  // The $ lets nothing follow the closing message, so an exit with code 0 must not dump the kept
  // line.
  EXPECT_EXIT(run(0), ::testing::ExitedWithCode(0), "Shutdown completed. Exiting now.\n$");
}

}  // namespace
