// Job intake from job queue daemons (7 JobNew, 171 RecurringJobArrived) through the
// transaction driver with a chosen proven sender: what is answered, what reaches the
// negotiator thread and how the thread files it (new jobs, jobs sent again, a recurring job
// replacing its ended occurrence), what is refused; then the resynchronisation after a reset
// against a fake job queue daemon on loopback, and the negotiator program taking a job on
// its stream port.
#include "cm/trans/JobIntake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cm/sched/Scheduler.h"
#include "lib/model/Reservation.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "tests/cm/FakeSchedd.h"
#include "tests/cm/QueuesFixture.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/Crontab.h"

namespace {

using zqtest::FakePeer;

using zqtest::ArrivingStep;
using zqtest::FakeSchedd;
using zqtest::wireJob;
using zqtest::writeSequence;


// Encodes the jobs as one sequence and uses them up: the reference the caller held on each is
// dropped once the bytes are written, so a job passed in must not be touched afterwards. Tests
// that send the same job twice build a new copy each time.
std::vector<char> sequence(std::vector<cmJob*> jobs) {
  auto bytes = zqtest::records([&](ZqStream& out) { writeSequence(out, jobs); });
  for (cmJob* j : jobs) j->rel_ref("test");
  return bytes;
}

// Every integer of a reply, in order.
std::vector<int> intsOf(const std::vector<char>& reply) {
  // An empty result stands for "no answer": it comes back when there are no bytes and when no
  // record can be opened. Otherwise integers are read until one can no longer be had, so a reply
  // of 5 then 1 gives {5, 1} and callers compare order and length as well as values.
  std::vector<int> out;
  if (reply.empty()) return out;
  ZqStream in(new MemoryConnection(reply.data(), static_cast<unsigned>(reply.size())));
  in.decode();
  if (!in.skiprecord()) return out;
  for (int v = 0; in.route(v);) out.push_back(v);
  return out;
}


// Drives the intake in two halves, as the daemon does. jobNew() and recurring() play the
// listener's side and return its answer; file() plays the negotiator thread's side. Between the
// two a test can see what merely waits, and afterwards filed() and jobCount() show what was
// entered.
class JobIntakeTest : public zqtest::QueuesFixture {
 protected:
  // Both fake daemons are started before the configuration is written because their ports go into
  // it. The admin file comes before it too, since its path is a setting. Only schedd belongs to
  // this class; the rest is left to the base's tear-down.
  static void SetUpTestSuite() {
    cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    schedd = new FakeSchedd;
    std::string admin = cluster->writeFile(
        "Zorq_admin",
        "default: type = class\n\tmaxjobs = 100\n"
        "express: type = class\n\tfastpath = true\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n");
    std::string conf = cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nSTARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd->port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    // The source keeps a bare pointer into conf, so conf has to live until the load is done.
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_jobintake", &src);
  }
  static void TearDownTestSuite() {
    delete schedd;
    schedd = nullptr;
    QueuesFixture::TearDownTestSuite();
  }
  // The fake job queue daemon serves the whole suite, so the job list an earlier test gave it is
  // cleared here. Both machines are put back to connected and available, which tests of refusal
  // and contact then undo for themselves.
  void SetUp() override {
    QueuesFixture::SetUp();
    ASSERT_TRUE(schedd->ready());
    schedd->hold(nullptr);
    // This is the scheduler a test gets unless it says otherwise. A test that needs another
    // deletes this one first and puts its own in the same place.
    daemon->scheduler = new HoldandDefer;
    for (cmMachine* m : {local, machine("exec1")}) {
      m->clearFlag(~0);
      m->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
      m->schedd_state = ZqMachine::SCHEDD_AVAIL;
      m->setLastKnownVersion(133);
    }
  }
  void TearDown() override {
    // Whatever the intake filed leaves as terminated steps do; then the links between the
    // jobs and their steps are cut.
    adopt();
    // The steps are collected with a reference each and ended only after the scan. Ending them
    // takes them out of the path being scanned and may drop its reference, so both the walk and
    // the pointers depend on this.
    std::vector<cmStep*> filed;
    cmModel::the().global_steppath.scan(
        [](cmStep* s, void* out, void*) {
          s->get_ref("test");
          static_cast<std::vector<cmStep*>*>(out)->push_back(s);
        },
        &filed, nullptr);
    cmtest::terminateSteps(daemon, filed);
    for (cmStep* s : filed) s->rel_ref("test");
    for (cmJob* j : arrived_) {
      // Steps are gathered first and removed in a second loop, because the link is a cursor into
      // the list that removeStep() changes.
      std::vector<Step*> steps;
      UiLink<Step>* link = nullptr;
      for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) steps.push_back(s);
      for (Step* s : steps) j->removeStep(s);
      j->rel_ref("test");
    }
    arrived_.clear();
    for (Reservation* r : reservations_) {
      // The path is keyed by the reservation's id, so the entry is taken out while the id can
      // still be read; the fixture's own reference goes last.
      daemon->global_reservation_path.dequeue(&r->id);
      r->rel_ref("test");
    }
    QueuesFixture::TearDown();
  }

  // Keeps a reference on every job the job path holds now, for the clean-up.
  void adopt() {
    // May be called any number of times: a job already in arrived_ is skipped, so each has exactly
    // one reference from here and TearDown() releases it exactly once. The lookup is linear in the
    // jobs kept, which is fine for the handful a test files.
    std::vector<cmJob*> now;
    cmModel::the().jobpath.scan(
        [](cmJob* j, void* out, void*) { static_cast<std::vector<cmJob*>*>(out)->push_back(j); },
        &now, nullptr);
    for (cmJob* j : now) {
      bool known = false;
      for (cmJob* k : arrived_) known = known || k == j;
      if (!known) {
        j->get_ref("test");
        arrived_.push_back(j);
      }
    }
  }

  // T and number have to belong together, 7 with JobNewCommand and 171 with
  // RecurringJobArrivedCommand. The proven identity and the peer machine are separate arguments so
  // that a test can make them disagree.
  template <class T>
  std::vector<int> send(int number, const std::vector<char>& request,
                        const ProvenIdentity& who, Machine* peer) {
    return intsOf(zqtest::runInbound<T>(number, request, who, peer));
  }
  std::vector<int> jobNew(std::vector<cmJob*> jobs) {
    return send<JobNewCommand>(7, sequence(std::move(jobs)), zqtest::provenSender(local), local);
  }
  std::vector<int> recurring(std::vector<cmJob*> jobs) {
    return send<RecurringJobArrivedCommand>(171, sequence(std::move(jobs)),
                                            zqtest::provenSender(local), local);
  }
  int waiting() {
    // The list is shared with the listener's side, so even its size is read under its lock.
    lock_read(daemon->new_jobs_lock, "test", "new_jobs_list");
    const int n = daemon->new_jobs_list.size();
    lock_release(daemon->new_jobs_lock, "test", "new_jobs_list");
    return n;
  }
  // The negotiator thread's part: the waiting jobs filed.
  void file() {
    // Jobs are adopted straight after filing, while the path still holds them. A job that leaves
    // the path later in the test therefore stays valid until the clean-up.
    daemon->processPendingWork();
    adopt();
  }
  // Returns a borrowed pointer, or null if no such step is filed. The reference that find() took
  // is given back at once, so a test that expects the step to leave the path must take its own
  // reference before that happens.
  static cmStep* filed(const char* id) {
    string key = id;
    cmStep* s = cmModel::the().global_steppath.find(&key);
    if (s) s->rel_ref("test");  // the path keeps it
    return s;
  }
  static int64_t jobCount() { return cmModel::the().jobpath.count(); }

  // A recurring reservation whose current occurrence has the number given.
  void recurringReservation(const char* id, int current) {
    // With id localhost.7.r and current 4, the first occurrence is named localhost.7.r.4 and
    // numbered 4. The id is set before the enqueue because it is the key. The assertions return
    // only from this helper, so a failure here does not stop the calling test.
    auto* r = new cmReservation;
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";  // whose jobs arrive bound to it
    ASSERT_EQ(r->setRecurrence("0 9 * * *", 1000), ZQ_CRONTAB_OK);
    auto* occurrence = new Reservation;
    occurrence->id = (std::string(id) + "." + std::to_string(current)).c_str();
    occurrence->occurrenceId = current;
    occurrence->isOccurrence = 1;
    r->setFirstOccurrence(occurrence);
    ASSERT_EQ(daemon->global_reservation_path.enqueue(r, &r->id), 1);
    reservations_.push_back(r);
  }

  static inline FakeSchedd* schedd = nullptr;
  // One reference is held on each job here and on each reservation below; TearDown() gives them
  // back.
  std::vector<cmJob*> arrived_;
  std::vector<Reservation*> reservations_;
};

TEST_F(JobIntakeTest, ANewJobWaitsForTheNegotiatorThreadThenItsStepsEnterIdle) {
  // With an interval the tap only wakes the negotiator thread, which files the jobs.
  daemon->max_cycle_delay = 60;
  EXPECT_EQ(jobNew({wireJob("localhost.1", "localhost",
                            {{"localhost.1.1", Step::IDLE}, {"localhost.1.0", Step::IDLE}})}),
            std::vector<int>{1});
  // The answer 1 has already gone out, yet the job is only on the waiting list and not in the job
  // path: acknowledging and filing are separate steps.
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(jobCount(), 0);
  file();
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(jobCount(), 1);
  for (const char* id : {"localhost.1.0", "localhost.1.1"}) {
    SCOPED_TRACE(id);
    cmStep* s = filed(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(s->schedd_machine, local);
    EXPECT_TRUE(queues().inScheddSteps(s));
    EXPECT_TRUE(s->step_flags & cmStep::COUNTED_QUEUED);
    ASSERT_NE(s->cm_job, nullptr);
    EXPECT_STREQ(s->cm_job->name.data(), "localhost.1");
  }
  EXPECT_EQ(filed("localhost.1.0")->cm_job->steps_present, 2);
}

TEST_F(JobIntakeTest, UnderTheApiSchedulerTheListenerFilesTheJobsAtOnce) {
  delete daemon->scheduler;
  daemon->scheduler = new API_scheduler;
  daemon->max_cycle_delay = 60;
  EXPECT_EQ(jobNew({wireJob("localhost.15", "localhost", {{"localhost.15.0", Step::IDLE}})}),
            std::vector<int>{1});
  // file() is not called in this test, so an empty waiting list together with a filed step shows
  // that the listener's side did the filing itself.
  EXPECT_EQ(waiting(), 0);
  adopt();
  ASSERT_NE(filed("localhost.15.0"), nullptr);
  EXPECT_EQ(filed("localhost.15.0")->state, Step::IDLE);
}

TEST_F(JobIntakeTest, AJobSentAgainIsReconciledWithTheKnownOneAndNotEnteredTwice) {
  jobNew({wireJob("localhost.2", "localhost", {{"localhost.2.0", Step::IDLE}})});
  file();
  cmStep* ours = filed("localhost.2.0");
  ASSERT_NE(ours, nullptr);
  // The mark is set by hand so that the second report has something to clear.
  ours->step_flags |= cmStep::VERIFY_REQUESTED;

  // The daemon's report confirms the known step: it keeps its place and loses its mark.
  EXPECT_EQ(jobNew({wireJob("localhost.2", "localhost", {{"localhost.2.0", Step::IDLE}})}),
            std::vector<int>{1});
  file();
  EXPECT_EQ(jobCount(), 1);
  EXPECT_EQ(cmModel::the().global_steppath.count(), 1);
  // Compares addresses, not just names: the step filed first is kept and the arriving copy is not
  // put in its place.
  EXPECT_EQ(filed("localhost.2.0"), ours);
  EXPECT_EQ(ours->state, Step::IDLE);
  EXPECT_EQ(ours->step_flags & cmStep::VERIFY_REQUESTED, 0);
  EXPECT_EQ(ours->cm_job->steps_present, 1);
}

TEST_F(JobIntakeTest, AStepHeldBackWhileItsDaemonWasDownIsQueuedAgainWhenReported) {
  jobNew({wireJob("localhost.14", "localhost", {{"localhost.14.0", Step::IDLE}})});
  file();
  cmStep* ours = filed("localhost.14.0");
  ASSERT_NE(ours, nullptr);
  // The daemon-wide lock is taken before the machine's own lock, and the machine's is released
  // first.
  lock();
  local->writeLock("test");
  local->schedd_down();
  local->unlock("test");
  unlock();
  ASSERT_EQ(ours->state, Step::NOT_QUEUED);
  // Without this flag the intake would refuse the report outright, as it does for any daemon
  // marked down, and the step would never be reached.
  local->setFlag(cmMachine::SCHEDD_UP);
  // Readmitting asks for a cycle while the job is filed: the filing must not run into itself.
  EXPECT_EQ(jobNew({wireJob("localhost.14", "localhost", {{"localhost.14.0", Step::IDLE}})}),
            std::vector<int>{1});
  file();
  EXPECT_EQ(ours->state, Step::IDLE);
  EXPECT_EQ(ours->flags & Step::SCHEDD_DOWN, 0);
  EXPECT_EQ(filed("localhost.14.0"), ours);
}

TEST_F(JobIntakeTest, ARecurringJobIsBoundToTheNextOccurrenceAndReplacesTheEndedOne) {
  // Reservations run under the backfill scheduler only: under another a step's reservation
  // names are dropped.
  delete daemon->scheduler;
  daemon->scheduler = new Hard;
  // The reservation stands at occurrence 4 and the arriving job names localhost.7.r.4, so the step
  // is bound to localhost.7.r.5 and the answer is 5, then 1. Nothing in this test moves the
  // reservation on, so all three arrivals get the same answer.
  recurringReservation("localhost.7.r", 4);
  auto arrival = [] {
    return wireJob("localhost.3", "localhost", {{"localhost.3.0", Step::IDLE}}, 1,
                   "localhost.7.r.4");
  };
  // The answer names the occurrence before the acknowledgement.
  EXPECT_EQ(recurring({arrival()}), (std::vector<int>{5, 1}));
  file();
  cmStep* first = filed("localhost.3.0");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->reservationId.data(), "localhost.7.r.5");

  // While the known occurrence is still active the new copy is only reconciled.
  EXPECT_EQ(recurring({arrival()}), (std::vector<int>{5, 1}));
  file();
  EXPECT_EQ(filed("localhost.3.0"), first);

  // Once it completed (its job inactive), the new copy replaces it.
  lock();
  Step::writeLock(first, "test", __LINE__);
  // The step leaves its queue before its state changes and is entered again afterwards, since the
  // state decides which queue it belongs in. Changing it in place would leave it filed under the
  // old state.
  daemon->dequeue_step(first);
  first->state = Step::COMPLETED;
  daemon->enqueue_step(first);
  Step::unlock(first, "test", __LINE__);
  unlock();
  // This is the condition for a replacement. If the job still counted as active, the third copy
  // would only be reconciled like the second and the checks below would test nothing new.
  ASSERT_TRUE(cmModel::the().isInactive(first->cm_job));
  // Replacing the job ends this step and takes it out of the path, and its state and address are
  // still read after that.
  first->get_ref("test");
  EXPECT_EQ(recurring({arrival()}), (std::vector<int>{5, 1}));
  file();
  EXPECT_EQ(first->state, Step::TERMINATED);
  cmStep* next = filed("localhost.3.0");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, first);
  EXPECT_EQ(next->state, Step::IDLE);
  EXPECT_EQ(jobCount(), 1);
  first->rel_ref("test");
}

// Under the backfill scheduler a step of a fast-path class is marked as it arrives and the
// negotiator thread learns that one came; it is then filed on the fast-path queue.
TEST_F(JobIntakeTest, StepsOfAFastPathClassArriveMarkedUnderTheBackfillScheduler) {
  const unsigned staging = StepVars::DSTG_IN;
  // One job is sent per case. The entries of marked match those of steps by position, and
  // flagsOfLast is added to the last step only, which is how one staging step can keep a whole job
  // off the fast path.
  struct Case {
    const char* name;
    bool backfill;
    std::vector<ArrivingStep> steps;
    unsigned flagsOfLast;  // step-variables flags of the job's last step
    std::vector<bool> marked;
  } cases[] = {
      {"a fast-path step and an ordinary one", true, {{"0", Step::IDLE, "express"}, {"1", Step::IDLE, "small"}}, 0,
       {true, false}},
      {"a job with a data-staging step stays off the fast path", true,
       {{"0", Step::IDLE, "express"}, {"1", Step::IDLE, "small"}}, staging, {false, false}},
      {"a scale-across step stays off it", true, {{"0", Step::IDLE, "express"}}, StepVars::SCALE_ACROSS, {false}},
      {"not under the hold-and-defer scheduler", false, {{"0", Step::IDLE, "express"}}, 0, {false}},
  };
  // Jobs of earlier cases stay filed, so each case needs a name of its own: localhost.20 to
  // localhost.23. A step id "0" in the table becomes localhost.20.0 in the first case.
  int k = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete daemon->scheduler;
    // The cast gives both arms of the conditional a common type; two unrelated derived pointers
    // would not compile.
    daemon->scheduler = c.backfill ? static_cast<Scheduler*>(new Hard) : new HoldandDefer;
    // Cleared for each case, or the mark left by the first one would make the later cases appear
    // to have brought a fast-path step.
    daemon->fastpath_arrived.store(0);
    const std::string job = "localhost." + std::to_string(k++);
    std::vector<ArrivingStep> steps = c.steps;
    for (ArrivingStep& a : steps) a.id = job + "." + a.id;
    cmJob* j = wireJob(job, "localhost", steps);
    UiLink<Step>* link = nullptr;
    Step* last = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
      // A limit, which the backfill scheduler needs to keep a step.
      st->stepVars().wallClock()->hard = st->stepVars().wallClock()->soft = 600;
      last = st;
    }
    last->stepVars().flags |= c.flagsOfLast;
    EXPECT_EQ(jobNew({j}), std::vector<int>{1});
    const bool any = std::find(c.marked.begin(), c.marked.end(), true) != c.marked.end();
    // Read before file(), so a mark seen here was left by the arrival itself. For {true, false} it
    // must be set; for {false, false} it must still be 0.
    EXPECT_EQ(daemon->fastpath_arrived.load() != 0, any);
    file();
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].id);
      cmStep* s = filed(steps[i].id.c_str());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->fastpath != 0, c.marked[i]);
      EXPECT_EQ(s->state, Step::IDLE);
      EXPECT_EQ(queues().inFastpath(s), c.marked[i]);
    }
  }
}

TEST_F(JobIntakeTest, ARecurringJobOfAnUnknownReservationIsBoundToNone) {
  // The -1 stands where the occurrence number would be, and the acknowledgement still follows: an
  // unknown reservation does not cost the job its place, only its binding.
  EXPECT_EQ(recurring({wireJob("localhost.4", "localhost", {{"localhost.4.0", Step::IDLE}}, 1,
                               "localhost.9.r.2")}),
            (std::vector<int>{-1, 1}));
  file();
  ASSERT_NE(filed("localhost.4.0"), nullptr);
  EXPECT_STREQ(filed("localhost.4.0")->reservationId.data(), "");
}

TEST_F(JobIntakeTest, AnEmptySequenceIsAcknowledged) {
  EXPECT_EQ(jobNew({}), std::vector<int>{1});
  // With no job to bind, the occurrence is answered as -1, the same as for an unknown reservation.
  EXPECT_EQ(recurring({}), (std::vector<int>{-1, 1}));
  EXPECT_EQ(waiting(), 0);
}

TEST_F(JobIntakeTest, ADaemonMarkedDownIsRefusedAndNothingIsFiled) {
  // Only the flag is cleared; the machine's schedd_state stays available from SetUp(). The flag
  // alone is enough for the refusal.
  local->clearFlag(cmMachine::SCHEDD_UP);
  EXPECT_EQ(jobNew({wireJob("localhost.5", "localhost", {{"localhost.5.0", Step::IDLE}})}),
            std::vector<int>{InboundScheddTransAction::JOB_INTAKE_REFUSED});
  EXPECT_EQ(recurring({wireJob("localhost.6", "localhost", {{"localhost.6.0", Step::IDLE}}, 1)}),
            std::vector<int>{InboundScheddTransAction::JOB_INTAKE_REFUSED});
  EXPECT_EQ(waiting(), 0);
  file();
  EXPECT_EQ(jobCount(), 0);
}

TEST_F(JobIntakeTest, JobsAreFiledOnlyUnderTheProvenSendersOwnDaemon) {
  cmMachine* exec1 = machine("exec1");
  // The job names localhost as its daemon in all cases; only the sender and the peer vary. It is a
  // function because sequence() uses its jobs up.
  auto fromLocal = [] {
    return sequence({wireJob("localhost.8", "localhost", {{"localhost.8.0", Step::IDLE}})});
  };
  ProvenIdentity unproven;
  struct Case {
    const char* what;
    ProvenIdentity who;
    Machine* peer;
    // {1} means the sequence was acknowledged although its job was discarded; {} means nothing was
    // answered at all.
    std::vector<int> reply;
  } cases[] = {
      // Another daemon's job in a sequence of its own: refused, the rest acknowledged.
      {"a job of another daemon", zqtest::provenSender(exec1), exec1, {1}},
      {"a sender that is not the peer", zqtest::provenSender(exec1), local, {}},
      {"an unproven sender", unproven, local, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send<JobNewCommand>(7, fromLocal(), c.who, c.peer), c.reply);
    EXPECT_EQ(waiting(), 0);
  }
  file();
  EXPECT_EQ(jobCount(), 0);
}

TEST_F(JobIntakeTest, ASequenceThatCannotBeReadIsDroppedWithoutAnAnswer) {
  struct Case {
    const char* what;
    std::vector<char> request;
  } cases[] = {
      {"a job of an unknown host",
       sequence({wireJob("localhost.9", "localhost", {{"localhost.9.0", Step::IDLE}}),
                 wireJob("nowhere.1", "nowhere.example.org", {{"nowhere.1.0", Step::IDLE}})})},
      {"an element that is not a job", zqtest::records([](ZqStream& out) {
         Element* e = Element::allocate_string("not a job");
         Element::route_element(out, e);
         Element::free_elem(e);
       })},
      {"no end of the sequence", zqtest::records([](ZqStream& out) {
         // Written with route_element() directly instead of writeSequence(), so the record holds
         // one good job and then simply stops.
         cmJob* j = wireJob("localhost.10", "localhost", {{"localhost.10.0", Step::IDLE}});
         Element* e = j;
         Element::route_element(out, e);
         j->rel_ref("test");
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send<JobNewCommand>(7, c.request, zqtest::provenSender(local), local),
              std::vector<int>{});
    // In the first case the job of localhost comes first and is readable, yet it does not wait
    // either: a sequence that fails part way is dropped whole.
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(Machine::find_machine("nowhere.example.org"), nullptr) << "no machine made up";
  }
}

// A sequence of as many jobs as one may bring is filed whole; one job more and the whole
// sequence is refused: none of it waits for the negotiator thread and nothing is answered.
TEST_F(JobIntakeTest, ASequenceOfTheMostJobsIsFiledAndOneMoreIsRefusedWhole) {
  // Has to equal the limit the intake keeps, since the test sends exactly this many and one more.
  constexpr int kMostJobs = 100000;
  daemon->max_cycle_delay = 60;  // the tap only wakes the negotiator thread
  // The refused size goes first, 100001 and then 100000, so anything it left behind would show in
  // the second count.
  for (int count : {kMostJobs + 1, kMostJobs}) {
    SCOPED_TRACE(count);
    std::vector<cmJob*> jobs;
    jobs.reserve(static_cast<size_t>(count));
    // The jobs have no steps, as only their number matters here, but each has its own name, from
    // localhost.1 upwards.
    for (int i = 0; i < count; ++i) jobs.push_back(wireJob("localhost." + std::to_string(i + 1), "localhost", {}));
    const std::vector<int> reply = jobNew(std::move(jobs));
    if (count > kMostJobs) {
      EXPECT_EQ(reply, std::vector<int>{});
      EXPECT_EQ(waiting(), 0);
    } else {
      EXPECT_EQ(reply, std::vector<int>{1});
      EXPECT_EQ(waiting(), kMostJobs);
    }
    // Empties the list for the next round. These jobs are never filed, so the clean-up finds none
    // of them in the job path.
    daemon->dropPendingWork();
  }
}

TEST_F(JobIntakeTest, AJobWhoseStepIdIsInUseIsRefused) {
  jobNew({wireJob("localhost.11", "localhost", {{"localhost.11.0", Step::IDLE}})});
  file();
  // Two kinds of clash are sent together: localhost.12 brings a step id that localhost.11 already
  // holds, and localhost.13 brings the same id twice itself. Each job is refused whole, so
  // localhost.12.0 is not filed although its own id was free.
  jobNew({wireJob("localhost.12", "localhost",
                  {{"localhost.12.0", Step::IDLE}, {"localhost.11.0", Step::IDLE}}),
          wireJob("localhost.13", "localhost",
                  {{"localhost.13.0", Step::IDLE}, {"localhost.13.0", Step::IDLE}})});
  file();
  EXPECT_EQ(jobCount(), 1);
  EXPECT_EQ(filed("localhost.12.0"), nullptr);
  EXPECT_EQ(filed("localhost.13.0"), nullptr);
  ASSERT_NE(filed("localhost.11.0"), nullptr);
  EXPECT_STREQ(filed("localhost.11.0")->cm_job->name.data(), "localhost.11");
}

TEST_F(JobIntakeTest, EveryStateANewStepArrivesInIsPlacedOrRefusedAndNoneEndsTheNegotiator) {
  // reported and flags are what the step arrives with, placed is its state after filing, and
  // refused tells whether a refuse reason must have been recorded.
  struct Case {
    const char* what;
    int reported, flags;
    int placed;
    bool refused;
  } cases[] = {
      {"held by its user", Step::HOLD, Step::USER_HOLD, Step::HOLD, false},
      {"held without a kind: kept held", Step::HOLD, 0, Step::HOLD, false},
      {"deferred to a date that passed", Step::DEFERRED, 0, Step::IDLE, false},
      {"held back by a limit", Step::NOT_QUEUED, 0, Step::IDLE, false},
      {"rejected", Step::REJECTED, 0, Step::NOT_RUN, true},
      {"vacated", Step::VACATED, 0, Step::NOT_RUN, true},
      {"a submission error", Step::SUBMISSION_ERROR, 0, Step::NOT_RUN, true},
      {"a number past the table", 23, 0, Step::NOT_RUN, true},
      {"a negative number", -1, 0, Step::NOT_RUN, true},
  };
  std::vector<cmJob*> jobs;
  int n = 40;
  for (const Case& c : cases) {
    const std::string id = "localhost." + std::to_string(n++);
    cmJob* j = wireJob(id, "localhost", {{id + ".0", c.reported}});
    UiLink<Step>* link = nullptr;
    // Each job has a single step, so the first one is the one to mark.
    j->getFirstJobStep(link)->flags |= c.flags;
    jobs.push_back(j);
  }
  // All nine jobs travel in one sequence, so a refused step must not stop the ones after it. The
  // vector still holds the pointers after this call, but the references behind them are gone.
  EXPECT_EQ(jobNew(jobs), std::vector<int>{1});
  file();
  // The numbering starts over so that names match cases again: localhost.40.0 for the first and
  // localhost.48.0 for the last.
  n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* s = filed(("localhost." + std::to_string(n++) + ".0").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, c.placed);
    EXPECT_EQ(s->refuseReason().length() > 0, c.refused);
    if (c.placed == Step::HOLD) {
      // Matters for the step that arrives held with no kind: filing must give it one of the two
      // hold flags.
      EXPECT_NE(s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), 0);
    }
  }
  // The daemon learns that its refused steps will not run here.
  EXPECT_TRUE(schedd->waitReceived(65, 10));
}

TEST_F(JobIntakeTest, AKnownStepFollowsItsDaemonOnlyIntoAStateItsQueuesCanHold) {
  const int unfollowed[] = {Step::HOLD,     Step::DEFERRED,         Step::NOT_QUEUED, Step::REJECTED,
                            Step::VACATED,  Step::SUBMISSION_ERROR, 23,               -5};
  int n = 60;
  for (int reported : unfollowed) {
    SCOPED_TRACE(reported);
    const std::string id = "localhost." + std::to_string(n++);
    cmStep* ours = step(job(id.c_str(), "alice"), (id + ".0").c_str(), Step::PENDING, local);
    // The helper was given PENDING, but a step with a machine stands at STARTING once it is
    // queued; this is the state the reports below must not disturb.
    ASSERT_EQ(ours->state, Step::STARTING);
    EXPECT_EQ(jobNew({wireJob(id, "localhost", {{id + ".0", reported}})}), std::vector<int>{1});
    file();
    EXPECT_EQ(ours->state, Step::STARTING);
    EXPECT_EQ(ours->first_machine, local);
  }
  // A state the queues hold is followed.
  const std::string id = "localhost." + std::to_string(n);
  // The loop used localhost.60 to localhost.67 for its eight states, so this job is localhost.68.
  cmStep* ours = step(job(id.c_str(), "alice"), (id + ".0").c_str(), Step::PENDING, local);
  jobNew({wireJob(id, "localhost", {{id + ".0", Step::RUNNING}})});
  file();
  EXPECT_EQ(ours->state, Step::RUNNING);
}

TEST_F(JobIntakeTest, AnotherDaemonsCopyOfAKnownJobChangesNoneOfItsSteps) {
  cmMachine* exec1 = machine("exec1");
  cmStep* ours = step(job("localhost.70", "alice"), "localhost.70.0", Step::PENDING, local);
  ASSERT_EQ(ours->state, Step::STARTING);
  ours->step_flags |= cmStep::VERIFY_REQUESTED;
  // exec1's daemon names the job as its own and reports the step completed.
  EXPECT_EQ(send<JobNewCommand>(
                7, sequence({wireJob("localhost.70", "exec1", {{"localhost.70.0", Step::COMPLETED}})}),
                zqtest::provenSender(exec1), exec1),
            std::vector<int>{1});
  // The foreign copy was acknowledged like any other, so the refusal to follow it can only be seen
  // on the step after filing.
  file();
  EXPECT_EQ(ours->state, Step::STARTING);
  EXPECT_NE(ours->step_flags & cmStep::VERIFY_REQUESTED, 0) << "only its own daemon confirms it";
  EXPECT_EQ(ours->schedd_machine, local);
  // Its own daemon's report is followed.
  jobNew({wireJob("localhost.70", "localhost", {{"localhost.70.0", Step::COMPLETED}})});
  file();
  EXPECT_EQ(ours->state, Step::COMPLETED);
}

TEST_F(JobIntakeTest, OnlyTheMachinesOwnDaemonMarksItInContact) {
  cmMachine* exec1 = machine("exec1");
  ProvenIdentity unproven;
  struct Case {
    const char* what;
    ProvenIdentity who;
    bool contact;
  } cases[] = {
      {"an unproven sender", unproven, false},
      {"a user's program on the machine", zqtest::provenSender(local, 4242), false},
      {"another machine's daemon", zqtest::provenSender(exec1), false},
      {"the machine's own daemon", zqtest::provenSender(local), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Flags and state are wiped for each case, so a CONNECTED flag found afterwards can only come
    // from this message. The sequence is empty, which shows that contact does not depend on
    // bringing a job.
    local->clearFlag(~0);
    local->schedd_state = ZqMachine::SCHEDD_DOWN;
    send<JobNewCommand>(7, sequence({}), c.who, local);
    EXPECT_EQ(local->hasFlag(cmMachine::CONNECTED) != 0, c.contact);
  }
}

TEST_F(JobIntakeTest, AfterAResetLostStepsEndTerminatedAndKnownJobsAreNotDoubled) {
  jobNew({wireJob("localhost.20", "localhost", {{"localhost.20.0", Step::IDLE}}),
          wireJob("localhost.21", "localhost", {{"localhost.21.0", Step::IDLE}})});
  file();
  cmStep* kept = filed("localhost.20.0");
  cmStep* lost = filed("localhost.21.0");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(lost, nullptr);
  // The step is expected to end and leave the path, and its state is read after that.
  lost->get_ref("test");
  // The daemon still holds job 20 and has a job the negotiator never heard of; a job that
  // names another daemon is not filed under that one.
  schedd->hold([] {
    return std::vector<cmJob*>{
        wireJob("localhost.20", "localhost", {{"localhost.20.0", Step::IDLE}}),
        wireJob("exec1.5", "exec1", {{"exec1.5.0", Step::IDLE}}),
        wireJob("localhost.22", "localhost", {{"localhost.22.0", Step::IDLE}})};
  });
  lock();
  local->writeLock("test");
  local->schedd_reset(22);
  unlock();
  local->unlock("test");
  // The exchange runs on other threads once the locks are released. The test therefore waits in
  // turn for the request to arrive, for the flag to clear and for the new job to be filed before
  // it reads any step.
  ASSERT_TRUE(schedd->waitReceived(25, 10));
  ASSERT_TRUE(zqtest::within(10, [&] { return !local->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
  ASSERT_TRUE(zqtest::within(10, [&] { return filed("localhost.22.0") != nullptr; }));
  adopt();

  EXPECT_EQ(lost->state, Step::TERMINATED);
  EXPECT_EQ(filed("localhost.20.0"), kept);
  EXPECT_EQ(kept->state, Step::IDLE);
  EXPECT_EQ(kept->step_flags & cmStep::VERIFY_REQUESTED, 0);
  EXPECT_EQ(filed("localhost.22.0")->state, Step::IDLE);
  EXPECT_EQ(filed("exec1.5.0"), nullptr);
  EXPECT_EQ(jobCount(), 2);  // 20 and 22; 21 left with its last step
  lost->rel_ref("test");
}

TEST_F(JobIntakeTest, ARelayedResetReadsTheJobMapsAfterEachJob) {
  schedd->hold([] {
    return std::vector<cmJob*>{
        wireJob("localhost.30", "localhost", {{"localhost.30.0", Step::IDLE}}),
        wireJob("localhost.31", "localhost", {{"localhost.31.0", Step::IDLE}})};
  });
  lock();
  local->writeLock("test");
  // A reset by 180 is answered with request 181, where one by 22 leads to request 25.
  local->schedd_reset(180);
  unlock();
  local->unlock("test");
  ASSERT_TRUE(schedd->waitReceived(181, 10));
  // Waits for the second job on purpose: it can only be filed if the reader got past everything
  // that follows the first one.
  ASSERT_TRUE(zqtest::within(10, [&] { return filed("localhost.31.0") != nullptr; }));
  ASSERT_TRUE(zqtest::within(10, [&] { return !local->hasFlag(cmMachine::SEND_ALL_ACTIVE); }));
  adopt();
  EXPECT_NE(filed("localhost.30.0"), nullptr);
  EXPECT_EQ(jobCount(), 2);
}

TEST_F(JobIntakeTest, ARefetchNamesItsClustersOnlyToAnAvailableDaemon) {
  ZqMCluster east("east");
  cmMachine* exec1 = machine("exec1");
  exec1->schedd_state = ZqMachine::SCHEDD_DOWN;
  EXPECT_EQ(cm::sendRefetchTx(exec1, &east), 1);  // skipped, the walk goes on
  EXPECT_EQ(cm::sendRefetchTx(local, &east), 1);
  // Without names only the flag 0 is sent.
  local->queueSchedd(new RefetchJobsOutboundTx);
  // Both requests are sent in the background, so the list is compared only once two have come in.
  // The comparison also fixes their order, the named one first.
  ASSERT_TRUE(zqtest::within(10, [&] { return schedd->refetches().size() >= 2; }));
  EXPECT_EQ(schedd->refetches(),
            (std::vector<std::vector<std::string>>{{"east"}, {}}));
}

// The negotiator program: a job queue daemon that is not up yet is refused; after its reset
// (whose full job list is empty) its job is taken, and sent again it is not entered twice.
TEST(JobIntakeProgram, TakesAJobOnItsStreamPortFromAJobQueueDaemonThatIsUp) {
  using namespace zqtest;
  // Objects are destroyed in reverse order, so the negotiator process goes before the fake daemon
  // it talks to and before the directory with its files.
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  FakeSchedd schedd;
  ASSERT_TRUE(schedd.ready());
  const int port = freePort();
  const std::string admin = cluster.writeFile(
      "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n"
               "localhost: type = machine\n");
  const std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) +
      "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nNEGOTIATOR_INTERVAL = 0\n");
  DaemonProcess negotiator("cm/Zorq_negotiator", conf, {"-f", "-c", cluster.comm()},
                           cluster.dir() + "/negotiator.out");
  ASSERT_TRUE(negotiator.start());
  // A started process need not be listening yet; connecting earlier would fail.
  ASSERT_TRUE(within(20, [&] { return listening(port); }));

  // Sends one transaction on a new connection and uses the jobs up. The result {-2} means that the
  // connection or the header failed, which keeps it apart from an empty result, where the request
  // went out but no integer came back.
  auto send = [&](int number, std::vector<cmJob*> jobs) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return std::vector<int>{-2};
    ZqStream s(c);
    std::vector<int> got;
    if (!sendHeader(s, number, true)) return std::vector<int>{-2};
    s.encode();
    writeSequence(s, jobs);
    for (cmJob* j : jobs) j->rel_ref("test");
    if (!s.endofrecord(1)) return got;
    s.decode();
    for (int v = 0; s.route(v);) got.push_back(v);
    return got;
  };
  auto job = [] { return wireJob("localhost.1", "localhost", {{"localhost.1.0", Step::IDLE}}); };

  // The same job is refused here and taken further down; the only thing that happens in between is
  // the daemon's reset.
  EXPECT_EQ(send(7, {job()}), std::vector<int>{InboundScheddTransAction::JOB_INTAKE_REFUSED});
  EXPECT_EQ(askInt(connectTcp(port), 22, true), -1) << "a reset is not answered";
  ASSERT_TRUE(schedd.waitReceived(25, 20));
  // Seeing the request arrive at the fake daemon is not enough: the negotiator's own record of
  // having sent it is awaited too before the job is offered again.
  ASSERT_TRUE(negotiator.waitOutput("Sent SEND_ALL_JOBS (25) to localhost", 20));
  EXPECT_EQ(send(7, {job()}), std::vector<int>{1});
  EXPECT_TRUE(negotiator.waitOutput("Step localhost.1.0 added to global_steppath.", 20));
  // The answer is 1 for the duplicate as well, so only the program's output shows that it was
  // recognised and thrown away.
  EXPECT_EQ(send(7, {job()}), std::vector<int>{1});
  EXPECT_TRUE(negotiator.waitOutput("Job localhost.1 already in jobpath Btree", 20));
  EXPECT_TRUE(negotiator.waitOutput(
      " Deleting duplicate job localhost.1 and its job steps in cm::process_received_steps.", 20));
  // A job that names another host is not taken from this one.
  EXPECT_EQ(send(7, {wireJob("exec9.1", "exec9", {{"exec9.1.0", Step::IDLE}})}),
            std::vector<int>{});
  EXPECT_TRUE(negotiator.waitOutput("Job exec9.1 discarded", 20));

  ASSERT_TRUE(negotiator.signal(SIGTERM));
  const int status = negotiator.waitExit(30);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The output is read after the process has ended, so nothing can be added to it. The second
  // search starts one character past the first hit, and finding anything there would mean a second
  // entry.
  const std::string out = negotiator.output();
  const size_t added = out.find("Job localhost.1 added to jobpath.");
  EXPECT_EQ(out.find("Job localhost.1 added to jobpath.", added + 1), std::string::npos)
      << "entered once";
  if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", out.c_str());
}

}  // namespace
