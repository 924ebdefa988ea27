#pragma once
// A starter for tests in this process (its end is recorded instead of ending the test), and
// a fixture with it, a test cluster, its configuration and the execute-node daemon's double.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/thread/Clock.h"
#include "lib/thread/SingleThread.h"
#include "lib/thread/Timer.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "tests/starter/FakeStartd.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

namespace startertest {

// Runs start on the dispatcher, as the starter does, and keeps the dispatcher going (child
// ends are delivered there) until done holds or a bound have passed.
class Driver : public SynchronizationEvent {
 public:
  Driver(std::function<void()> start, std::function<bool()> done)
      : start_(std::move(start)), done_(std::move(done)) {}
  void run() {
    owner_ = std::this_thread::get_id();
    timer_.enable(1, this);
    SingleThread::dispatcher();
  }
  void post_ready() override {
    // Armed before the dispatcher took the timers over, the timer may fire on the library's
    // timer thread: the starter's work would run there and that thread end holding the
    // execution lock, which the dispatcher then waits for for ever. Only the dispatcher runs it.
    if (std::this_thread::get_id() != owner_) {
      timer_.enable(1, this);
      return;
    }
    if (start_) {
      auto start = std::move(start_);
      start_ = nullptr;
      start();
    }
    if (done_() || ++polls_ > max_polls_) {
      SingleThread::stop();
      return;
    }
    timer_.enable(20, this);
  }

 private:
  std::function<void()> start_;
  std::function<bool()> done_;
  Timer timer_;
  std::thread::id owner_;
  int polls_ = 0;

 public:
  int max_polls_ = 500;  // 20 ms each
};

using zqtest::userDb;

// Moves a fake clock by step every 5 ms of real time, and by jump when asked, until it goes.
class ClockTicker {
 public:
  ClockTicker(FakeClock* clock, int64_t step) : thread_([this, clock, step] {
    while (!stop_) {
      if (const int64_t j = jump_.exchange(0)) clock->advance(j);
      clock->advance(step);
      usleep(5000);
    }
  }) {}
  ~ClockTicker() {
    stop_ = true;
    thread_.join();
  }
  void jump(int64_t ms) { jump_ = ms; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> jump_{0};
  std::thread thread_;
};

class TestStarter : public Starter {
 public:
  void exit(int code) override { exits.push_back(code); }
  std::vector<int> exits;
};

class InProcessStarterTest : public CaptureTest {
 protected:
  // Installs the configuration (EXECUTE in the cluster, then extra), the starter and the
  // double.
  void start(const std::string& extra = "") {
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    mkdir((cluster_.dir() + "/execute").c_str(), 0700);
    std::string config =
        cluster_.writeConfig("EXECUTE = " + cluster_.dir() + "/execute\n" + extra);
    ZqConfigSources src;
    src.config_file = config.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    starter_ = new TestStarter;
    starter_->setLocalStartdPath(string((cluster_.comm() + "/startd_sun").c_str()));
    freshStartd();
  }
  // A new double, so that the next case sees only its own transactions.
  void freshStartd() {
    startd_.reset();
    startd_ = std::make_unique<FakeStartd>(cluster_.comm(), true);
    starter_->setLocalStartdPort(startd_->port());
  }
  // Drops the case's job and manager.
  void dropStep() {
    delete mgr_;
    mgr_ = nullptr;
    if (job_) job_->rel_ref("test");
    job_ = nullptr;
  }
  void TearDown() override {
    dropStep();
    startd_.reset();
    delete starter_;
    CaptureTest::TearDown();
  }

  zqtest::TestCluster cluster_;
  TestStarter* starter_ = nullptr;
  std::unique_ptr<FakeStartd> startd_;
  Job* job_ = nullptr;
  JobMgr* mgr_ = nullptr;
};

}  // namespace startertest
