// The administrators' performance request (82): the sixteen figures of a job queue daemon,
// from a fixture of step counts and machine counters in the test's process (the sums hold at
// the largest int), and over real sockets from Zorq_schedd, which answers only a request for
// performance data.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>

#include "lib/model/PerfData.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/trans/Machine.h"
#include "schedd/daemon/ScheddControl.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;

namespace {

// The figures in the record's order.
std::vector<int> figures(const ScheddPerfData& p) {
  return {p.idleSteps,      p.pendingSteps,  p.startingSteps,  p.runningSteps, p.queuedSteps,
          p.arrivedSteps,   p.completedSteps, p.removedSteps,  p.vacatedSteps, p.rejectedSteps,
          p.counter0,       p.counter1,      p.counter4,       p.counter5,     p.received,
          p.failed};
}

TEST(PerformanceFigures, CountStepsAndSumEveryMachinesCountersHeldAtTheLargestInt) {
  register_shared_records();
  char tmpl[] = "/tmp/zq_perf_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/Zorq_config") << "MACHINE_LIST = localhost\nSPOOL = " << dir << "\n";
  ZqConfigSources src;
  const std::string conf = dir + "/Zorq_config";
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test", &src), 0);
  auto* d = new ZmDaemon(1);
  // Two queued steps; the per-state counters and totals as the step store keeps them.
  auto* job = new Job;
  job->get_ref("test");
  job->name = "h.1";
  job->number = job->jobQueueKey = 1;
  for (int i = 0; i < 2; ++i) {
    auto* s = new Step;
    s->stepId = string(("h.1." + std::to_string(i)).c_str());
    job->addStep(s);
  }
  ASSERT_EQ(d->insertJob(job, 0), 0);
  int* c = d->stepCounts;
  c[ZmDaemon::IDLE_STEPS] = 2;
  c[ZmDaemon::STATE15_STEPS] = 1;
  c[ZmDaemon::PENDING_STEPS] = 3;
  c[ZmDaemon::STARTING_STEPS] = 4;
  c[ZmDaemon::RUNNING_STEPS] = 5;
  c[ZmDaemon::HELD_STEPS] = 99;  // counted besides their state: not a figure of its own
  d->arrivedSteps = 6;
  d->completedSteps = 7;
  d->removedSteps = 8;
  d->vacatedSteps = 9;
  d->rejectedSteps = 10;
  // Counter kind k: k + 1 on one machine, ten times that on another.
  for (int k = 0; k < TransActionCounter::KINDS; ++k) {
    for (int n = 0; n <= k; ++n) Machine::get_machine("n1")->transactionCounter().incrData(k);
    for (int n = 0; n < 10 * (k + 1); ++n) Machine::get_machine("n2")->transactionCounter().incrData(k);
  }
  ScheddPerfData p;
  perf::fill(*d, p);
  // Received (2) 33, failed (3) 44; sent 11, delivered 22, given up 55, refused 66.
  EXPECT_EQ(figures(p), (std::vector<int>{3, 3, 4, 5, 2, 6, 7, 8, 9, 10, 11, 22, 55, 66, 33, 44}));

  // A third machine past the largest int: the received sum stays there.
  TransActionCounter& big = Machine::get_machine("n3")->transactionCounter();
  big.incrData(TransActionCounter::RECEIVED);
  for (int i = 0; i < 31; ++i) big.accumData(big);
  ScheddPerfData q;
  perf::fill(*d, q);
  EXPECT_EQ(q.received, INT_MAX);
  EXPECT_EQ(q.failed, 44);

  d->deleteJob(job);
  job->rel_ref("test");
  delete d;
  Machine::clear_registry();
  (void)system(("rm -rf " + dir).c_str());
}

class DaemonInfo : public ScheddFixture {
 protected:
  // 82 with flags; the figures answered, empty when no record came.
  std::vector<int> ask(int flags) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return {};
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 82, true)) return {};
    QueryParms q;
    q.flags = flags;
    s.encode();
    Element* e = &q;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return {};
    s.decode();
    Element* got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return {};
    std::vector<int> out;
    if (auto* p = dynamic_cast<ScheddPerfData*>(got)) out = figures(*p);
    Element::free_elem(got);
    return out;
  }
};

TEST_F(DaemonInfo, AnAdministratorGetsTheFiguresOnlyWhenAskingForPerformanceData) {
  start("ZORQ_ADMIN = " + me() + "\n");
  submitSteps(port, 3);
  const std::vector<int> got = ask(QueryParms::QUERY_PERFORMANCE);
  ASSERT_EQ(got.size(), 16u);
  // Three idle steps queued, all of them arrived; nothing ended.
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 10),
            (std::vector<int>{3, 0, 0, 0, 3, 3, 0, 0, 0, 0}));
  // This machine sent at least the number request, the job and this request.
  EXPECT_GE(got[14], 3);
  EXPECT_TRUE(ask(QueryParms::QUERY_ALL).empty()) << "another kind of request gets no answer";
  EXPECT_TRUE(daemon->waitOutput("DAEMON_INFO: Request for unknown data type.", 10));
}

}  // namespace
