// What stands in for a machine's missing report, in the job queue daemon object of the test's
// process: the forced changes of one machine (each on a thread of its own), the end of
// co-scheduled partners, the vacate order to single machines with its refusal and its
// retries, the steps vacated after a cluster went down, the central manager's machine
// failure report, and the completion order of an interactive job's API process (89) with the
// complete order to the execute node. The test node on 127.0.0.2 takes the orders; nothing
// listens on 127.0.0.3.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/steps/CompleteJob.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/steps/MachineFailure.h"
#include "schedd/dispatch/MpichReady.h"
#include "schedd/steps/StepLifeCycle.h"
#include "tests/schedd/InProcessSchedd.h"

using namespace dispatchtest;

namespace {

class ForcedChanges : public InProcessSchedd {
 protected:
  void TearDown() override {
    forced::setThreadStarter(nullptr);
    InProcessSchedd::TearDown();
  }
  // Waits until every thread the case started has ended.
  void settle() { EXPECT_TRUE(within(30, [&] { return quiet(); })); }
  // The retries toward the machine named go without a wait.
  void fastRetries(const std::string& name) {
    auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(name.c_str()));
    MachineQueue* q = m->queueFor(SOCKET_STREAM, dispatch::startdPort());
    MachineQueue::RetryPolicy p;
    p.first_delay_s = 0;
    p.max_delay_s = 0;
    q->setRetryPolicy(p);
  }
  void locked(ScheddStep* r, const std::function<void()>& f) {
    Step::writeLock(r->step(), "test", __LINE__);
    f();
    Step::unlock(r->step(), "test", __LINE__);
  }
  ProvenIdentity user(uid_t uid, const char* name) {
    ProvenIdentity who;
    who.method = ProvenIdentity::MUNGE;
    who.uid = uid;
    who.user = name;
    who.host = "127.0.0.1";
    return who;
  }
};

int failingStarter(void (*)(void*, void*), void*, void*, const char*) { return -11; }

// Each forced change does to the step what the machine's own report would have done; a
// machine with nothing left, or not of the step, changes nothing.
TEST_F(ForcedChanges, AForcedChangeActsAsTheMachinesReport) {
  const std::string live = nodeName(0);
  enum Op { IDLE, REMOVE, REMOVE_OTHER, REJECT };
  struct Case {
    const char* what;
    Op op;
    int codeBefore;  // machine 0's code first (0: as the step's state leaves it)
    int to;
    bool started;  // whether a thread was started
  } cases[] = {
      {"forced idle: vacated, back to Idle", IDLE, 0, Step::IDLE, true},
      {"forced remove: removed", REMOVE, 0, Step::REMOVED, true},
      {"forced remove of a machine that completed", REMOVE, Status::COMPLETED, Step::RUNNING, false},
      {"forced remove of a machine not of the step", REMOVE_OTHER, 0, Step::RUNNING, false},
      {"forced reject: rejected, back to Idle", REJECT, 0, Step::IDLE, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    ScheddStep* r = stepIn(Step::RUNNING, {live});
    if (k.codeBefore) locked(r, [&] { dispatch::requeueIndex(r, 0, k.codeBefore); });
    int rc = -1;
    switch (k.op) {
      case IDLE: rc = forced::forceIdle(*daemon, r, 0); break;
      case REMOVE: rc = forced::forceRemove(*daemon, r, 0); break;
      case REMOVE_OTHER:
        rc = forced::forceRemoveByMachine(
            *daemon, r, dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(5).c_str())));
        break;
      case REJECT:
        rc = forced::forceReject(*daemon, r, r->machines[0], string("the test says no"));
        break;
    }
    EXPECT_EQ(rc >= 0, k.started);
    settle();
    EXPECT_EQ(state(r), k.to) << Step::stateName(state(r));
    if (k.op == REJECT) {
      Step::readLock(r->step(), "test", __LINE__);
      const std::string messages = r->step()->getMessages().data();
      Step::unlock(r->step(), "test", __LINE__);
      EXPECT_NE(messages.find("forced this step into reject state. the test says no"), std::string::npos)
          << messages;
    }
    EXPECT_EQ(queued(r), k.to != Step::REMOVED);
    r->rel_stepRef("test");
  }
}

// A thread that cannot be started leaves the step as it was and gives its reference back.
TEST_F(ForcedChanges, AThreadThatCannotStartChangesNothing) {
  start();
  ScheddStep* r = stepIn(Step::RUNNING, {nodeName(0)});
  const int refs = r->display_ref();
  forced::setThreadStarter(&failingStarter);
  EXPECT_LT(forced::forceIdle(*daemon, r, 0), 0);
  EXPECT_LT(forced::forceRemove(*daemon, r, 0), 0);
  EXPECT_LT(forced::forceReject(*daemon, r, r->machines[0], string("no")), 0);
  EXPECT_EQ(state(r), Step::RUNNING);
  EXPECT_EQ(r->display_ref(), refs);
  r->rel_stepRef("test");
}

// A co-scheduled step that a machine removed takes its live partners with it; one that was
// vacated or rejected vacates the partners out on machines and leaves an idle one alone.
TEST_F(ForcedChanges, CoScheduledPartnersEndWithTheStep) {
  const std::string live = nodeName(0);
  struct Case {
    const char* what;
    int code;          // machine 0 of the first step reports it
    int partnerFrom;
    int partnerTo;
  } cases[] = {
      {"removed: an idle partner is removed", Status::REMOVED, Step::IDLE, Step::REMOVED},
      {"removed: a running partner is removed", Status::REMOVED, Step::RUNNING, Step::REMOVE_PENDING},
      {"vacated: an idle partner stays", Status::VACATED, Step::IDLE, Step::IDLE},
      {"vacated: a running partner is vacated", Status::VACATED, Step::RUNNING, Step::VACATE_PENDING},
      {"rejected: a running partner is vacated", Status::REJECTED, Step::RUNNING, Step::VACATE_PENDING},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    auto steps = jobIn({Step::RUNNING, k.partnerFrom}, {live}, false,
                       StepVars::RESTARTABLE | StepVars::COSCHEDULED);
    locked(steps[0], [&] {
      if (Status* st = dispatch::statusOf(steps[0], steps[0]->machines[0])) st->state_code = k.code;
      lifecycle::updateJobStatus(steps[0], k.code, 0);
    });
    settle();
    EXPECT_EQ(state(steps[1]), k.partnerTo) << Step::stateName(state(steps[1]));
    for (ScheddStep* r : steps) r->rel_stepRef("test");
  }
}

// The vacate order to each machine: taken, refused (the step is rejected there), or never
// delivered (after one attempt and three retries the machine is forced idle).
TEST_F(ForcedChanges, TheVacateOrderToSingleMachines) {
  struct Case {
    const char* what;
    int machine;  // test node index: 0 listens, 1 does not
    int answer;
    int to;
  } cases[] = {
      {"taken", 0, 1, Step::RUNNING},
      {"refused", 0, -1, Step::IDLE},
      {"never delivered", 1, 0, Step::IDLE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    node->answer(0, 56, k.answer);
    fastRetries(nodeName(k.machine));
    ScheddStep* r = stepIn(Step::RUNNING, {nodeName(k.machine)});
    forced::queueVacateOrder(r);
    // The live node hears the order once; the step then is where the answer leads.
    EXPECT_TRUE(within(30, [&] {
      return (k.machine != 0 || ordersGot(56) == 1) && state(r) == k.to && quiet();
    })) << Step::stateName(state(r));
    EXPECT_EQ(ordersGot(56), k.machine == 0 ? 1 : 0);
    r->rel_stepRef("test");
  }
}

// After a cluster went down, the listed steps are vacated; an id no longer known is passed
// over.
TEST_F(ForcedChanges, TheStepsOfAClusterThatWentDownAreVacated) {
  start();
  ScheddStep* a = stepIn(Step::RUNNING, {nodeName(0)});
  ScheddStep* b = stepIn(Step::RUNNING, {nodeName(1)});
  auto* list = new SimpleVector<string>(0, 5);
  list->insert(a->id());
  list->insert(string("gone.7.0"));
  list->insert(b->id());
  EXPECT_GE(forced::startForceVacates(*daemon, list), 0);
  settle();
  // The live node has the vacate order; the one that is down stands for its own report.
  EXPECT_EQ(state(a), Step::VACATE_PENDING);
  EXPECT_EQ(commandsGot(56), 1);
  EXPECT_TRUE(within(30, [&] { return state(b) == Step::IDLE; })) << Step::stateName(state(b));
  a->rel_stepRef("test");
  b->rel_stepRef("test");
}

// The machine failure report: a name not of the step changes nothing; machines with nothing
// running change nothing; else each live machine named is failed, the message names every
// machine reported, and the step is vacated.
TEST_F(ForcedChanges, MachineFailureMarksTheLiveMachinesOfTheStep) {
  start();
  const std::string a = nodeName(0), b = nodeName(1), stranger = nodeName(7);
  Machine::get_machine(stranger.c_str());
  struct Case {
    const char* what;
    int state;
    std::vector<std::string> names;
    int result;
  } cases[] = {
      {"a machine not of the step", Step::RUNNING, {a, stranger}, -1},
      {"machines that run nothing", Step::IDLE, {a, b}, -2},
      {"a live machine", Step::RUNNING, {a, b}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScheddStep* r = stepIn(k.state, {a, b});
    if (k.state == Step::RUNNING)
      locked(r, [&] { dispatch::requeueIndex(r, 1, Status::COMPLETED); });
    const int before0 = code(r, 0), before1 = code(r, 1);
    SimpleVector<string> names(0, 5);
    for (auto& n : k.names) names.insert(string(n.c_str()));
    ZqMachine* last = nullptr;
    SimpleVector<int> saved(0, 5);
    SimpleVector<ZqMachine*> changed(0, 5);
    int rc = 0;
    locked(r, [&] { rc = machinefailure::updateStatusObjects(*daemon, r, names, last, saved, changed); });
    EXPECT_EQ(rc, k.result);
    if (rc != 1) {
      EXPECT_EQ(code(r, 0), before0);
      EXPECT_EQ(code(r, 1), before1);
    } else {
      EXPECT_EQ(last, r->machines[0]);
      EXPECT_EQ(code(r, 0), Status::MACHINE_FAILED);
      EXPECT_EQ(code(r, 1), Status::COMPLETED);  // ended there: not failed
      const std::string text = dispatch::statusOf(r, r->machines[0])->message.data();
      EXPECT_NE(text.find("failed while attempting to run the job step:\n\t" + a + "\n\t" + b),
                std::string::npos)
          << text;
      locked(r, [&] { lifecycle::jobStatusCommand(last, r); });
      EXPECT_TRUE(within(30, [&] { return state(r) == Step::IDLE && quiet(); }))
          << Step::stateName(state(r));
    }
    r->rel_stepRef("test");
  }
}

// The API process's completion order: refused for a stranger, a wrong submission time or a
// second order, with nothing changed; taken from the owner, a step out on a machine gets the
// complete order there and the job leaves once it ended; a step that had ended already lets
// the job go at once; a node that does not know the step has it removed there.
TEST_F(ForcedChanges, TheCompletionOrderOfAnInteractiveJob) {
  const std::string live = nodeName(0);
  struct Case {
    const char* what;
    int from;          // the step's state
    bool byStepId;     // the order names the step, not the job
    uid_t uid;
    int64_t submitted;
    int nodeAnswer;    // the node's answer to the complete order
    int result;
    int to;            // the step's state once the order has been carried out
  } cases[] = {
      {"a stranger", Step::RUNNING, false, 999, 0, 1, -1, Step::RUNNING},
      {"a wrong submission time", Step::RUNNING, false, 4242, 1700000001, 1, -1, Step::RUNNING},
      {"the owner, the step running", Step::RUNNING, false, 4242, 1700000000, 1, 0, Step::COMPLETE_PENDING},
      {"the owner by step id, no time", Step::RUNNING, true, 4242, 0, 1, 0, Step::COMPLETE_PENDING},
      {"the node does not know the step", Step::RUNNING, false, 4242, 0, 0, 0, Step::REMOVED},
      {"the step had completed", Step::COMPLETED, false, 4242, 0, 1, 0, Step::COMPLETED},
      {"the step never ran", Step::IDLE, false, 4242, 0, 1, 0, Step::REMOVED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    node->answer(0, 89, k.nodeAnswer);
    ScheddStep* r = stepIn(k.from, k.from == Step::IDLE ? std::vector<std::string>{} : std::vector<std::string>{live},
                           true);
    const string id = k.byStepId ? r->id() : r->scheddJob()->id();
    EXPECT_EQ(completejob::completeJobCommand(*daemon, id, k.submitted, user(k.uid, "owner")), k.result);
    const bool ordered = k.result == 0 && k.from == Step::RUNNING;
    EXPECT_TRUE(within(30, [&] { return state(r) == k.to && (!ordered || ordersGot(89) == 1) && quiet(); }))
        << Step::stateName(state(r));
    const bool ended = k.to == Step::COMPLETED || k.to == Step::REMOVED;
    EXPECT_EQ(queued(r), !ended);
    EXPECT_EQ(ordersGot(89), ordered ? 1 : 0);
    if (k.to == Step::COMPLETE_PENDING) {
      // A second order is refused; the machine's end completes the step and the job goes.
      EXPECT_EQ(completejob::completeJobCommand(*daemon, id, 0, user(4242, "owner")), -1);
      locked(r, [&] {
        dispatch::statusOf(r, r->machines[0])->state_code = Status::COMPLETED;
        lifecycle::jobStatusCommand(r->machines[0], r);
      });
      daemon->stepEnded(r);
      EXPECT_EQ(state(r), Step::COMPLETED);
      EXPECT_FALSE(queued(r));
    }
    if (k.result < 0) {
      // Nothing changed: the owner may still order it.
      EXPECT_EQ(completejob::completeJobCommand(*daemon, id, 0, user(4242, "owner")), 0);
    }
    settle();
    r->rel_stepRef("test");
  }
  start();
  EXPECT_EQ(completejob::completeJobCommand(*daemon, string("nobody.3"), 0, user(4242, "owner")), -1);
}

}  // namespace

namespace {

// The master port of an MPICH step goes down the fan-out only once every machine is ready
// and the master starter has named the port, and only for a parallel step.
TEST_F(ForcedChanges, TheMasterPortGoesOnceEveryMachineIsReady) {
  struct Case {
    const char* what;
    int jobType;
    std::vector<int> codes;
    int port;
    bool sent;
  } cases[] = {
      {"every machine ready", Step::JOB_PARALLEL, {Status::READY, Status::READY}, 4711, true},
      {"one machine not ready", Step::JOB_PARALLEL, {Status::READY, Status::PENDING}, 4711, false},
      {"no port named yet", Step::JOB_PARALLEL, {Status::READY, Status::READY}, -1, false},
      {"a serial step", Step::JOB_SERIAL, {Status::READY, Status::READY}, 4711, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start();
    // The second machine is down: the first, the root's child, is the one that hears.
    ScheddStep* r = jobIn({Step::PENDING}, {nodeName(0), nodeName(1)}, false,
                          StepVars::RESTARTABLE | StepVars::MPICH, k.jobType)[0];
    int sent = -1;
    locked(r, [&] {
      for (size_t i = 0; i < k.codes.size(); ++i) dispatch::requeueIndex(r, static_cast<int>(i), k.codes[i]);
      r->masterPort = k.port;
      sent = mpich::tryToSendMasterPort(*daemon, r);
    });
    EXPECT_EQ(sent, k.sent ? 1 : 0);
    settle();
    auto got = node->got();
    int ports = 0;
    for (auto& g : got)
      if (g.subType == HierMasterPort::SUB_TYPE) {
        ++ports;
        EXPECT_EQ(g.port, 4711);
        EXPECT_EQ(g.master, nodeName(0));
        EXPECT_EQ(g.step, std::string(r->id().data()));
      }
    EXPECT_EQ(ports, k.sent ? 1 : 0);
    r->rel_stepRef("test");
  }
}

}  // namespace
