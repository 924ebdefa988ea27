// Zorq_kbdd with the real execute-node daemon under Xvfb on display :0: the keyboard idle time
// in the machine report grows while nobody touches the display and falls back to zero (at
// the report's one-second grain) once xdotool makes input, the keyboard daemon's datagram
// (28) having reached Zorq_startd on COMM/startd_dgram.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "tests/startd/FakeCollector.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/util/HostName.h"

// Last: it brings Xlib, whose macros must not reach the library's headers.
#include "tests/kbdd/Xvfb.h"

namespace {

using namespace zqtest;

TEST(KbddWithStartd, KeyboardIdleTimeInTheMachineReportFallsAfterInput) {
  // The execute-node daemon names itself by this machine's name, which the cluster lists.
  const std::string host = localOfficialHostname();
  if (!loopbackName(host)) GTEST_SKIP() << "this machine's name " << host << " is not loopback";
  register_shared_records();
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakeCollector collector;
  Xvfb x;
  const int port = freePort();
  const std::string execute = cluster.dir() + "/execute";
  // One report a second from the execute-node daemon, one poll a second in the keyboard daemon.
  const std::string conf = cluster.writeConfig(
      "MACHINE_LIST = localhost " + host + "\nEXECUTE = " + execute +
      "\nSTARTD_STREAM_PORT = " + std::to_string(port) +
      "\nSCHEDD_STREAM_PORT = " + std::to_string(freePort()) + "\nCENTRAL_MANAGER_LIST = " + host +
      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(collector.port()) +
      "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector.port()) +
      "\nZORQ_USERID = root\nCLASS = small\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n"
      "STARTD_DEBUG = D_STARTD\nKBDD_LOG = " + cluster.dir() + "/kbdd.log\n"
      "KBDD_DEBUG = D_FULLDEBUG\n");
  DaemonProcess startd("startd/Zorq_startd", conf, {"-f", "-c", cluster.comm()},
                       cluster.dir() + "/startd.out");
  ASSERT_TRUE(startd.start());
  ASSERT_TRUE(within(20, [&] {
    struct stat st{};
    return stat((cluster.comm() + "/startd_dgram").c_str(), &st) == 0;
  })) << startd.output();
  DaemonProcess kbdd("kbdd/Zorq_kbdd", conf, {"-f", "-c", cluster.comm()},
                     cluster.dir() + "/kbdd.out");
  ASSERT_TRUE(kbdd.start());

  // Nobody touches the display: the idle time grows from report to report.
  ASSERT_TRUE(within(30, [&] { return collector.last().keyboard >= 3; }))
      << "idle " << collector.last().keyboard << "\n" << startd.output();
  // A poll whose timer fires a few milliseconds late finds input made just after the previous
  // poll older than the interval, which counts as idle: move the mouse as a user does, a few
  // times a second, until the daemon has heard of it.
  int at = 100;
  EXPECT_TRUE(within(20, [&] {
    Xvfb::input(at++);
    usleep(300 * 1000);
    return startd.output().find("keyboard or mouse activity reported") != std::string::npos;
  })) << readFile(cluster.dir() + "/kbdd.log");
  EXPECT_TRUE(within(20, [&] { return collector.last().keyboard <= 1; }))
      << "idle " << collector.last().keyboard;
  if (HasFailure())
    fprintf(stderr, "startd output:\n%s\nkbdd output:\n%s%s\n", startd.output().c_str(),
            kbdd.output().c_str(), readFile(cluster.dir() + "/kbdd.log").c_str());
  kbdd.signal(SIGTERM);
  kbdd.waitExit(20);
  startd.signal(SIGTERM);
  startd.waitExit(30);
}

}  // namespace
