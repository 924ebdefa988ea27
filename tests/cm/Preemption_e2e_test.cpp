// Zorq_negotiator under the backfill scheduler with preemption, the real program on loopback:
// fake execute-node daemons report two machines of two starters each, a fake job queue
// daemon sends jobs, answers the orders and reports on the steps. Steps of classes B and C
// fill the cluster; a step of class A (PREEMPT_CLASS = ALL { B } ENOUGH { C }) that needs two
// initiators on one machine preempts the B step of the machine it takes and as few C steps
// as let it start, spares the B step elsewhere, and starts only once its victims are reported
// preempted. When it has ended, the victims are resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "tests/cm/NegotiatorProgram.h"
#include "tests/cm/ScheddPeer.h"

namespace {

struct JobSpec {
  std::string id;  // the job's; its step is id + ".0"
  const char* cls;
  int64_t queued;
  int tasks;  // on one machine
  int limit;
};

Job* jobOf(const JobSpec& j) {
  Job* job = new Job;
  job->name = j.id.c_str();
  job->scheddHost = "localhost";
  job->queueDate = j.queued;
  job->credential().userName = "alice";
  Step* st = new JobStep;
  st->stepId = (j.id + ".0").c_str();
  st->stepVars().className = j.cls;
  st->stepVars().group = "staff";
  st->stepVars().wallClock()->hard = j.limit;
  st->stepVars().wallClock()->soft = j.limit;
  Node* n = new Node;
  n->minInstances = n->maxInstances = 1;
  if (j.tasks > 1) st->jobType = Step::JOB_PARALLEL;
  Task* t = new Task;
  t->instanceCount = j.tasks;
  n->addTask(t);
  st->addNode(n);
  job->addStep(st);
  return job;
}

// The job queue daemon's side: start orders (3), preempt orders (95) with the preempting
// party, resume orders (96), each answered 1.
class Orders {
 public:
  void serve(ZqStream& s, const TransHeader& h) {
    const int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    if (number != 95 && number != 96) {
      starts.serve(s, h);
      return;
    }
    string id, by;
    if (!s.route(id)) return;
    if (number == 95 && !s.route(by)) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      (number == 95 ? preempts_ : resumes_).push_back({id.data(), by.data()});
    }
    s.encode();
    int one = 1;
    s.route(one);
    s.endofrecord(1);
  }
  std::vector<std::pair<std::string, std::string>> preempts() {
    std::lock_guard<std::mutex> lk(m_);
    return preempts_;
  }
  std::vector<std::string> resumed() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const auto& r : resumes_) out.push_back(r.first);
    return out;
  }
  zqtest::StartOrders starts;

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> preempts_, resumes_;
};

class PreemptionProgram : public zqtest::NegotiatorProgram {
 protected:
  void SetUp() override {
    zqtest::NegotiatorProgram::SetUp();
    ASSERT_TRUE(schedd.ready());
  }
  void start() {
    startNegotiator("default: type = class\nA: type = class\n\tpreempt_class = ALL { B } ENOUGH { C }\n"
                    "B: type = class\nC: type = class\ndefault: type = user\ndefault: type = group\n",
                    "PREEMPTION_SUPPORT = full\nMAX_TOP_DOGS = 1\n", schedd.port(), 2,
                    {{"A", 2, 0, 0}, {"B", 2, 0, 0}, {"C", 2, 0, 0}});
  }
  int announce(const std::vector<JobSpec>& jobs) {
    std::vector<Job*> made;
    for (const JobSpec& j : jobs) made.push_back(jobOf(j));
    return zqtest::NegotiatorProgram::announce(made);
  }

  // The step's start order, waited for, and its report that it runs.
  zqtest::StartOrder runs(const std::string& id) {
    zqtest::StartOrder got;
    if (!zqtest::within(20, [&] { return !orders.starts.of(id).empty(); })) return got;
    got = orders.starts.of(id)[0];
    report(9, id, got.dispatched);
    return got;
  }

  // B1 (localhost.1), B2, C1 (localhost.3, its limit c1Limit), C2 started and running, one
  // machine each, 3600 s: the search takes the machine of the lower load average first and
  // each start raises it, so queued in id order B1 and C1 go to one machine, B2 and C2 to the
  // other. on[] gets B1's, C1's, B2's and C2's machine.
  void fill(int c1Limit, std::string on[4]) {
    ASSERT_EQ(announce({{"localhost.1", "B", 1000, 1, 3600},
                        {"localhost.2", "B", 1001, 1, 3600},
                        {"localhost.3", "C", 1002, 1, c1Limit},
                        {"localhost.4", "C", 1003, 1, 3600}}),
              1)
        << daemon->output();
    const std::string ids[4] = {"localhost.1.0", "localhost.3.0", "localhost.2.0", "localhost.4.0"};
    for (int i = 0; i < 4; ++i) {
      const zqtest::StartOrder o = runs(ids[i]);
      ASSERT_EQ(o.machines.size(), 1u) << ids[i] << "\n" << daemon->output();
      on[i] = o.machines[0];
    }
    ASSERT_EQ(on[0], on[1]) << "B1 and C1 share a machine";
    ASSERT_EQ(on[2], on[3]) << "B2 and C2 share the other";
    ASSERT_NE(on[0], on[2]);
  }

  Orders orders;
  zqtest::FakePeer schedd{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) { orders.serve(s, h); }};
};

TEST_F(PreemptionProgram, AHighStepPreemptsItsVictimsAndStartsWhenTheyAreGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The steps' ids put the B steps first and then the C steps, as every sorter orders them.
  const std::string b1 = "localhost.1.0", b2 = "localhost.2.0", c1 = "localhost.3.0", c2 = "localhost.4.0",
                    a = "localhost.5.0";
  std::string on[4];
  ASSERT_NO_FATAL_FAILURE(fill(3600, on));

  // A needs both starters of one machine: preempting B1 and C1 frees one. B1 goes by the ALL
  // rule, C1 as the last step the prefix needs; B2, inside the prefix but elsewhere, is spared.
  ASSERT_EQ(announce({{"localhost.5", "A", 1004, 2, 600}}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(20, [&] { return orders.preempts().size() >= 2; })) << daemon->output();
  EXPECT_FALSE(zqtest::within(3, [&] { return orders.preempts().size() > 2; }));
  const auto preempts = orders.preempts();
  ASSERT_EQ(preempts.size(), 2u);
  EXPECT_EQ(preempts[0], std::make_pair(b1, a));
  EXPECT_EQ(preempts[1], std::make_pair(c1, a));
  EXPECT_TRUE(daemon->waitOutput("BF PR: PREEMPT. |P_s|=4, preempt=2, binary search=3, minimization=1, savings=2", 0))
      << daemon->output();
  EXPECT_TRUE(orders.starts.of(a).empty()) << "A waits for its victims";

  // The first victim is gone: A still waits for the other.
  EXPECT_EQ(report(98, b1), 1);
  EXPECT_FALSE(zqtest::within(3, [&] { return !orders.starts.of(a).empty(); })) << daemon->output();
  // A repeated report changes nothing.
  EXPECT_EQ(report(98, b1), 1);
  EXPECT_EQ(report(98, c1), 1);
  const zqtest::StartOrder got = runs(a);
  ASSERT_EQ(got.machines.size(), 1u) << daemon->output();
  EXPECT_EQ(got.machines[0], on[0]);
  EXPECT_TRUE(orders.resumed().empty());

  // A ends: its victims are resumed where they were.
  EXPECT_EQ(report(10, a, got.dispatched), 1);
  ASSERT_TRUE(zqtest::within(20, [&] { return orders.resumed().size() >= 2; })) << daemon->output();
  std::vector<std::string> resumed = orders.resumed();
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<std::string>{b1, c1}));
  EXPECT_EQ(orders.preempts().size(), 2u) << "nothing else was preempted";
}

// A top dog in A's way: with B1 and C1 on one machine and B2 and C2 on the other, a C step
// that cannot start becomes the top dog at C1's end on C1's machine. A (600 s, both starters
// of one machine) preempts B1 by the ALL rule and, as the shortest prefix needs, the top dog
// and C1; B2 and C2 are spared. The top dog is idle: it gets no order, its future start is
// found again after A, and it does not start while A runs.
TEST_F(PreemptionProgram, ATopDogInTheWayIsWithdrawnWithoutAnOrderAndPlannedAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The top dog's id is the lowest, so every sorter puts it ahead of C1 (the sorters' tie-break
  // is the step id); it is queued after the running steps and before A.
  const std::string b1 = "localhost.1.0", b2 = "localhost.2.0", c1 = "localhost.3.0", c2 = "localhost.4.0",
                    dog = "localhost.0.0", a = "localhost.5.0";
  std::string on[4];
  ASSERT_NO_FATAL_FAILURE(fill(300, on));
  ASSERT_EQ(announce({{"localhost.0", "C", 1004, 1, 3600}}), 1) << daemon->output();
  ASSERT_TRUE(daemon->waitOutput("BF PR: TopDog = " + dog + ", now = ", 20)) << daemon->output();
  EXPECT_TRUE(orders.starts.of(dog).empty());

  ASSERT_EQ(announce({{"localhost.5", "A", 1005, 2, 600}}), 1) << daemon->output();
  ASSERT_TRUE(zqtest::within(20, [&] { return orders.preempts().size() >= 2; })) << daemon->output();
  EXPECT_FALSE(zqtest::within(3, [&] { return orders.preempts().size() > 2; }));
  const auto preempts = orders.preempts();
  ASSERT_EQ(preempts.size(), 2u) << daemon->output();
  EXPECT_EQ(preempts[0], std::make_pair(b1, a));
  EXPECT_EQ(preempts[1], std::make_pair(c1, a));
  EXPECT_TRUE(daemon->waitOutput("PMPT LOG: PREEMPT. top-dog " + dog + " preempted by " + a + ".", 0))
      << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("BF PR: PREEMPT. |P_s|=5, preempt=3, binary search=4, minimization=1, savings=2", 0))
      << daemon->output();
  EXPECT_TRUE(daemon->waitOutput("BF PR: Future start time successfully recomputed for top-dog " + dog, 0))
      << daemon->output();
  EXPECT_TRUE(orders.starts.of(a).empty()) << "A waits for its victims";

  EXPECT_EQ(report(98, b1), 1);
  EXPECT_EQ(report(98, c1), 1);
  const zqtest::StartOrder got = runs(a);
  ASSERT_EQ(got.machines.size(), 1u) << daemon->output();
  EXPECT_EQ(got.machines[0], on[0]);
  // While A runs the top dog has no room: it gets no start.
  EXPECT_FALSE(zqtest::within(3, [&] { return !orders.starts.of(dog).empty(); })) << daemon->output();
  EXPECT_EQ(orders.preempts().size(), 2u) << "nothing else was preempted";
}

}  // namespace
