// The heartbeat of an interactive job's API process, in the test's process on a fake clock:
// the beats come at the growing intervals while the process accepts connections on the job's
// API port; when it stops, one beat tries three times, 1 s and 2 s apart, and then completes
// the job; a job whose API process cannot be named is never contacted and beats hourly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "schedd/Heartbeat.h"
#include "schedd/ScheddRecords.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "tests/support/DaemonTest.h"

using zqtest::within;

namespace {

// A loopback port that counts the connections it accepts until it is closed.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!quit_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Listener() { close(); }
  // Nothing listens on the port any more: connections are refused.
  void close() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::mutex completedM;
std::vector<std::pair<std::string, int64_t>> completed;

void recordCompletion(const string& id, int64_t submitTime) {
  std::lock_guard<std::mutex> g(completedM);
  completed.emplace_back(id.data(), submitTime);
}

size_t completions() {
  std::lock_guard<std::mutex> g(completedM);
  return completed.size();
}

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::install(&clock);
    HeartbeatTimer::setCompletion(&recordCompletion);
    std::lock_guard<std::mutex> g(completedM);
    completed.clear();
  }
  void TearDown() override {
    if (runtime) runtime->dropRef("test");  // the timer stops with its job
    if (job) job->rel_ref("test");
    HeartbeatTimer::setCompletion(nullptr);
    Clock::install(nullptr);
  }
  // The runtime record of an interactive job whose API process is at host:port; its timer.
  HeartbeatTimer* watch(const char* host, int port) {
    job = new Job;
    job->get_ref("test");
    job->name = "localhost.7";
    job->interactive = 1;
    job->submitHost = host;
    job->apiPort = port;
    job->queueDate = 1700000123;
    runtime = new ScheddJob(job);
    runtime->get_ref("test");
    return runtime->heartbeat;
  }

  FakeClock clock;
  Job* job = nullptr;
  ScheddJob* runtime = nullptr;
};

// The interval after beat k (1 first) while the API process answers.
int expectedInterval(int k) {
  return k < 14 ? 60000 : k < 29 ? 120000 : k < 41 ? 300000 : 600000;
}

TEST_F(Heartbeat, AnAnsweringApiProcessIsContactedAtGrowingIntervals) {
  Listener api;
  ASSERT_GT(api.port(), 0);
  HeartbeatTimer* t = watch("localhost", api.port());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->interval(), 60000);
  for (int k = 1; k <= 44; ++k) {
    SCOPED_TRACE("beat " + std::to_string(k));
    clock.advance(t->interval());
    // One connection per beat (the listener may take it a moment after the beat ended).
    ASSERT_TRUE(within(10, [&] { return t->beatCount == k + 1 && api.accepted() == k; }));
    EXPECT_EQ(t->interval(), expectedInterval(k));
  }
  EXPECT_EQ(completions(), 0u);
}

TEST_F(Heartbeat, AGoneApiProcessIsTriedThreeTimesThenItsJobCompleted) {
  Listener api;
  HeartbeatTimer* t = watch("localhost", api.port());
  clock.advance(60000);
  ASSERT_TRUE(within(10, [&] { return t->beatCount == 2; }));
  api.close();
  clock.advance(60000);
  // The beat waits 1 s and then 2 s on the clock between its attempts: the job is completed
  // only once both have passed.
  int64_t waited = 0;
  while (completions() == 0 && waited < 10000) {
    if (within(1, [&] { return completions() > 0; })) break;
    clock.advance(500);
    waited += 500;
  }
  ASSERT_EQ(completions(), 1u);
  EXPECT_GE(waited, 3000);
  EXPECT_EQ(completed[0].first, "localhost.7");
  EXPECT_EQ(completed[0].second, 1700000123);
}

TEST_F(Heartbeat, AnApiProcessThatCannotBeNamedIsNeverContacted) {
  struct Case {
    const char* host;
    int port;
  } cases[] = {{"", 0}, {"localhost", 0}, {"localhost", 70000}};
  Listener api;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    HeartbeatTimer* t = watch(c.host, c.port);
    clock.advance(60000);
    ASSERT_TRUE(within(10, [&] { return t->interval() == HeartbeatTimer::NO_CONTACT_MS; }));
    EXPECT_EQ(t->beatCount, 1);
    runtime->dropRef("test");
    job->rel_ref("test");
    runtime = nullptr;
    job = nullptr;
  }
  EXPECT_EQ(api.accepted(), 0);
  EXPECT_EQ(completions(), 0u);
}

// A temporary directory with a configuration of this machine alone, loaded; "" when it could
// not be made.
std::string configureOneMachine() {
  char tmpl[] = "/tmp/zq_heartbeat_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl, conf = dir + "/Zorq_config";
  FILE* f = fopen(conf.c_str(), "w");
  if (f == nullptr) return "";
  fprintf(f, "MACHINE_LIST = localhost\nSPOOL = %s\n", dir.c_str());
  fclose(f);
  ZqConfigSources src;
  src.config_file = conf.c_str();
  return ZqConfig::load("test", &src) == 0 ? dir : "";
}

// An interactive job (number 8) whose API process listens on port, entered into d's trees.
Job* insertInteractiveJob(ZmDaemon* d, int port) {
  auto* j = new Job;
  j->get_ref("test");
  j->name = "localhost.8";
  j->number = 8;
  j->jobQueueKey = 8;
  j->interactive = 1;
  j->submitHost = "localhost";
  j->apiPort = port;
  j->queueDate = 1700000456;
  EXPECT_EQ(d->insertJob(j, 0), 0);
  return j;
}

// A job taken out of the daemon's trees is watched no more, even while something still holds
// its runtime record.
TEST_F(Heartbeat, ADeletedJobIsWatchedNoMore) {
  const std::string dir = configureOneMachine();
  ASSERT_NE(dir, "");
  Listener api;
  auto* d = new ZmDaemon(1);
  job = insertInteractiveJob(d, api.port());
  ScheddJob* held = d->findJob(string("localhost.8"));
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->heartbeat, nullptr);
  EXPECT_EQ(held->heartbeat->interval(), 60000);
  d->deleteJob(job);
  EXPECT_EQ(held->heartbeat->interval(), 0);
  clock.advance(600000);
  EXPECT_EQ(held->heartbeat->beatCount, 1);
  held->dropRef("test");
  delete d;
  (void)system(("rm -rf " + dir).c_str());
}

// Without a completion of a test's own, the daemon object's is the one that runs: a job
// whose API process is gone is completed at the daemon as if the process had asked.
TEST_F(Heartbeat, TheDaemonCompletesAJobWhoseApiProcessIsGone) {
  const std::string dir = configureOneMachine();
  ASSERT_NE(dir, "");
  HeartbeatTimer::setCompletion(nullptr);
  Listener api;
  const int port = api.port();
  api.close();
  auto* d = new ZmDaemon(1);
  job = insertInteractiveJob(d, port);
  ScheddJob* held = d->findJob(string("localhost.8"));
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->heartbeat, nullptr);
  clock.advance(held->heartbeat->interval());
  // The beat's three attempts wait 1 s and 2 s on the clock.
  const bool asked = within(10, [&] {
    clock.advance(500);
    return held->completionRequested == 1;
  });
  EXPECT_TRUE(asked) << "the daemon did not complete the job";
  EXPECT_EQ(held->heartbeat->interval(), 0) << "a completed job is watched no more";
  EXPECT_EQ(completions(), 0u);
  d->deleteJob(job);
  held->dropRef("test");
  delete d;
  (void)system(("rm -rf " + dir).c_str());
}

}  // namespace
