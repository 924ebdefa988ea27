// The negotiator's step record: arrival (links, state corrections, counts), job keys, the
// wall-clock arithmetic, machine use and the step dumps.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "cm/model/ClassRec.h"
#include "cm/daemon/DebugDump.h"
#include "cm/model/GroupRec.h"
#include "cm/daemon/JobKeys.h"
#include "cm/model/SysPrio.h"
#include "cm/model/UserRec.h"
#include "lib/stream/StreamConnection.h"
#include "lib/thread/Thread.h"
#include "lib/trans/TransAction.h"
#include "tests/cm/ModelFixture.h"
#include "tests/cm/TestSteps.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/object/ContextFactory.h"

namespace {

// The named stanzas carry three different priorities (user 9, class 6, group 4), so a link to the
// wrong kind of record shows up as a wrong number. The default group and class set none, and a
// step that falls back to them reads 0.
const char* const kAdmin =
    "default: type = user\n\tpriority = 3\n"
    "alice: type = user\n\tpriority = 9\n"
    "default: type = group\n"
    "staff: type = group\n\tpriority = 4\n"
    "default: type = class\n"
    "small: type = class\n\tpriority = 6\n";

// Loads the stanzas before each test body runs, so initialize() can find a user, group and class
// for a step. The base SetUp comes first because configure() works on what the fixture has set up.
class cmStepTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
  }
};

TEST_F(cmStepTest, ArrivalLinksTheRecordsAndCounts) {
  // QDate counts from the daemon's start: a job queued at 1600 with a start time of 1000 gives
  // 600, while qdate and order_date keep the absolute 1600. The start time therefore has to be set
  // before initialize() runs.
  cmModel::the().start_time = 1000;
  cmJob* j = job("h.1", "alice", 1600);
  cmStep* a = step(j, "h.1.0");
  // This step names a class and a group without stanzas, so it links to the defaults. It shares
  // alice with the first step, which is why her record counts 2 steps while the group record of
  // the first step counts 1.
  cmStep* b = step(j, "h.1.1", "other", "nobody");
  ASSERT_EQ(a->initialize(), 0);
  ASSERT_EQ(b->initialize(), 0);
  EXPECT_EQ(a->cm_job, j);
  EXPECT_EQ(j->steps_present, 2);
  EXPECT_EQ(j->active_steps, 2);
  ASSERT_NE(a->user_rec, nullptr);
  EXPECT_EQ(a->user_rec, b->user_rec);
  EXPECT_EQ(a->user_rec->total_count, 2);
  EXPECT_EQ(a->group_rec->total_count, 1);
  EXPECT_STREQ(a->class_rec->name, "small");
  // Pointers are compared, not contents: the step must hold the very record that the user keeps
  // for this class, because counts made through one must be seen through the other.
  EXPECT_EQ(a->user_class_rec, a->user_rec->get_uclass(a->class_rec));
  EXPECT_EQ(a->group_class_rec, a->group_rec->get_gclass(a->class_rec));
  EXPECT_EQ(a->userStanzaPrio, 9);
  EXPECT_EQ(a->groupPrio, 4);
  EXPECT_EQ(a->classPrio, 6);
  EXPECT_EQ(b->groupPrio, 0);  // the default stanzas
  EXPECT_EQ(b->classPrio, 0);
  EXPECT_EQ(a->qdate, 1600);
  EXPECT_EQ(a->order_date, 1600);
  EXPECT_EQ(a->QDate, 600);
  EXPECT_EQ(a->queued_state, -1);
  EXPECT_EQ(b->arrival_seq, a->arrival_seq + 1);
  EXPECT_TRUE(a->step_flags & cmStep::ACTIVE_IN_JOB);
  EXPECT_FALSE(a->step_flags & cmStep::JUST_ARRIVED);  // not the backfill scheduler
  ASSERT_NE(a->schedd_machine, nullptr);
  EXPECT_STREQ(a->schedd_machine->name().data(), "schedd1.example.org");
  EXPECT_EQ(a->run_mach.size(), 1u);
  EXPECT_EQ(a->step_vector.size(), 1u);
}

// The machine array holds a slot per node instance a plan can place: a node counts at most
// once per known machine, whatever instance count the job names.
TEST_F(cmStepTest, TheMachineArrayIsSizedByTheNodesOnTheKnownMachines) {
  cmJob* j = job("i.1", "alice");
  // The machines are looked up before the count is taken, as the expected slots are computed from
  // it. The list includes schedd1, the host that job() gives by default, so the arrivals below do
  // not bring in a new one.
  for (const char* name : {"schedd1.example.org", "exec1.example.org", "exec2.example.org"})
    ASSERT_NE(Machine::get_machine(name), nullptr);
  const size_t known = Machine::count();
  ASSERT_GE(known, 3u);
  // Each node is capped on its own before the sum is taken. With 3 known machines, two nodes of
  // 2147483647 give 3 + 3 = 6 slots, whereas adding the raw counts in 32 bits would give -2. A
  // count of -5 adds 0, so {-5, 1} gives 1.
  struct Case {
    const char* name;
    std::vector<int> instances;
    size_t slots;
  } cases[] = {
      {"two nodes of 2147483647 (their int sum wraps)", {INT_MAX, INT_MAX}, 2 * known},
      {"one of 2147483647", {INT_MAX}, known},
      {"within the cluster", {1, 1}, 2},
      {"a negative count asks for nothing", {-5, 1}, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = step(j, ("i.1." + std::to_string(k++)).c_str(), "small", "staff", Step::IDLE,
                     std::vector<int>(c.instances.size(), 1));
    UiLink<Node>* link = nullptr;
    size_t i = 0;
    // The step is built with one instance per node and the real counts are written afterwards.
    // This must happen before initialize(), which sizes run_mach from them.
    for (Node* n = s->getFirstNode(link); n; n = s->getNextNode(link)) n->maxInstances = c.instances[i++];
    ASSERT_EQ(s->initialize(), 0);
    EXPECT_TRUE(s->has_run_mach);
    EXPECT_EQ(s->run_mach.size(), c.slots);
  }
}

// A job as a job queue daemon sends it, decoded into the negotiator's own records.
TEST_F(cmStepTest, DecodedStepsArriveCorrected) {
  // Decoding asks the factory for objects by kind, so these allocators must be in place before
  // route_decode(). Without them the dynamic_casts to cmJob and cmStep further down would have
  // nothing of that type to find.
  ContextFactory& f = context_factory();
  f.add_context_allocator(KIND_Job, []() -> Context* { return new cmJob; });
  f.add_context_allocator(KIND_Step, []() -> Context* { return new cmStep; });
  Job sent;
  sent.name = "sub.example.org.7";
  sent.queueDate = 5000;
  sent.scheddHost = "sub.example.org";
  sent.credential().userName = "alice";
  const int states[] = {Step::PENDING, Step::IDLE};
  for (int i = 0; i < 2; ++i) {
    JobStep* js = new JobStep;
    js->stepId = ("sub.example.org.7." + std::to_string(i)).c_str();
    js->state = states[i];
    js->stepVars().className = "small";
    js->stepVars().group = "staff";
    sent.addStep(js);
  }
  objtest::Wire wire;
  ASSERT_TRUE(sent.route(wire.out()));
  auto in = wire.reader();
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(*in, got));
  register_jobstep_records();
  cmJob* j = dynamic_cast<cmJob*>(got);
  ASSERT_NE(j, nullptr);
  // A decoded job has not gone through the fixture's job(), so the reference, the entry in the
  // fixture's list and the place in the job path are made by hand. The steps get the same
  // treatment in the loop below.
  j->get_ref("test");
  jobs_.push_back(j);
  cmModel::the().jobpath.enqueue(j, &j->name);
  // The expression is evaluated as each step arrives, so it is set before the loop. It is global
  // and is cleared after the loop to keep it from reaching other tests.
  SysPrio::setText("UserTotalJobs");
  UiLink<Step>* link = nullptr;
  std::vector<cmStep*> arrived;
  for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link)) {
    cmStep* c = dynamic_cast<cmStep*>(st);
    ASSERT_NE(c, nullptr);
    c->get_ref("test");
    steps_.push_back(c);
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(c->initialize(), 0);
    // Only the step sent as Pending is corrected and logs the line; the Idle one must log nothing.
    // A new capture per step keeps the two counts apart.
    EXPECT_EQ(log.count("state change Idle(old)->Pending(cur)->Starting(new)"),
              c->previousState == Step::PENDING ? 1 : 0);
    arrived.push_back(c);
  }
  SysPrio::setText(nullptr);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0]->state, Step::STARTING);
  EXPECT_EQ(arrived[1]->state, Step::IDLE);
  // Both values are read after the second arrival, so the 1 also shows that a later arrival does
  // not recompute the priority of an earlier step.
  EXPECT_EQ(arrived[0]->sysPrio, 1);  // each SYSPRIO counts the steps arrived so far
  EXPECT_EQ(arrived[1]->sysPrio, 2);
  EXPECT_EQ(j->active_steps, 2);
  EXPECT_EQ(arrived[0]->userStanzaPrio, 9);
  EXPECT_STREQ(arrived[1]->schedd_machine->name().data(), "sub.example.org");
}

// What starting and preempting a step leave on it are parts made on first write. A step that
// never had them reads their defaults, its record travels as the same bytes as one whose parts
// were made and left at the defaults, and its first preemption line is the one the defaults
// give; a write to one field makes only its part and leaves every other field at its default.
TEST_F(cmStepTest, DispatchAndPreemptionPartsReadTheirDefaultsUntilWritten) {
  // One row per field: how to write it, how to recognise its default, and which part it belongs
  // to. Writers go through make(), which creates the part; checks go through view(), which must
  // not. A field added to either part needs a row here to be covered.
  struct Field {
    const char* name;
    char part;  // 'd' dispatch, 'p' preemption record
    void (*write)(cmStep&);
    bool (*holdsDefault)(const cmStep&);
  };
  // Each writer stores something other than the default, or the later check that the field has
  // changed would fail. The defaults are not all zero: both log times start at -1 and
  // preempt_log_kind at 1, which is why its writer stores 0.
  const Field fields[] = {
      {"job_key_text", 'd', [](cmStep& s) { s.dispatch_part.make().job_key_text = "7"; },
       [](const cmStep& s) { return s.dispatch_part.view().job_key_text.length() == 0; }},
      {"rejecting_machine", 'd', [](cmStep& s) { s.dispatch_part.make().rejecting_machine = "m1"; },
       [](const cmStep& s) { return s.dispatch_part.view().rejecting_machine.length() == 0; }},
      {"assign_charges", 'd', [](cmStep& s) { s.dispatch_part.make().assign_charges.push_back(nullptr); },
       [](const cmStep& s) { return s.dispatch_part.view().assign_charges.empty(); }},
      {"down_machine_names", 'd',
       [](cmStep& s) { s.dispatch_part.make().down_machine_names.insert(string("m1")); },
       [](const cmStep& s) { return s.dispatch_part.view().down_machine_names.size() == 0; }},
      {"reject_list", 'd', [](cmStep& s) { s.dispatch_part.make().reject_list.insert_first(nullptr); },
       [](const cmStep& s) { return s.dispatch_part.view().reject_list.count == 0; }},
      {"preempting_steps", 'p', [](cmStep& s) { s.preempt_log.make().preempting_steps = "user"; },
       [](const cmStep& s) { return s.preempt_log.view().preempting_steps.length() == 0; }},
      {"preempt_log_time", 'p', [](cmStep& s) { s.preempt_log.make().preempt_log_time = 5; },
       [](const cmStep& s) { return s.preempt_log.view().preempt_log_time == -1; }},
      {"resume_log_time", 'p', [](cmStep& s) { s.preempt_log.make().resume_log_time = 5; },
       [](const cmStep& s) { return s.preempt_log.view().resume_log_time == -1; }},
      {"preempt_log_kind", 'p', [](cmStep& s) { s.preempt_log.make().preempt_log_kind = 0; },
       [](const cmStep& s) { return s.preempt_log.view().preempt_log_kind == 1; }},
      {"preempt_log_source", 'p', [](cmStep& s) { s.preempt_log.make().preempt_log_source = 2; },
       [](const cmStep& s) { return s.preempt_log.view().preempt_log_source == 0; }},
      {"preemption_history", 'p', [](cmStep& s) { s.preempt_log.make().preemption_history = "P#\n"; },
       [](const cmStep& s) { return s.preempt_log.view().preemption_history.length() == 0; }},
  };
  // Names the parts that exist: empty for none, "d", "p" or "dp". It uses find(), which only
  // looks, so asking does not create what is being asked about.
  auto made = [](const cmStep& s) {
    return std::string(s.dispatch_part.find() ? "d" : "") + (s.preempt_log.find() ? "p" : "");
  };
  auto bytes = [](cmStep& s) {
    objtest::Wire wire;
    EXPECT_TRUE(s.route(wire.out()));
    return wire.words();
  };
  auto fresh = [this](const char* id) {
    cmStep* s = cmtest::oneNodeStep(id);
    s->get_ref("test");
    steps_.push_back(s);
    return s;
  };

  // Both steps get the same id so that their encodings can be equal byte for byte; the only
  // difference left is whether the parts were made.
  cmStep* never = fresh("h.1.0");
  cmStep* atDefaults = fresh("h.1.0");
  atDefaults->dispatch_part.make();
  atDefaults->preempt_log.make();
  for (const Field& f : fields) EXPECT_TRUE(f.holdsDefault(*never)) << f.name;
  EXPECT_EQ(never->pendingTransactionCount(), 0);
  EXPECT_EQ(bytes(*never), bytes(*atDefaults));
  // Orders let go of and purged on a step that never had any make nothing.
  never->dequeued(nullptr);
  never->purgeTransActions();
  // This also covers the reads above: checking every default through view(), counting pending
  // transactions and encoding the step have not made a part either. It has to precede
  // generatePreemptionLog(), which stores a history line and so creates the preemption record.
  EXPECT_EQ(made(*never), "");
  // The first record of a step whose preemption data was never set is the defaults' line.
  never->generatePreemptionLog();
  EXPECT_STREQ(never->preempt_log.view().preemption_history.data(), "R#N/A##N/A#RN#\n");

  // Every field gets a fresh step, so the parts found afterwards come from that single write. The
  // inner loop then checks all the other fields, including those in the same part, for values that
  // the write or the creation of the part disturbed.
  for (const Field& f : fields) {
    cmStep* s = fresh("h.2.0");
    f.write(*s);
    EXPECT_EQ(made(*s), std::string(1, f.part)) << f.name;
    EXPECT_FALSE(f.holdsDefault(*s)) << f.name;
    for (const Field& other : fields)
      if (&other != &f) { EXPECT_TRUE(other.holdsDefault(*s)) << f.name << " left " << other.name; }
    // A list of placeholders: nothing to release with the step.
    if (cmStepDispatch* d = s->dispatch_part.find()) d->reject_list.destroy();
  }
}

TEST_F(cmStepTest, TransientStatesAreCorrectedAtArrival) {
  struct Case {
    int arrives, becomes;
    bool traced;
  } cases[] = {
      {Step::IDLE2, Step::IDLE, true},
      {Step::PENDING, Step::STARTING, true},
      {Step::COMPLETE_PENDING, Step::RUNNING, true},
      {Step::REJECT_PENDING, Step::RUNNING, true},
      {Step::REMOVE_PENDING, Step::REMOVED, true},
      {Step::IDLE, Step::IDLE, false},
      {Step::RUNNING, Step::RUNNING, false},
      // Held steps come as Hold: placed as Idle, kept on the hold path by their hold bits.
      {Step::HOLD, Step::IDLE, true},
      {Step::DEFERRED, Step::IDLE, true},
      {Step::NOT_QUEUED, Step::IDLE, true},
  };
  int n = 0;
  // Each case has its own job and step, so no state or count carries over. A corrected step keeps
  // the state it came with in previousState and has the new one in both state and reportedState; a
  // step that needs no correction must log no change.
  for (const Case& c : cases) {
    const std::string id = "s." + std::to_string(n++);
    cmStep* s = step(job(id.c_str(), "alice"), (id + ".0").c_str(), "small", "staff", c.arrives);
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(s->initialize(), 0);
    EXPECT_EQ(s->state, c.becomes) << c.arrives;
    EXPECT_EQ(log.count("state change"), c.traced ? 1 : 0) << c.arrives;
    if (c.traced) {
      EXPECT_EQ(s->previousState, c.arrives);
      EXPECT_EQ(s->reportedState, c.becomes);
    }
  }
}

TEST_F(cmStepTest, TaskGeometryOrdersNodesByInitiators) {
  // The nodes have 2, 5 and 5 initiators, matching the 2, 5 and 5 tasks in the geometry. The order
  // is by falling count with ties in node order, hence 1, 2, 0. The geometry must be set before
  // initialize(), which derives the order.
  cmStep* s = step(job("g.1", "alice"), "g.1.0", "small", "staff", Step::IDLE, {2, 5, 5});
  string err;
  ASSERT_EQ(s->setTaskGeometry("{(0,1) (2,3,4,5,6) (7,8,9,10,11)}", err), 0) << err.data();
  ASSERT_EQ(s->initialize(), 0);
  EXPECT_EQ(s->geometry_order, (std::vector<int>{1, 2, 0}));
}

TEST_F(cmStepTest, DependencyAndBackfillMarks) {
  // JUST_ARRIVED depends on this scheduler type; the arrival test checks that the mark is absent
  // without it. The dependency mark comes from dependencyCount being nonzero when the step
  // arrives.
  cmModel::the().scheduler_type = 1;
  cmStep* s = step(job("d.1", "alice"), "d.1.0");
  s->dependencyCount = 1;
  ASSERT_EQ(s->initialize(), 0);
  EXPECT_TRUE(s->flags & Step::UNRESOLVED_DEPENDENCY);
  EXPECT_TRUE(s->step_flags & cmStep::JUST_ARRIVED);
}

TEST_F(cmStepTest, JobWithoutJobQueueDaemonIsRefusedNotFatal) {
  // The empty last argument leaves the job without a job queue host. The caller learns of the
  // refusal from the -1 and finds the text in refuseReason().
  cmStep* s = step(job("n.1", "alice", 1000, ""), "n.1.0");
  EXPECT_EQ(s->initialize(), -1);
  EXPECT_NE(std::string(s->refuseReason().data()).find("no job queue daemon"), std::string::npos);
}

TEST_F(cmStepTest, WallClockArithmetic) {
  cmStep* s = step(nullptr, "w.1.0");
  s->stepVars().wallClock()->hard = 3600;
  s->top_dog_fudge = 10;
  // The limit, the fudge and a fixed 5 seconds add up: 3600 + 10 + 5 = 3615, and from a start of
  // 1000 the end is 4615.
  EXPECT_EQ(s->expectedWallClockRemaining(), 3615);
  EXPECT_EQ(s->expectedEndTime(1000), 4615);
  // A preempted step runs what was left at its preemption.
  s->state = Step::PREEMPTED;
  s->top_dog_fudge = 0;
  s->expected_end_time = 1000;
  s->preemptTime = 400;
  // What was left is the expected end minus the preemption time, 1000 - 400 = 600, plus the same 5
  // seconds. The hard limit of 3600 plays no part in this state.
  EXPECT_EQ(s->expectedWallClockRemaining(), 605);
  // 64-bit all the way: a limit beyond 32 bits does not wrap, an end beyond 64 saturates.
  s->state = Step::IDLE;
  s->stepVars().wallClock()->hard = int64_t(1) << 40;
  EXPECT_EQ(s->expectedWallClockRemaining(), (int64_t(1) << 40) + 5);
  EXPECT_EQ(s->expectedEndTime(INT64_MAX - 3), INT64_MAX);
  s->expected_end_time = INT64_MAX - 5;
  s->adj_expected_end_time(10);
  EXPECT_EQ(s->expected_end_time, INT64_MAX);
  s->soft_end_time = 100;
  s->adj_soft_limit_end_time(INT_MAX);
  EXPECT_EQ(s->soft_end_time, 100 + int64_t(INT_MAX));

  s->state = Step::RUNNING;
  s->stepVars().wallClock()->hard = 600;
  // Time used is worked back from the expected end. With a limit of 600 and 200 seconds to go, 400
  // are used.
  s->expected_end_time = cmModel::now() + 200;
  s->updateWallClockUsed();
  EXPECT_EQ(s->wallClockUsed, 400);
  s->ckptInProgress = 1;
  // While a checkpoint is in progress the clock stops at ckptTime instead of running to now: 300
  // seconds before the end of a 600 second limit gives 300 used. Once the step is Idle the value
  // drops to 0.
  s->ckptTime = s->expected_end_time - 300;
  s->updateWallClockUsed();
  EXPECT_EQ(s->wallClockUsed, 300);
  s->state = Step::IDLE;
  s->updateWallClockUsed();
  EXPECT_EQ(s->wallClockUsed, 0);
}

TEST_F(cmStepTest, DispatchTakesAndReturnsJobKeys) {
  cmJobKeys& keys = *cmModel::the().job_keys;
  cmStep* s = step(job("k.1", "alice", 0x12345678), "k.1.0");
  // A nonzero time takes a key from the pool and a time of 0 gives it back. job_key and jobKey
  // must move together, both returning to -1.
  s->dispatched(5000);
  const int64_t key = s->job_key;
  ASSERT_GT(key, 0);
  EXPECT_EQ(s->jobKey, key);
  EXPECT_TRUE(keys.inUse(static_cast<int>(key)));
  EXPECT_EQ(s->last_dispatch_time, 5000);
  // The accounting key has the job's queue date in its high 32 bits and the job key in the low
  // ones. It is built at the first dispatch and kept, so a later dispatch does not change the
  // step's identity in accounting even if the pool hands out another key.
  EXPECT_EQ(s->acct_key, (uint64_t(0x12345678) << 32) | uint64_t(key));
  const uint64_t acct = s->acct_key;
  s->dispatched(0);
  EXPECT_EQ(s->job_key, -1);
  EXPECT_EQ(s->jobKey, -1);
  EXPECT_FALSE(keys.inUse(static_cast<int>(key)));
  EXPECT_EQ(s->last_dispatch_time, 5000);  // kept
  EXPECT_EQ(s->dispatchTime, 0);
  s->dispatched(int64_t(1) << 32);  // low 32 bits 0: no key
  EXPECT_EQ(s->job_key, -1);
  s->dispatched(6000);
  EXPECT_EQ(s->acct_key, acct);  // made once

  // A scale-across step keeps its key shifted in 64 bits; returning it frees the pool key.
  cmStep* sa = step(nullptr, "k.2.0");
  // The flag must be set before the dispatch, as it decides the form in which the key is stored.
  // The pool knows only the unshifted number, so every lookup in it needs the shift by 16 undone
  // first.
  sa->stepVars().flags |= StepVars::SCALE_ACROSS;
  sa->dispatched(7000);
  const int64_t pool = sa->job_key >> 16;
  EXPECT_EQ(sa->job_key, pool << 16);
  EXPECT_TRUE(keys.inUse(static_cast<int>(pool)));
  sa->dispatched(0);
  EXPECT_FALSE(keys.inUse(static_cast<int>(pool)));

  // A distributed copy takes none.
  cmStep* copy = step(nullptr, "k.3.0");
  copy->stepVars().flags |= StepVars::DISTRIBUTING_COPY;
  EXPECT_EQ(copy->createJobKey(), -1);

  // An arriving step records the key it holds.
  cmStep* held = step(nullptr, "k.4.0");
  held->jobKey = 4321;
  held->recordJobKey();
  EXPECT_TRUE(keys.inUse(4321));
  held->returnJobKey();
  EXPECT_FALSE(keys.inUse(4321));
}

TEST_F(cmStepTest, FetchServesTheSysprioVariablesAndTheLastDispatch) {
  cmStep* s = step(nullptr, "f.1.0");
  s->UserQueuedJobs = 4;
  s->userHoldTime = 77;
  // The result is -1 both when fetch() gives nothing and when the value itself is -1. A fetched
  // element belongs to the caller, who has to deallocate it.
  auto intOf = [](Element* e) {
    int v = -1;
    if (e) {
      e->to_int(v);
      e->deallocate();
    }
    return v;
  };
  EXPECT_EQ(intOf(s->fetch("userqueuedjobs")), 4);
  EXPECT_EQ(intOf(s->fetch("UserHoldTime")), 77);
  EXPECT_EQ(intOf(s->fetch("QDate")), -1);
  // Inserting a dispatch time sets both fields, but inserting 0 leaves last_dispatch_time alone.
  // fetch() answers from that last time, so it still gives 9000 after the dispatch was cleared.
  s->insert(SPEC_StepDispatchTime, Element::allocate_int64(9000));
  EXPECT_EQ(s->last_dispatch_time, 9000);
  EXPECT_EQ(s->dispatchTime, 9000);
  s->insert(SPEC_StepDispatchTime, Element::allocate_int64(0));
  EXPECT_EQ(s->last_dispatch_time, 9000);  // a cleared dispatch keeps the last one
  Element* e = s->fetch(SPEC_StepDispatchTime);
  long v = 0;
  ASSERT_TRUE(e && e->to_int64(v));
  EXPECT_EQ(v, 9000);
  e->deallocate();
  // The time the scheduler last considered the step is its vector map's, once it made one.
  auto dateOf = [&] {
    Element* d = s->fetch(SPEC_StepConsideredTime);
    long when = -1;
    if (d) {
      d->to_int64(when);
      d->deallocate();
    }
    return when;
  };
  EXPECT_EQ(dateOf(), 0);
  s->vector_map_time = 1700000500;
  EXPECT_EQ(dateOf(), 1700000500);

  // An encoding of the step carries what fetch gives for these two fields, not the values its
  // field table holds (a dispatch time of 0, no considered time).
  auto* memory = new MemoryConnection;
  ZqStream out(memory, 1 << 20, 1 << 20);  // one fragment; the stream owns the memory
  ASSERT_EQ(s->route(out), 1);
  // The record has to be ended before the bytes are examined, so that what the stream has buffered
  // reaches the memory connection.
  ASSERT_TRUE(out.endofrecord(1));
  // Searches the encoding for a run of 32-bit words, high byte first. A field appears as its id,
  // its kind and a 64-bit value in two words, so 9000 is looked for as 0 followed by 9000.
  auto holds = [&](std::initializer_list<uint32_t> words) {
    std::string wanted;
    for (uint32_t w : words)
      for (int shift = 24; shift >= 0; shift -= 8) wanted.push_back(static_cast<char>(w >> shift));
    const std::vector<char>& bytes = memory->written();
    return std::string(bytes.begin(), bytes.end()).find(wanted) != std::string::npos;
  };
  EXPECT_TRUE(holds({SPEC_StepDispatchTime, KIND_Int64, 0, 9000}));
  EXPECT_TRUE(holds({SPEC_StepConsideredTime, KIND_Date, 0, 1700000500}));
}

TEST_F(cmStepTest, MachineUse) {
  cmStep* s = step(nullptr, "m.1.0", "small", "staff", Step::IDLE, {1, 1});
  cmStep* t = step(nullptr, "m.2.0");
  ZqMachine* m1 = dynamic_cast<ZqMachine*>(Machine::get_machine("n1.example.org"));
  ZqMachine* m2 = dynamic_cast<ZqMachine*>(Machine::get_machine("n2.example.org"));
  ASSERT_TRUE(m1 && m2);
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(m1);
  s->getNextNode(link)->addMachine(m2);
  s->getFirstNode(link)->machineUsage(m1)->addAdapter("en0");
  t->getFirstNode(link)->addMachine(m2);
  EXPECT_TRUE(s->usesMachine(m2));
  // usesMachine() takes either a machine or a list of names; the cast selects the machine form for
  // a null pointer.
  EXPECT_FALSE(s->usesMachine(static_cast<ZqMachine*>(nullptr)));
  EXPECT_TRUE(s->sharesMachinesWithStep(t));
  Vector<string> names(0, 5);
  EXPECT_FALSE(s->usesMachine(names));
  names.insert(string("ghost.example.org"));
  LogCapture log(D_ALWAYS);
  // An unknown name is logged and counts as no match. It stays in the list for the next check,
  // which shows that the search goes on past it to n2.
  EXPECT_FALSE(s->usesMachine(names));
  EXPECT_TRUE(log.contains("Machine ghost.example.org was not found."));
  names.insert(string("n2.example.org"));
  EXPECT_TRUE(s->usesMachine(names));

  string text;
  s->format(text, string("  "));
  const std::string out = text.data();
  EXPECT_NE(out.find("  >>>>>>>>>> Node(0) <<<<<<<<<<\n"), std::string::npos);
  EXPECT_NE(out.find("  >>>>>>>>>> Node(1) <<<<<<<<<<\n"), std::string::npos);
  EXPECT_NE(out.find("  \tmachineCount = 1\n"), std::string::npos);
  EXPECT_NE(out.find("  \tn1.example.org tasks(1)"), std::string::npos);

  // Adapters go first because the check reads the usage record of n1, and removeMachines() takes
  // the machines off the nodes.
  s->removeAdapters();
  EXPECT_EQ(s->getFirstNode(link)->machineUsage(m1)->adapters.size(), 0);
  s->removeMachines();
  EXPECT_FALSE(s->usesMachine(m1));
  EXPECT_FALSE(s->sharesMachinesWithStep(t));
}

TEST_F(cmStepTest, StepPathsDump) {
  cmStep* a = step(nullptr, "p.1.0");
  cmStep* b = step(nullptr, "p.2.0");
  cmModel& m = cmModel::the();
  ASSERT_EQ(m.orphanpath.enqueue(b, nullptr), 1);
  ASSERT_EQ(m.steppath.enqueue(a, &a->stepId), 1);
  const std::string path = dir_ + "/CM.ZqStep";
  FILE* f = open_debug_dump(path.c_str());
  ASSERT_NE(f, nullptr);
  write_step_paths(f);
  // The file must be closed before it is read back, or the text could still sit in the stdio
  // buffer.
  fclose(f);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "orphanpath: p.2.0\n\n\np.1.0 Idle\n");
  // The paths belong to the shared model, so both steps are taken off again before the test ends.
  // The orphan was queued without a key and is removed by its pointer, the other by its id.
  m.orphanpath.dequeue(b);
  m.steppath.dequeue(&a->stepId);
}

// Inside a job queue daemon's transaction the reported state is the state; elsewhere not.
TEST_F(cmStepTest, VerifyTakesTheStateAJobQueueDaemonReports) {
  // do_command() is overridden only because the base class requires it; the test never runs the
  // command. What matters is that the thread has this transaction set while verify_content() runs.
  struct FromSchedd : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override {}
  };
  cmStep* s = step(nullptr, "v.1.0");
  s->reportedState = Step::RUNNING;
  s->verify_content();
  EXPECT_EQ(s->state, Step::IDLE);
  ZqStream stream(new MemoryConnection);
  stream.setRouteFlag(0x32000019);
  FromSchedd t(stream, nullptr);
  Thread::self()->set_transaction(&t);
  LogCapture log(D_ALWAYS);
  s->verify_content();
  // The thread holds a plain pointer to a local object, so it is cleared before that object goes
  // out of scope.
  Thread::self()->set_transaction(nullptr);
  EXPECT_EQ(s->state, Step::RUNNING);
  EXPECT_TRUE(log.contains("ZQ: Step v.1.0: Running from Schedd"));
}

TEST_F(cmStepTest, OldestVersionIsOnlyLowered) {
  cmStep* s = step(nullptr, "o.1.0", "small", "staff", Step::IDLE, {1, 1});
  Machine* m1 = Machine::get_machine("old.example.org");
  Machine* m2 = Machine::get_machine("new.example.org");
  m1->setLastKnownVersion(150);
  m2->setLastKnownVersion(300);
  UiLink<Node>* link = nullptr;
  s->getFirstNode(link)->addMachine(dynamic_cast<ZqMachine*>(m1));
  s->getNextNode(link)->addMachine(dynamic_cast<ZqMachine*>(m2));
  // The list is built after both machines are on their nodes, so that both versions are
  // considered.
  s->generateMachineList();
  s->oldestZqVersion = 200;
  s->updateOldestZQVersion();
  EXPECT_EQ(s->oldestZqVersion, 150);
  // The lowest version among the machines is now 300, yet the step must stay at 150: the stored
  // value takes part in the minimum and never rises.
  m1->setLastKnownVersion(400);
  s->updateOldestZQVersion();
  EXPECT_EQ(s->oldestZqVersion, 150);
}

TEST_F(cmStepTest, IsSchedulable) {
  cmStep* s = step(nullptr, "i.1.0");
  EXPECT_TRUE(s->isSchedulable());
  // The start collection mark blocks even an Idle step, so the state alone does not decide.
  s->in_start_collection = 1;
  EXPECT_FALSE(s->isSchedulable());
  s->in_start_collection = 0;
  s->state = Step::PREEMPTED;
  EXPECT_TRUE(s->isSchedulable());
  s->state = Step::RUNNING;
  EXPECT_FALSE(s->isSchedulable());
}

// The job's counters and its place in the job path and the inactive set.
TEST_F(cmStepTest, JobCounters) {
  cmModel& m = cmModel::the();
  cmJob* j = job("c.1", "alice");
  // job_new() raises two counts. job_completed() lowers the active one and returns what is left,
  // so three steps give 2, 1, 0, and at 0 the job joins the inactive set. job_terminated() lowers
  // the count of steps present, which is 4 after the later job_new(), so only the fourth call
  // removes the job from the path.
  for (int i = 0; i < 3; ++i) j->job_new();
  EXPECT_EQ(j->job_completed(), 2);
  EXPECT_EQ(j->job_completed(), 1);
  EXPECT_FALSE(m.isInactive(j));
  EXPECT_EQ(j->job_completed(), 0);
  EXPECT_TRUE(m.isInactive(j));
  j->job_new();  // a later step takes it off the inactive set
  EXPECT_FALSE(m.isInactive(j));
  j->job_terminated();
  j->job_terminated();
  j->job_terminated();
  string id("c.1");
  cmJob* still = m.jobpath.find(&id);
  EXPECT_EQ(still, j);
  // find() returns the job with a reference added, which must be given back here or the job would
  // outlive its last user.
  if (still) still->rel_ref("test");
  j->job_terminated();  // the last one leaves the job path
  EXPECT_EQ(m.jobpath.find(&id), nullptr);
}

// A job and its steps hold each other: once its last step has ended the job lets go of its
// steps, so that each of them, and then the job, goes with its last user.
TEST_F(cmStepTest, AFinishedJobLetsGoOfItsSteps) {
  cmJob* j = job("f.1", "alice");
  cmStep* a = step(j, "f.1.0");
  cmStep* b = step(j, "f.1.1");
  for (cmStep* s : {a, b}) ASSERT_EQ(s->initialize(), 0) << s->refuseReason().data();
  // The reference counts are taken after both arrivals, so the drops of one checked at the end
  // come from the terminations alone.
  const int job_refs = j->display_ref();
  const int step_refs = a->display_ref();
  j->job_terminated();
  EXPECT_EQ(a->job, j) << "a job with a step left keeps its steps";
  j->job_terminated();
  UiLink<Step>* link = nullptr;
  EXPECT_EQ(j->getFirstJobStep(link), nullptr);
  for (cmStep* s : {a, b}) {
    EXPECT_EQ(s->job, nullptr);
    EXPECT_EQ(s->cm_job, j) << "each step keeps its job until it goes";
  }
  EXPECT_EQ(a->display_ref(), step_refs - 1) << "the job's reference on the step";
  EXPECT_EQ(j->display_ref(), job_refs - 1) << "the job path's reference";
}

TEST_F(cmStepTest, CoscheduledIterationSkipsEndedSteps) {
  cmJob* j = job("co.1", "alice");
  cmStep* a = step(j, "co.1.0");
  cmStep* b = step(j, "co.1.1");
  cmStep* c = step(j, "co.1.2");
  // All three steps carry the flag, so only their state can exclude them. The link keeps the
  // position between calls: the ended first step is passed over and the walk gives b, c and then
  // null.
  for (cmStep* s : {a, b, c}) s->stepVars().flags |= StepVars::COSCHEDULED;
  a->state = Step::COMPLETED;
  UiLink<Step>* link = nullptr;
  EXPECT_EQ(j->getFirstCoscheduleStep(link), b);
  EXPECT_EQ(j->getNextCoscheduleStep(link), c);
  EXPECT_EQ(j->getNextCoscheduleStep(link), nullptr);
  b->state = Step::REMOVED;
  c->state = Step::CANCELED;
  EXPECT_EQ(j->getFirstCoscheduleStep(link), nullptr);
}

TEST_F(cmStepTest, JobCountBelowZeroIsFatal) {
  cmJob* j = job("z.1", "alice");
  // No step was counted for this job, so the first completion takes the count from 0 to -1. The
  // death test runs the call in a child process, which leaves the job in this process unchanged.
  EXPECT_DEATH(j->job_completed(), "Invalid active job count of -1 for Job z.1");
}

}  // namespace
