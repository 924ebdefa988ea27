#pragma once
// A test cluster for running Zorq_starter against the execute-node daemon's test double:
// the configuration (its log, debug flags, the double's port, a one-second orphan check),
// the starter process and a reader for its log.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/starter/FakeStartd.h"
#include "tests/support/DaemonTest.h"

namespace startertest {

class StarterFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.ready()) << cluster_.error(); }

  // The double (with or without its local socket) and the configuration that points at it.
  void startFakeStartd(bool local_socket = true) {
    startd_ = std::make_unique<FakeStartd>(cluster_.comm(), local_socket);
    port_ = startd_->port();
  }
  std::string writeConfig(const std::string& extra = "") {
    mkdir((cluster_.dir() + "/execute").c_str(), 0700);
    return cluster_.writeConfig("ZORQ_USERID = root\nSTARTER_LOG = " + logBase() +
                                "\nSTARTER_DEBUG = D_STARTER D_FULLDEBUG\nSTARTD_STREAM_PORT = " +
                                std::to_string(port_ > 0 ? port_ : zqtest::freePort()) +
                                "\nPOLLING_FREQUENCY = 1\nEXECUTE = " + cluster_.dir() +
                                "/execute\n" + extra);
  }
  std::string logBase() const { return cluster_.dir() + "/StarterLog"; }
  std::string logOf(pid_t pid) const { return logBase() + "." + std::to_string(pid); }
  std::string log() const { return starter_ ? zqtest::readFile(logOf(starter_->pid())) : ""; }
  bool waitLog(const std::string& text, int seconds = 10) {
    return zqtest::within(seconds, [&] { return log().find(text) != std::string::npos; });
  }
  // Starts Zorq_starter with args; false when it could not be started.
  bool startStarter(const std::vector<std::string>& args, const std::string& config) {
    starter_ = std::make_unique<zqtest::DaemonProcess>("starter/Zorq_starter", config, args,
                                                       cluster_.dir() + "/starter.out");
    return starter_->start();
  }
  // The exit code, or -1 when the starter did not exit normally in time.
  int exitCode(int seconds = 20) {
    int status = starter_->waitExit(seconds);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zqtest::TestCluster cluster_;
  std::unique_ptr<FakeStartd> startd_;
  std::unique_ptr<zqtest::DaemonProcess> starter_;
  int port_ = 0;
};

}  // namespace startertest
