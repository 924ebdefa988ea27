#pragma once
// A starter for tests in this process (its end is recorded instead of ending the test), and
// a fixture with it, a test cluster, its configuration and the execute-node daemon's double.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "tests/starter/FakeStartd.h"
#include "tests/support/DaemonTest.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/config/ZqConfig.h"

namespace startertest {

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
