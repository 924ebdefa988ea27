// Status reports of job queue daemons, run through the transaction driver with chosen proven
// senders, then applied as the negotiator thread applies them: the answer, what is queued,
// the state and queue each report leaves, the fast-path order, the rejecting machine kept
// off, the refused senders and stale reports, the wall-clock supervision, and 9 and 10 over
// a real socket with MUNGE credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <functional>
#include <string>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "cm/trans/StatusUpdates.h"
#include "cm/trans/StepNotices.h"
#include "lib/object/Element.h"
#include "lib/thread/Clock.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace {

constexpr int kDispatch = 1700000000;

using Rest = std::function<void(ZqStream&)>;

std::vector<char> request(const char* step_id, const Rest& rest) {
  return zqtest::records([&](ZqStream& out) {
    string id = step_id;
    out.route(id);
    if (rest) rest(out);
  });
}

Rest withTime(int t = kDispatch) {
  return [t](ZqStream& out) {
    int v = t;
    out.route(v);
  };
}
Rest withCode(int code, int t = kDispatch) {
  return [=](ZqStream& out) {
    int v = t, c = code;
    out.route(v);
    out.route(c);
  };
}
Rest withMachine(const char* name, int t = kDispatch) {
  return [=](ZqStream& out) {
    int v = t;
    string m = name;
    out.route(v);
    out.route(m);
  };
}

class StatusUpdatesTest : public zqtest::QueuesFixture {
 protected:
  void SetUp() override {
    QueuesFixture::SetUp();
    // Taps only post the dispatch event: the test applies the lists itself.
    daemon->max_cycle_delay = 60;
    // Finished jobs stay while the test looks at them.
    daemon->time_delay_queues.inactive_queue.set_delay(3600);
    daemon->time_delay_queues.reject_queue.set_delay(3600);
  }
  void TearDown() override {
    // Whatever a test left queued goes, with its references.
    apply();
    QueuesFixture::TearDown();
  }

  template <class T>
  int send(int number, const char* id, const Rest& rest, const ProvenIdentity* who = nullptr,
           int version = ZqStream::CURRENT_VERSION) {
    const ProvenIdentity sender = who ? *who : zqtest::provenSender(local);
    return zqtest::answerOf(zqtest::runInbound<T>(number, request(id, rest), sender,
                                                  sender.machine ? sender.machine : local, version));
  }
  int apply() {
    lock();
    const int n = daemon->processPendingStatusUpdates();
    unlock();
    return n;
  }
  // A running step of its own job, dispatched at kDispatch, moved to state.
  cmStep* running(const char* id, int state = Step::RUNNING) {
    const std::string job_id = std::string(id).substr(0, std::string(id).rfind('.'));
    cmStep* s = step(job(job_id.c_str(), "alice"), id, Step::RUNNING, local);
    s->dispatchTime = kDispatch;
    if (state != Step::RUNNING) moveTo(s, state);
    return s;
  }
  void moveTo(cmStep* s, int state) {
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->state = state;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
  }
  RejectQueue& rejects() { return daemon->time_delay_queues.reject_queue; }
};

// A daemon stopped before its negotiator thread took the queued work lets go of it: neither a
// report's step nor a received job is held past the daemon.
TEST_F(StatusUpdatesTest, WorkQueuedWhenTheDaemonStopsIsLetGo) {
  cmStep* s = running("localhost.40.0");
  EXPECT_EQ(send<JobCompletedCommand>(10, "localhost.40.0", withCode(0)), 1);
  auto* arrived = new cmJob;
  arrived->get_ref("test");
  arrived->get_ref("test");  // the list's
  lock_write(daemon->new_jobs_lock, "test", "new_jobs_list");
  daemon->new_jobs_list.insert(arrived);
  lock_release(daemon->new_jobs_lock, "test", "new_jobs_list");
  // The program's end: its steps leave as terminated ones do, then the daemon goes.
  daemon->releaseSteps();
  const int held = s->display_ref();
  delete daemon;
  daemon = new cm;
  EXPECT_EQ(s->display_ref(), held - 1) << "the queued report's reference";
  EXPECT_EQ(arrived->display_ref(), 1) << "the list's reference";
  arrived->rel_ref("test");
}

TEST_F(StatusUpdatesTest, EachReportMovesItsStepToItsNewState) {
  struct Case {
    const char* what;
    int number;
    std::function<int(const char*)> send;
    int from;
    int to;
    int exit_status;  // -1: not looked at
  } cases[] = {
      {"114 starts a pending step", 114,
       [this](const char* id) {
         return send<JobStartingInboundTransaction>(114, id, nullptr);
       },
       Step::PENDING, Step::STARTING, -1},
      {"114 starts a resume pending step", 179,
       [this](const char* id) {
         return send<JobStartingInboundTransaction>(179, id, nullptr);
       },
       Step::RESUME_PENDING, Step::STARTING, -1},
      {"9 runs a pending step", 9,
       [this](const char* id) { return send<JobStartedCommand>(9, id, withTime()); },
       Step::PENDING, Step::RUNNING, -1},
      {"175 runs a starting step", 175,
       [this](const char* id) { return send<JobStartedCommand>(175, id, withTime()); },
       Step::STARTING, Step::RUNNING, -1},
      {"10 completes with the code as exit status", 10,
       [this](const char* id) {
         return send<JobCompletedCommand>(10, id, withCode(256));
       },
       Step::RUNNING, Step::COMPLETED, 256},
      {"10 without a code completes with 1000", 10,
       [this](const char* id) { return send<JobCompletedCommand>(10, id, withTime()); },
       Step::RUNNING, Step::COMPLETED, 1000},
      {"10 completes a remove pending step", 178,
       [this](const char* id) { return send<JobCompletedCommand>(178, id, withCode(9)); },
       Step::REMOVE_PENDING, Step::COMPLETED, 9},
      {"12 vacates to Idle", 12,
       [this](const char* id) { return send<JobVacatedCommand>(12, id, withTime()); },
       Step::RUNNING, Step::IDLE, -1},
      {"8 removes a running step", 8,
       [this](const char* id) { return send<JobRemovedCommand>(8, id, withTime()); },
       Step::RUNNING, Step::REMOVED, -1},
      {"8 cancels a remove pending step", 176,
       [this](const char* id) { return send<JobRemovedCommand>(176, id, withTime()); },
       Step::REMOVE_PENDING, Step::CANCELED, -1},
      {"98 preempts a preempt pending step", 98,
       [this](const char* id) {
         return send<JobPreemptedInboundTransaction>(98, id, nullptr);
       },
       Step::PREEMPT_PENDING, Step::PREEMPTED, -1},
      {"99 resumes a resume pending step", 99,
       [this](const char* id) {
         return send<JobResumedInboundTransaction>(99, id, nullptr);
       },
       Step::RESUME_PENDING, Step::RUNNING, -1},
      {"9 for a running step changes nothing", 9,
       [this](const char* id) { return send<JobStartedCommand>(9, id, withTime()); },
       Step::RUNNING, Step::RUNNING, -1},
      {"98 for a running step changes nothing", 98,
       [this](const char* id) {
         return send<JobPreemptedInboundTransaction>(98, id, nullptr);
       },
       Step::RUNNING, Step::RUNNING, -1},
  };
  int n = 0;
  for (Case& k : cases) {
    const std::string id = "localhost." + std::to_string(100 + n) + ".0";
    ++n;
    cmStep* s = running(id.c_str(), k.from);
    ASSERT_EQ(s->state, k.from) << k.what;
    EXPECT_EQ(k.send(id.c_str()), 1) << k.what;
    apply();
    EXPECT_EQ(s->state, k.to) << k.what;
    if (k.exit_status >= 0) {
      EXPECT_EQ(s->exitStatus, k.exit_status) << k.what;
    }
    // What the job learns of the step's end, and later steps' dependencies compare.
    if (k.exit_status >= 0 && k.to == Step::COMPLETED) {
      EXPECT_EQ(s->completionCode, k.exit_status) << k.what;
    }
    if (k.to == Step::COMPLETED) {
      EXPECT_TRUE(queues().inCompleted(s)) << k.what;
    }
    if (k.to == Step::RUNNING) {
      EXPECT_TRUE(queues().inRunning(local, s)) << k.what;
    }
    if (k.to == Step::IDLE || k.to == Step::COMPLETED || k.to == Step::REMOVED || k.to == Step::CANCELED) {
      EXPECT_EQ(s->dispatchTime, 0) << k.what << ": the run ended";
      EXPECT_FALSE(queues().inRunning(local, s)) << k.what;
    }
    if (k.to == Step::REMOVED || k.to == Step::CANCELED) {
      EXPECT_NE(s->completionDate, 0) << k.what;
    }
  }
}

TEST_F(StatusUpdatesTest, RemovedAndFinishedStepsOnlyChangeByTheRule) {
  cmStep* removed = running("localhost.1.0");
  cmStep* completed = running("localhost.2.0");
  ASSERT_EQ(send<JobRemovedCommand>(8, "localhost.1.0", withTime()), 1);
  ASSERT_EQ(send<JobCompletedCommand>(10, "localhost.2.0", withCode(0)), 1);
  apply();
  ASSERT_EQ(removed->state, Step::REMOVED);
  ASSERT_EQ(completed->state, Step::COMPLETED);
  // The run has ended: the reports carry no dispatch time any more (a daemon of version 5).
  ASSERT_EQ(send<JobRemovedCommand>(8, "localhost.1.0", nullptr, nullptr, 5), 1);
  ASSERT_EQ(send<JobRemovedCommand>(8, "localhost.2.0", nullptr, nullptr, 5), 1);
  EXPECT_EQ(apply(), 2);
  EXPECT_EQ(removed->state, Step::CANCELED);
  EXPECT_EQ(removed->previousState, Step::REMOVED);
  EXPECT_EQ(completed->state, Step::COMPLETED);
  EXPECT_TRUE(queues().inCompleted(completed));
}

TEST_F(StatusUpdatesTest, FastPathUpdatesAreAppliedBeforeTheOthers) {
  cmStep* s = running("localhost.1.0", Step::PENDING);
  // Queued first as a normal update: Started. Then, the step now marked fast path: Starting.
  ASSERT_EQ(send<JobStartedCommand>(9, "localhost.1.0", withTime()), 1);
  s->fastpath = 1;
  ASSERT_EQ(send<JobStartingInboundTransaction>(114, "localhost.1.0", nullptr), 1);
  ASSERT_EQ(daemon->pending_status_commands.size(), 1);
  ASSERT_EQ(daemon->fastpath_status_commands.size(), 1);
  EXPECT_EQ(daemon->fastpath_status_commands[0], 114);
  EXPECT_EQ(daemon->pendingStatusUpdates(), 2);
  EXPECT_EQ(apply(), 2);
  // Starting came first, so Started found it Starting.
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_EQ(s->previousState, Step::STARTING);
  EXPECT_EQ(daemon->pendingStatusUpdates(), 0);
  s->fastpath = 0;
}

TEST_F(StatusUpdatesTest, RejectionKeepsTheMachineOffUnlessNoneIsNamedOrTheApiSchedules) {
  struct Case {
    const char* what;
    const char* machine;
    int api;
    bool recorded;
  } cases[] = {
      {"the named machine", "localhost", 0, true},
      {"a name not among the step's machines: its one machine", "elsewhere.example.org", 0, true},
      {"an empty name", "", 0, false},
      {"the API scheduler", "localhost", 1, false},
  };
  int n = 0;
  for (Case& k : cases) {
    const std::string id = "localhost." + std::to_string(10 + n++) + ".0";
    cmStep* s = running(id.c_str());
    daemon->api_scheduler = k.api;
    ASSERT_EQ(send<JobRejectedCommand>(11, id.c_str(), withMachine(k.machine)), 1) << k.what;
    // Checked before the application: a Started after the rejection only logs.
    ASSERT_EQ(send<JobStartedCommand>(9, id.c_str(), withTime()), 1) << k.what;
    EXPECT_EQ(apply(), 1) << k.what << ": a running step's Started is refused at the door";
    EXPECT_EQ(s->state, Step::IDLE) << k.what;
    EXPECT_EQ(s->dispatch_part.view().rejecting_machine.length(), 0) << k.what;
    EXPECT_EQ(rejects().isRejected(s, local), k.recorded) << k.what;
    daemon->api_scheduler = 0;
  }
}

TEST_F(StatusUpdatesTest, StartedAfterARejectionAppliedFirstOnlyLogs) {
  cmStep* s = running("localhost.1.0", Step::PENDING);
  ASSERT_EQ(send<JobRejectedCommand>(11, "localhost.1.0", withMachine("localhost")), 1);
  ASSERT_EQ(send<JobStartedCommand>(9, "localhost.1.0", withTime()), 1);
  EXPECT_EQ(apply(), 2);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_TRUE(rejects().isRejected(s, local));
}

TEST_F(StatusUpdatesTest, OnlyTheStepsJobQueueDaemonIsHeard) {
  cmMachine* other = machine("other.example.org");
  cmStep* s = running("localhost.1.0");
  const int last_set = s->lastStateSet;
  struct Case {
    const char* what;
    ProvenIdentity who;
  } cases[] = {
      {"another machine", zqtest::provenSender(other)},
      {"a user's program on the daemon's machine", zqtest::provenSender(local, 4242)},
      {"an unproven sender", ProvenIdentity{}},
  };
  for (Case& k : cases) {
    // The answer does not tell the sender anything about the step.
    EXPECT_EQ(send<JobCompletedCommand>(10, "localhost.1.0", withCode(0), &k.who), 1) << k.what;
    EXPECT_EQ(send<JobRemovedCommand>(8, "localhost.1.0", withTime(), &k.who), 1) << k.what;
    EXPECT_EQ(send<JobPreemptedInboundTransaction>(98, "localhost.1.0", nullptr, &k.who), 1) << k.what;
    EXPECT_EQ(daemon->pendingStatusUpdates(), 0) << k.what;
  }
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_EQ(s->lastStateSet, last_set);
}

// After a restart the job queue daemon sends all its jobs while its steps go on changing: a
// report that overtakes its step in the list is applied once the list is in, not dropped (the
// step would stay as the list had it, running for good).
TEST_F(StatusUpdatesTest, AReportThatOvertakesTheDaemonsJobListWaitsForIt) {
  local->setFlag(cmMachine::SEND_ALL_ACTIVE);
  cmStep* filed = nullptr;
  std::thread list([&] {
    // The list is read after the report arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    filed = running("localhost.1.0");
    local->clearFlag(cmMachine::SEND_ALL_ACTIVE);
  });
  EXPECT_EQ(send<JobCompletedCommand>(10, "localhost.1.0", withCode(0)), 1);
  list.join();
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(filed->state, Step::COMPLETED);
}

TEST_F(StatusUpdatesTest, ReportsAboutAnotherRunAreDropped) {
  cmStep* s = running("localhost.1.0");
  // A report about an earlier run of the step: every timed report is dropped, Removed too.
  EXPECT_EQ(send<JobRemovedCommand>(8, "localhost.1.0", withTime(kDispatch - 60)), 1);
  EXPECT_EQ(send<JobCompletedCommand>(10, "localhost.1.0", withCode(0, kDispatch - 60)), 1);
  EXPECT_EQ(send<JobVacatedCommand>(12, "localhost.1.0", withTime(kDispatch - 60)), 1);
  EXPECT_EQ(daemon->pendingStatusUpdates(), 0);
  // A daemon of version 5 sends no time: accepted as it is.
  EXPECT_EQ(send<JobVacatedCommand>(12, "localhost.1.0", nullptr, nullptr, 5), 1);
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(s->state, Step::IDLE);
}

TEST_F(StatusUpdatesTest, ADispatchTimeBeyond32BitsIsComparedClamped) {
  cmStep* s = running("localhost.1.0");
  s->dispatchTime = int64_t(1) << 33;
  EXPECT_EQ(send<JobStartedCommand>(9, "localhost.1.0", withTime(int(int64_t(1) << 33))), 1);
  EXPECT_EQ(send<JobVacatedCommand>(12, "localhost.1.0", withTime(INT32_MAX)), 1);
  // The wrapped time (0) is not the step's; the clamped one is.
  EXPECT_EQ(daemon->pending_status_commands.size(), 1);
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(s->state, Step::IDLE);
}

TEST_F(StatusUpdatesTest, UnreadableReportsAreNotAnsweredAndUnknownStepsNotQueued) {
  running("localhost.1.0");
  struct Case {
    const char* what;
    int answer;
    std::function<int()> send;
  } cases[] = {
      {"no step id", -1,
       [this]() {
         return zqtest::answerOf(zqtest::runInbound<JobStartedCommand>(
             9, zqtest::records([](ZqStream&) {}), zqtest::provenSender(local), local));
       }},
      {"no dispatch time", -1,
       [this]() { return send<JobStartedCommand>(9, "localhost.1.0", nullptr); }},
      {"no rejecting machine", -1,
       [this]() { return send<JobRejectedCommand>(11, "localhost.1.0", withTime()); }},
      {"an unknown step", 1,
       [this]() { return send<JobCompletedCommand>(10, "localhost.9.0", withCode(0)); }},
  };
  for (Case& k : cases) {
    EXPECT_EQ(k.send(), k.answer) << k.what;
    EXPECT_EQ(daemon->pendingStatusUpdates(), 0) << k.what;
  }
}

TEST_F(StatusUpdatesTest, OnlyLocalReportsMarkTheJobQueueDaemonInContact) {
  running("localhost.1.0", Step::PENDING);
  struct Case {
    int number;
    bool local_report;
  } cases[] = {{179, false}, {175, false}, {114, true}, {9, true}};
  for (Case& k : cases) {
    local->clearFlag(cmMachine::CONNECTED);
    if (k.number == 179 || k.number == 114)
      send<JobStartingInboundTransaction>(k.number, "localhost.1.0", nullptr);
    else
      send<JobStartedCommand>(k.number, "localhost.1.0", withTime());
    EXPECT_EQ(local->hasFlag(cmMachine::CONNECTED), k.local_report) << k.number;
  }
}

TEST_F(StatusUpdatesTest, UnknownCommandIsLoggedAndReleased) {
  cmStep* s = running("localhost.1.0");
  const int refs = s->display_ref();
  s->get_ref("test");
  lock();
  daemon->processPendingStatusUpdate(s, 7);
  unlock();
  EXPECT_EQ(s->display_ref(), refs);
  EXPECT_EQ(s->state, Step::RUNNING);
}

TEST_F(StatusUpdatesTest, EndedRunsLeaveWallClockSupervisionAndCheckpointsSuspendIt) {
  daemon->scheduler = new HoldandDefer;
  WallClockHardQueue& hard = daemon->time_delay_queues.wallclock_hard_queue;
  WallClockSoftQueue& soft = daemon->time_delay_queues.wallclock_soft_queue;
  cmStep* s = running("localhost.1.0");
  s->stepVars().wallClock()->hard = 3600;
  s->stepVars().wallClock()->soft = 1800;
  // Ends far ahead: no limit comes due while the test runs.
  const int64_t now = Clock::current()->wall_s();
  s->hard_end_time = now + 36000;
  s->soft_end_time = now + 18000;
  s->expected_end_time = now + 36000;
  cmStep* unlimited = running("localhost.2.0");
  unlimited->stepVars().wallClock()->hard = -1;
  unlimited->stepVars().wallClock()->soft = -1;
  daemon->scheduler->manage_wallclockqueue(s);
  daemon->scheduler->manage_wallclockqueue(unlimited);
  EXPECT_EQ(hard.count(), 1);
  EXPECT_EQ(soft.count(), 1);

  // A checkpoint takes the step out; its end (100 s later) puts it back with later ends.
  auto ckpt = [&](int event, int64_t start, int64_t end) {
    auto bytes = zqtest::records([&](ZqStream& out) {
      auto* d = new CkptUpdateData;
      d->get_ref(nullptr);
      d->stepId = "localhost.1.0";
      d->event = event;
      d->startTime = start;
      d->endTime = end;
      Element* e = d;
      Element::route_element(out, e);
      d->rel_ref(nullptr);
    });
    zqtest::runInbound<CmCkptUpdateInboundTransaction>(93, bytes, zqtest::provenSender(local), local);
  };
  ckpt(CkptUpdateData::START, now, 0);
  EXPECT_EQ(hard.count(), 0);
  EXPECT_EQ(soft.count(), 0);
  ckpt(CkptUpdateData::END, now, now + 100);
  EXPECT_EQ(hard.count(), 1);
  EXPECT_EQ(soft.count(), 1);
  EXPECT_EQ(s->soft_end_time, now + 18100);
  EXPECT_EQ(s->expected_end_time, now + 36100);

  // The run ends: off both queues.
  ASSERT_EQ(send<JobCompletedCommand>(10, "localhost.1.0", withCode(0)), 1);
  apply();
  EXPECT_EQ(s->state, Step::COMPLETED);
  EXPECT_EQ(hard.count(), 0);
  EXPECT_EQ(soft.count(), 0);
}

TEST_F(StatusUpdatesTest, BackfillCollectionStartsWaitingStepsOnTheDaemonsReports) {
  daemon->scheduler = new Hard;
  cmModel::the().scheduler_type = Scheduler::BACKFILL;
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  // One step waits for a victim suspended for it, another for a step preempted for others.
  cmStep* preempted = running("localhost.1.0");
  cmStep* ended = running("localhost.2.0");
  cmStep* first = step(job("localhost.3", "alice"), "localhost.3.0", Step::IDLE, local);
  cmStep* second = step(job("localhost.4", "alice"), "localhost.4.0", Step::IDLE, local);
  local->setFlag(cmMachine::SCHEDD_UP);  // the start orders wait in the queue to the end
  // A start order goes only to a machine still on the server path.
  daemon->server_path.insert(local);
  local->setFlag(cmMachine::ON_SERVERPATH);
  zqtest::placeOn(first, local);
  zqtest::placeOn(second, local);
  lock();
  lock_write(c->lock, "test", "JobStartPreemptCollection");
  std::vector<cmStep*> victims{preempted}, none, others{ended};
  c->addStartingCMStep(first, victims, none);
  c->addStartingCMStep(second, none, others);
  lock_release(c->lock, "test", "JobStartPreemptCollection");
  unlock();
  EXPECT_EQ(preempted->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(c->startingCount(), 2);

  ASSERT_EQ(send<JobPreemptedInboundTransaction>(98, "localhost.1.0", nullptr), 1);
  ASSERT_EQ(send<JobVacatedCommand>(12, "localhost.2.0", withTime()), 1);
  lock();
  lock_write(c->lock, "test", "JobStartPreemptCollection");
  EXPECT_EQ(daemon->processPendingStatusUpdates(), 2);
  lock_release(c->lock, "test", "JobStartPreemptCollection");
  unlock();

  EXPECT_EQ(preempted->state, Step::PREEMPTED);
  EXPECT_EQ(preempted->preempt_released, 1);
  EXPECT_NE(preempted->preemptTime, 0);
  EXPECT_EQ(ended->state, Step::IDLE);
  EXPECT_EQ(first->state, Step::PENDING);
  EXPECT_EQ(second->state, Step::PENDING);
  EXPECT_EQ(first->in_start_collection, 0);
  EXPECT_EQ(second->in_start_collection, 0);
  EXPECT_EQ(c->startingCount(), 0);
  EXPECT_EQ(c->pendingCount(), 0);
  cmModel::the().scheduler_type = Scheduler::HOLD_AND_DEFER;
}

// Last: the frame's listener is stopped for good.
TEST_F(StatusUpdatesTest, StartedAndCompletedArriveOverASocket) {
  // An interval below 1: the report's end applies it at once, as the daemon does.
  daemon->max_cycle_delay = 0;
  cmStep* s = running("localhost.1.0", Step::PENDING);
  daemon->registerCommand(9, "JobStarted", CommandDriver<JobStartedCommand>::run, 0);
  daemon->registerCommand(10, "JobCompleted", CommandDriver<JobCompletedCommand>::run, 0);
  ASSERT_GE(daemon->startStreamConnectionThread(), 0);
  const int port = daemon->netprocessStreamPort();
  ASSERT_TRUE(zqtest::within(10, [&] { return zqtest::listening(port); }));

  auto report = [&](int number, const Rest& rest) {
    SocketConnection* c = zqtest::connectTcp(port);
    if (c == nullptr) return -2;
    ZqStream st(c);
    if (!zqtest::sendHeader(st, number, true)) return -3;
    string id = "localhost.1.0";
    if (!st.route(id)) return -4;
    rest(st);
    if (!st.endofrecord(1)) return -5;
    st.decode();
    int answer = -1;
    return st.route(answer) ? answer : -1;
  };
  // The listener applies the report after answering it: the step is read under its lock.
  auto read = [&](auto field) {
    Step::readLock(s, "test", __LINE__);
    const int v = field();
    Step::unlock(s, "test", __LINE__);
    return v;
  };
  auto state = [&] { return read([&] { return s->state; }); };
  EXPECT_EQ(report(9, withTime()), 1);
  EXPECT_TRUE(zqtest::within(10, [&] { return state() == Step::RUNNING; })) << Step::stateName(state());
  EXPECT_EQ(report(10, withCode(512)), 1);
  EXPECT_TRUE(zqtest::within(10, [&] { return state() == Step::COMPLETED; }))
      << Step::stateName(state());
  EXPECT_EQ(read([&] { return s->exitStatus; }), 512);
  daemon->ZqNetProcess::shutdown();
}

}  // namespace
