// The preempt and resume command (95) and the bind command (126) on an in-process negotiator:
// which steps each request takes under each scheduler, what becomes of them, and which orders
// reach the fake job queue daemon. Binding works on the reservations through a double of the
// reservation calls it makes (looking a reservation up, unbinding a step).
#include "cm/trans/PreemptBind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/Reservation.h"
#include "lib/model/StepCmdParms.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"
#include "zqapi/util/Crontab.h"

namespace {

using zqtest::CommandFixture;
using zqtest::Order;

// Short names for the scheduler kinds a test writes to scheduler_type. HAD is also the value
// TearDown puts back, so a test that names no scheduler runs under it.
enum { HAD = ZqCluster::SCHED_DEFAULT, BF = ZqCluster::SCHED_BACKFILL, API = ZqCluster::SCHED_API };

// Shared base of the preempt and the bind tests. They work on process-wide state (scheduler_type,
// the start/preempt collection and the command's static reservations pointer), so TearDown has to
// put back whatever a test changed before the next one starts.
class PreemptBind : public CommandFixture {
 protected:
  static void SetUpTestSuite() { startCommandDaemon("test_cm_preempt"); }
  void TearDown() override {
    // The preemptions planned for the backfill scheduler go with the test's steps.
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    while (c->pendingCount() > 0) c->erasePreemptPending(c->preemptPendingSet().begin());
    // Bind's SetUp and several rows here switch this to backfill or the external scheduler. Left
    // as it was, the choice would carry over into tests that rely on the default.
    cmModel::the().scheduler_type = HAD;
    // The pointer may refer to the doubles member of a Bind fixture, which is destroyed with the
    // test. Clearing it here keeps it from outliving that object.
    JobBindInboundTransaction::reservations = nullptr;
    CommandFixture::TearDown();
  }

  // Sends one command and returns its reply. Type 0 preempts and leaves the step to an
  // administrator, 1 resumes, and 2 preempts but leaves the resumption to the scheduler. Methods
  // are 0 suspend, 1 vacate, 2 remove, 3 vacate with a system hold and 4 vacate with a user hold;
  // -1 names none, which for type 0 comes out as suspend. A reply of 0 means the request was
  // taken, not that a step changed; -1 means it was refused as a whole.
  int preempt(int type, int method, const std::vector<std::string>& steps, const std::string& user = "opadmin",
              const std::vector<std::string>& users = {}, const char* stepId = "") {
    ZqPreemptParms p;
    p.preemptType = type;
    p.method = method;
    p.stepId = stepId;
    setList(p.steps, steps);
    setList(p.users, users);
    return ask<PreemptJobInboundTransaction>(95, &p, user);
  }
  // Ends one step under the scheduler kind it was made under.
  void end(cmStep* s) { cmtest::terminateSteps(daemon, {s}); }
  // Numbers the jobs a table test makes, so that no two rows share an id. A new fixture object is
  // made for each test, so it starts from 0 every time.
  int serial = 0;
};

// Each row makes one new step, puts it in the row's starting state, sends one command and then
// checks the step's state, the order sent and the queues. A row with number 0 expects no order and
// a step left in the state it had.
TEST_F(PreemptBind, PreemptByStateMethodAndScheduler) {
  // The one property that sets a row's step apart. INTERACTIVE is set on the job, the others on
  // the step itself through the prepare hook.
  enum Mark { PLAIN, INTERACTIVE, NOT_PREEMPTABLE, NOT_SUSPENDABLE, DATA_STAGE, SCALE_ACROSS };
  struct Case {
    const char* name;
    int sched, type, method, state;
    Mark mark;
    int number;                       // the order sent; 0 none
    std::vector<std::string> fields;  // after the step id
    int after;                        // the step's state afterwards
  } cases[] = {
      {"suspend, held: no method named", HAD, 0, -1, Step::RUNNING, PLAIN, 95, {""}, Step::PREEMPT_PENDING},
      {"suspend, not held", HAD, 2, 0, Step::RUNNING, PLAIN, 95, {"Zorqen"}, Step::PREEMPT_PENDING},
      {"vacate", HAD, 0, 1, Step::RUNNING, PLAIN, 133, {"opadmin", "1"}, Step::VACATE_PENDING},
      {"remove", HAD, 0, 2, Step::RUNNING, PLAIN, 133, {"opadmin", "0"}, Step::REMOVE_PENDING},
      {"vacate with a system hold", HAD, 0, 3, Step::RUNNING, PLAIN, 133, {"opadmin", "3"}, Step::VACATE_PENDING},
      {"vacate with a user hold", HAD, 0, 4, Step::RUNNING, PLAIN, 133, {"opadmin", "2"}, Step::VACATE_PENDING},
      {"a pending step", HAD, 0, 2, Step::PENDING, PLAIN, 133, {"opadmin", "0"}, Step::REMOVE_PENDING},
      {"an idle step is not preempted", HAD, 0, 1, Step::IDLE, PLAIN, 0, {}, Step::IDLE},
      {"an interactive step is removed, not vacated", HAD, 0, 1, Step::RUNNING, INTERACTIVE, 133, {"opadmin", "0"},
       Step::REMOVE_PENDING},
      {"hold-and-defer preempts a step marked not preemptable", HAD, 0, 1, Step::RUNNING, NOT_PREEMPTABLE, 133,
       {"opadmin", "1"}, Step::VACATE_PENDING},
      {"backfill does not", BF, 0, 1, Step::RUNNING, NOT_PREEMPTABLE, 0, {}, Step::RUNNING},
      {"nor does the external scheduler", API, 0, 1, Step::RUNNING, NOT_PREEMPTABLE, 0, {}, Step::RUNNING},
      {"backfill suspends no step that cannot be suspended", BF, 0, 0, Step::RUNNING, NOT_SUSPENDABLE, 0, {},
       Step::RUNNING},
      {"backfill vacates it", BF, 0, 1, Step::RUNNING, NOT_SUSPENDABLE, 133, {"opadmin", "1"}, Step::VACATE_PENDING},
      {"backfill suspends", BF, 0, 0, Step::RUNNING, PLAIN, 95, {""}, Step::PREEMPT_PENDING},
      {"a data-staging step: refused under backfill", BF, 0, 1, Step::RUNNING, DATA_STAGE, 0, {}, Step::RUNNING},
      {"and left alone under hold-and-defer", HAD, 0, 1, Step::RUNNING, DATA_STAGE, 0, {}, Step::RUNNING},
      {"a preempted step removed", HAD, 0, 2, Step::PREEMPTED, PLAIN, 133, {"opadmin", "0"}, Step::REMOVE_PENDING},
      // Suspended already: not suspended again, or it would wait in Preempt Pending for good.
      {"a preempted step is not suspended again", HAD, 2, 0, Step::PREEMPTED, PLAIN, 0, {}, Step::PREEMPTED},
      // Its machines are other clusters': it is neither preempted by any method nor resumed.
      {"a scale-across step is not vacated", HAD, 0, 1, Step::RUNNING, SCALE_ACROSS, 0, {}, Step::RUNNING},
      {"nor suspended under backfill", BF, 0, 0, Step::RUNNING, SCALE_ACROSS, 0, {}, Step::RUNNING},
      {"nor taken from the system's preempted steps", HAD, 0, 0, Step::PREEMPTED, SCALE_ACROSS, 0, {},
       Step::PREEMPTED},
      {"nor resumed", HAD, 1, -1, Step::PREEMPTED, SCALE_ACROSS, 0, {}, Step::PREEMPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Orders left from the row before would spoil both the "no order" check and the check for
    // exactly one.
    clearOrders();
    cmModel::the().scheduler_type = c.sched;
    const std::string id = "localhost." + std::to_string(++serial);
    cmJob* j = job(id.c_str(), "alice");
    j->interactive = c.mark == INTERACTIVE;
    // The lambda holds references to this iteration's row, so it is set just before the step is
    // made and reset right after. The next row sets its own.
    prepare = [&](cmStep* s) {
      if (c.mark == NOT_PREEMPTABLE) s->preemptable = 0;
      if (c.mark == NOT_SUSPENDABLE) s->suspendable = 0;
      if (c.mark == DATA_STAGE) s->stepVars().flags |= StepVars::DSTG_IN;
      if (c.mark == SCALE_ACROSS) s->stepVars().flags |= StepVars::SCALE_ACROSS;
    };
    // A step that is to be Preempted starts out Running and is moved on afterwards, so it has a
    // machine as a really preempted step would. Idle is the one starting state made without a
    // machine.
    const int first = c.state == Step::IDLE ? Step::IDLE : c.state == Step::PENDING ? Step::PENDING : Step::RUNNING;
    cmStep* s = step(j, (id + ".0").c_str(), first, first == Step::IDLE ? nullptr : local);
    prepare = nullptr;
    // Preempted by the system, or (to be resumed) by an administrator.
    if (c.state == Step::PREEMPTED) moveTo(s, Step::PREEMPTED, c.type == 1 ? "" : "localhost.99.0");
    // Taken before the command, so that a scale-across step can be compared with itself. In the
    // row for the system's preempted steps the origin is "localhost.99.0", and type 0 must not
    // empty it as it does for an ordinary step.
    const std::string origin = s->preemptOrigin.data();
    const bool userPreempted = queues().inUserPreempted(s), systemPreempted = queues().inSystemPreempted(s);
    // The reply is 0 in every row, also where the step is refused. Only the state, the queues and
    // the orders tell the outcomes apart.
    EXPECT_EQ(preempt(c.type, c.method, {s->id().data()}), 0);
    EXPECT_EQ(s->state, c.after) << Step::stateName(s->state);
    // An unchanged state is not enough here: for a step that is already Preempted, a command could
    // keep the state and still change who may resume it. Origin, count and both queues are
    // therefore checked too.
    if (c.mark == SCALE_ACROSS) {
      EXPECT_EQ(s->preemptOrigin.data(), origin) << "the step's preemption was changed";
      EXPECT_EQ(s->preempt_count, 0);
      EXPECT_EQ(queues().inUserPreempted(s), userPreempted);
      EXPECT_EQ(queues().inSystemPreempted(s), systemPreempted);
    }
    const std::vector<Order> got = deliveredOrders();
    if (c.number == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      // Fatal on purpose, since the lines below read got[0].
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].number, c.number);
      // The expected fields are the step id followed by the row's own. The third row makes job
      // localhost.3, so its order 133 must carry "localhost.3.0", "opadmin", "1": the step, the
      // requesting user (not the owner, alice) and the action. The action is not the method
      // number: methods 1, 2, 3 and 4 give "1", "0", "3" and "2".
      std::vector<std::string> want = {s->id().data()};
      want.insert(want.end(), c.fields.begin(), c.fields.end());
      EXPECT_EQ(got[0].fields, want);
    }
    if (c.number == 95) {
      // Held (type 0) waits for an administrator; not held is the scheduler's to resume.
      EXPECT_EQ(queues().inUserPreempted(s), c.type == 0);
      EXPECT_EQ(queues().inSystemPreempted(s), c.type == 2);
      // The suspension is counted when the order goes out, while the step is still Preempt
      // Pending, not when it is reported preempted.
      EXPECT_EQ(s->preempt_count, 1);
      EXPECT_EQ(std::string(s->preempt_log.view().preemption_history.data()).compare(0, 2, "P#"), 0) << s->preempt_log.view().preemption_history.data();
      // Under backfill the suspended step is also entered in the collection. The count can be
      // exactly 1 because each row empties the collection at its end.
      if (c.sched == BF) { EXPECT_EQ(JobStartPreemptCollection::instance()->pendingCount(), 1); }
    }
    // A vacate with a hold marks the step itself as well as the order. The number is tested first
    // because rows with other orders have fewer than two fields, and fields[1] would be out of
    // range for them.
    if (c.number == 133 && c.fields[1] == "3") { EXPECT_NE(s->flags & Step::SYSTEM_HOLD, 0); }
    if (c.number == 133 && c.fields[1] == "2") { EXPECT_NE(s->flags & Step::USER_HOLD, 0); }
    // Has to come before the next row changes scheduler_type, and it takes the step off the
    // machine that the rows share.
    end(s);
    // Emptied per row, not just in TearDown, or the next backfill suspension would find more than
    // its own entry. The loop asks for begin() anew each time, as the erased entry's iterator
    // can't be used again.
    JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
    while (col->pendingCount() > 0) col->erasePreemptPending(col->preemptPendingSet().begin());
  }
}

// These faults lie in the request as a whole, so the reply is -1 and no step is touched. That
// differs from a step that can't be preempted, which is passed over with a reply of 0.
TEST_F(PreemptBind, ARequestTheCommandCannotTakeWholeChangesNothing) {
  cmJob* j = job("localhost.30", "alice");
  cmStep* a = step(j, "localhost.30.0", Step::RUNNING, local);
  cmStep* b = step(j, "localhost.30.1", Step::RUNNING, local);
  struct Case {
    const char* name;
    int type, method;
    std::vector<std::string> steps;
    const char* user;
  } cases[] = {
      {"not an administrator", 0, 1, {"localhost.30.0"}, "alice"},
      {"an unknown type", 3, 1, {"localhost.30.0"}, "opadmin"},
      {"a method past 4", 0, 5, {"localhost.30.0"}, "opadmin"},
      {"a method below -1", 0, -2, {"localhost.30.0"}, "opadmin"},
      {"nothing named", 0, 1, {}, "opadmin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Apart from the row that names nothing, the rows name a running step that a correct request
    // would preempt, so the refusal comes from the one wrong value in the row.
    EXPECT_EQ(preempt(c.type, c.method, c.steps, c.user), -1);
    EXPECT_EQ(a->state, Step::RUNNING);
    EXPECT_TRUE(deliveredOrders().empty());
  }
  // A step id replaces every list: of alice's two steps only that one goes.
  EXPECT_EQ(preempt(0, 2, {}, "opadmin", {"alice"}, "localhost.30.1"), 0);
  // The user list names alice, who owns both steps. Had it been used, this step would have been
  // removed too and there would be two orders.
  EXPECT_EQ(a->state, Step::RUNNING);
  EXPECT_EQ(b->state, Step::REMOVE_PENDING);
  ASSERT_EQ(deliveredOrders().size(), 1u);
}

// Follows a suspended step through all its owners: the administrator's preempted steps, then the
// system's once resumed, then Resume Pending when the start collection takes it. A second step
// goes the other way, from the system to the administrator.
TEST_F(PreemptBind, ResumeHandsAStepAnAdministratorHeldBackToTheScheduler) {
  cmJob* j = job("localhost.40", "alice");
  cmStep* s = step(j, "localhost.40.0", Step::RUNNING, local);
  cmStep* sys = step(j, "localhost.40.1", Step::RUNNING, local);
  // Resuming a step that runs is refused for that step; the reply is still 0.
  EXPECT_EQ(preempt(1, -1, {"localhost.40.0"}), 0);
  EXPECT_EQ(s->state, Step::RUNNING);

  EXPECT_EQ(preempt(0, 0, {"localhost.40.0"}), 0);
  // Fatal, because the move to Preempted below stands for the daemon's answer to this pending
  // order and makes no sense from another state.
  ASSERT_EQ(s->state, Step::PREEMPT_PENDING);
  moveTo(s, Step::PREEMPTED);  // the job queue daemon reported it preempted
  ASSERT_TRUE(queues().inUserPreempted(s));
  // A step the system preempted becomes the administrator's with type 0.
  moveTo(sys, Step::PREEMPTED, "localhost.41.0");
  ASSERT_TRUE(queues().inSystemPreempted(sys));
  EXPECT_EQ(preempt(0, 0, {"localhost.40.1"}), 0);
  // Only the ownership changes: the step moves between the two queues and loses its origin, while
  // its state stays Preempted.
  EXPECT_TRUE(queues().inUserPreempted(sys));
  EXPECT_EQ(sys->preemptOrigin, string(""));
  EXPECT_EQ(sys->state, Step::PREEMPTED);

  // Drops the suspend order sent earlier, so that the check for no orders after the resume is
  // about the resume alone.
  clearOrders();
  EXPECT_EQ(preempt(1, -1, {"localhost.40.0"}), 0);
  EXPECT_TRUE(queues().inSystemPreempted(s));
  // With type 1 the step does not start to run. It joins the system's preempted steps with this
  // fixed text as origin, where a step preempted for another carries that step's id.
  EXPECT_EQ(s->preemptOrigin, string("user-initiated-unpreempted"));
  EXPECT_EQ(std::string(s->preempt_log.view().preemption_history.data()).substr(0, 2), "P#");
  // The newline in front of R# shows that the resumption was added as a line of its own after the
  // P# line, which is kept.
  EXPECT_NE(std::string(s->preempt_log.view().preemption_history.data()).find("\nR#"), std::string::npos) << s->preempt_log.view().preemption_history.data();
  EXPECT_TRUE(deliveredOrders().empty()) << "the scheduler resumes it, not the command";

  // The backfill scheduler's start collection resumes it when room returns: ResumeJob.
  cmModel::the().scheduler_type = BF;
  // The machine is put on the server path by both the set and the flag. The two are changed
  // together here and undone together below, so that they agree.
  daemon->server_path.insert(local);
  local->setFlag(cmMachine::ON_SERVERPATH);
  {
    // A collection local to this block, not the shared instance, so nothing of it remains after
    // the closing brace. The queues' lock is taken before the step's write lock, and they are
    // released in the opposite order.
    JobStartPreemptCollection c;
    std::vector<cmStep*> none;
    lock();
    Step::writeLock(s, "test", __LINE__);
    c.addStartingCMStep(s, none, none);
    Step::unlock(s, "test", __LINE__);
    unlock();
  }
  daemon->server_path.remove(local);
  local->clearFlag(cmMachine::ON_SERVERPATH);
  cmModel::the().scheduler_type = HAD;
  EXPECT_EQ(s->state, Step::RESUME_PENDING);
  const std::vector<Order> got = deliveredOrders();
  ASSERT_EQ(got.size(), 1u);
  // A resume order is number 96 and carries just the step id, while the suspend order 95 has one
  // more field.
  EXPECT_EQ(got[0].number, 96);
  EXPECT_EQ(got[0].fields, std::vector<std::string>{"localhost.40.0"});
}

// Needs no negotiator: a bare step and its log fields are enough. Consecutive resumptions leave
// one line, the latest, so that repeated attempts to resume don't make the history grow.
TEST(PreemptionHistory, AResumptionTakesThePlaceOfTheResumptionThatEndsTheHistory) {
  cmStep s;
  // Fills in the log fields and has the step write one line from them. Kind 0 gives P and 1 gives
  // R, a time of -1 is written as N/A, and source 1 as PM.
  auto record = [&](int kind, int64_t when, const char* by) {
    s.preempt_log.make().preempt_log_kind = kind;
    s.preempt_log.make().preempt_log_time = when;
    s.preempt_log.make().preempting_steps = by;
    s.preempt_log.make().resume_log_time = -1;
    s.preempt_log.make().preempt_log_source = 1;
    return s.generatePreemptionLog();
  };
  EXPECT_EQ(record(1, -1, "user"), 0);
  EXPECT_EQ(std::string(s.preempt_log.view().preemption_history.data()), "R#N/A#user#N/A#PM#\n");
  // The only line, a resumption, is replaced, not cut past the text's start.
  record(1, -1, "other");
  EXPECT_EQ(std::string(s.preempt_log.view().preemption_history.data()), "R#N/A#other#N/A#PM#\n");
  record(0, -1, "x");
  record(1, -1, "y");
  record(1, -1, "z");
  // The records were R other, P x, R y, R z. Only z finds a resumption at the end and replaces it,
  // so y is gone. The first R stays because a P line follows it, which leaves three lines.
  EXPECT_EQ(std::string(s.preempt_log.view().preemption_history.data()), "R#N/A#other#N/A#PM#\nP#N/A#x#N/A#PM#\nR#N/A#z#N/A#PM#\n");
  // Neither 7 nor 9 is a known value, so kind and source are both written as N/A. The name z is
  // still there from the last record, as only these two fields are changed.
  s.preempt_log.make().preempt_log_kind = 7;
  s.preempt_log.make().preempt_log_source = 9;
  s.generatePreemptionLog();
  EXPECT_NE(std::string(s.preempt_log.view().preemption_history.data()).find("\nN/A#N/A#z#N/A#N/A#\n"), std::string::npos);
}

// The reservations a bind command works on, and the unbindings asked of them.
struct Reservations : BindReservations {
  // Holds one reference to each reservation, taken in add() and given back in the destructor. Each
  // id should be added once, since a second add would replace the pointer and its reference would
  // not be released.
  std::map<std::string, Reservation*> held;
  std::vector<std::string> unbound;
  ~Reservations() override {
    for (auto& [id, r] : held) r->rel_ref("test");
  }
  // Returns the reservation so that a test can add users or partitions to it. By default it is
  // waiting, soft (mode 0) and owned by opadmin with no users, so alice may not use it until she
  // is added.
  Reservation* add(const char* id, int state = RESERVATION_WAITING, int mode = 0, const char* owner = "opadmin") {
    auto* r = new Reservation;
    r->get_ref("test");
    r->id = id;
    r->state = state;
    r->mode = mode;
    r->owner = owner;
    held[id] = r;
    return r;
  }
  // Takes a further reference for the caller, apart from the one the map holds. The match is exact
  // and no key has an occurrence number, so "localhost.5.r.5" can be found only if the command
  // looks up "localhost.5.r".
  Reservation* find(const string& id) override {
    auto it = held.find(id.data());
    if (it == held.end()) return nullptr;
    it->second->get_ref("JobBindInboundTransaction");
    return it->second;
  }
  // Records the step only if it was bound, so a call for an unbound step leaves no trace in the
  // list. The binding is cleared in both cases.
  void unbind_step(cmStep* s) override {
    if (s->reservationId.length()) unbound.push_back(s->id().data());
    s->reservationId = "";
    s->reservationBinding = Step::BIND_NONE;
  }
};

// Runs the bind command under backfill, because any other scheduler is refused before the
// reservation matters. The base class's TearDown takes the double and the scheduler setting back
// out.
class Bind : public PreemptBind {
 protected:
  void SetUp() override {
    PreemptBind::SetUp();
    cmModel::the().scheduler_type = BF;
    JobBindInboundTransaction::reservations = &doubles;
    // The command against a double of the reservations: the step queues' own binding (which
    // looks the negotiator's reservations up) stays out.
    daemon->stepQueues().on_enqueue = nullptr;
    daemon->stepQueues().on_dequeue = nullptr;
  }
  // Returns the command's reply. Method 0 leaves the choice of firm or soft to the reservation; to
  // unbind, pass an empty reservation and unbind 1.
  int bind(const char* reservation, const std::vector<std::string>& steps, const std::string& user,
           int method = 0, int unbind = 0) {
    ZqBindParms p;
    p.reservationId = reservation;
    p.bindingMethod = method;
    p.unbind = unbind;
    setList(p.steps, steps);
    return ask<JobBindInboundTransaction>(126, &p, user);
  }
  Reservations doubles;
};

// Faults of the reservation or the request give a code of their own and leave the step unbound.
// That is why one idle step can serve all the refused rows and then the accepted request.
TEST_F(Bind, TheReservationDecidesTheAnswer) {
  cmJob* j = job("localhost.50", "alice");
  cmStep* s = step(j, "localhost.50.0");
  // Alice is put on the list of the canceled and complete reservations as well, so that their rows
  // fail on the state and not for lack of permission.
  doubles.add("localhost.1.r", RESERVATION_WAITING, RESERVATION_FIRM)->users.insert(string("alice"));
  doubles.add("localhost.2.r", RESERVATION_CANCEL)->users.insert(string("alice"));
  doubles.add("localhost.3.r", RESERVATION_COMPLETE)->users.insert(string("alice"));
  doubles.add("localhost.4.r");  // alice may not use it
  Reservation* daily = doubles.add("localhost.5.r");
  daily->users.insert(string("alice"));
  ASSERT_EQ(daily->setRecurrence("0 9 * * *", 1000), ZQ_CRONTAB_OK);
  auto* current = new Reservation;
  // Occurrence 5 becomes the first one the reservation still has. So ".r.3" has passed and is
  // refused, while ".r.5" is the current one and can be bound.
  current->occurrenceId = 5;
  current->isOccurrence = 1;
  daily->setFirstOccurrence(current);  // now the reservation's
  struct Case {
    const char* name;
    const char* id;
    int answer;
  } cases[] = {
      {"no id", "", RESERVATION_NOT_EXIST},
      {"unknown", "localhost.9.r", RESERVATION_NOT_EXIST},
      {"an occurrence that has passed", "localhost.5.r.3", RESERVATION_NOT_EXIST},
      {"an occurrence of a one-time reservation", "localhost.1.r.0", RESERVATION_NOT_EXIST},
      {"canceled", "localhost.2.r", RESERVATION_WRONG_STATE},
      {"complete", "localhost.3.r", RESERVATION_WRONG_STATE},
      {"not alice's to use", "localhost.4.r", RESERVATION_NO_PERMISSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bind(c.id, {"localhost.50.0"}, "alice"), c.answer);
    EXPECT_EQ(s->reservationId, string(""));
    EXPECT_TRUE(deliveredOrders().empty());
  }
  // Another scheduler: -14, whatever the request.
  cmModel::the().scheduler_type = HAD;
  // The same request is accepted further down under backfill, so the scheduler alone causes this
  // answer.
  EXPECT_EQ(bind("localhost.1.r", {"localhost.50.0"}, "alice"), RESERVATION_SCHEDULER_NOT_SUPPORTED);
  cmModel::the().scheduler_type = BF;
  // A request that cannot be read: -5.
  Element* notParms = Element::allocate_int(7);
  // Sends a plain integer where the bind parameters belong. The element stays the test's own and
  // is freed after the call.
  EXPECT_EQ(ask<JobBindInboundTransaction>(126, notParms, "alice"), RESERVATION_REQUEST_NOT_RECEIVED);
  Element::free_elem(notParms);

  // Accepted: bound with the reservation's default method (firm), and its daemon told.
  EXPECT_EQ(bind("localhost.1.r", {"localhost.50.0"}, "alice"), RESERVATION_OK);
  EXPECT_EQ(s->reservationId, string("localhost.1.r"));
  EXPECT_EQ(s->reservationBinding, Step::BIND_FIRM);
  std::vector<Order> got = deliveredOrders();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].number, 126);
  // The fields are step, reservation and binding. The request gave method 0, so the "4" comes from
  // the firm mode of the reservation; an unbinding has "0" in this place.
  EXPECT_EQ(got[0].fields, (std::vector<std::string>{"localhost.50.0", "localhost.1.r", "4"}));
  // The current occurrence of the recurring one, by an administrator (not on its list).
  clearOrders();
  EXPECT_EQ(bind("localhost.5.r.5", {"localhost.50.0"}, "opadmin", Step::BIND_FIRM), RESERVATION_OK);
  EXPECT_EQ(s->reservationId, string("localhost.5.r.5"));
  // One entry, not two: the first binding had nothing to undo. Moving to another reservation goes
  // through unbind_step before the new id is set.
  EXPECT_EQ(doubles.unbound, std::vector<std::string>{"localhost.50.0"}) << "unbound from the first first";
}

// Once the reservation itself is acceptable, the reply is 0 whatever becomes of the steps. A
// refused step shows only in its unchanged reservationId and in the missing order.
TEST_F(Bind, EachStepIsCheckedOnItsOwn) {
  doubles.add("localhost.1.r", RESERVATION_WAITING, 0)->users.insert(string("alice"));
  // The base partition makes this a Grallix reservation. It has no users, so the requests for it
  // below come from opadmin.
  doubles.add("localhost.6.r", RESERVATION_WAITING, 0)->basePartitions.insert(string("bp0"));
  cmJob* j = job("localhost.60", "alice");
  cmStep* idle = step(j, "localhost.60.0");
  cmStep* running = step(j, "localhost.60.1", Step::RUNNING, local);
  cmJob* other = job("localhost.61", "bob");
  cmStep* bobs = step(other, "localhost.61.0");
  prepare = [](cmStep* s) { s->jobType = Step::JOB_GRALLIX; };
  cmStep* gx = step(job("localhost.62", "alice"), "localhost.62.0");
  prepare = nullptr;

  // Bob's and the running step are left out, the idle one is bound (soft by default).
  EXPECT_EQ(bind("localhost.1.r", {"localhost.60.0", "localhost.60.1", "localhost.61.0", "localhost.62.0"}, "alice"),
            0);
  EXPECT_EQ(idle->reservationId, string("localhost.1.r"));
  EXPECT_EQ(idle->reservationBinding, Step::BIND_SOFT);
  // Each is left out for a different reason: one is running, one belongs to bob, and one is a
  // Grallix step while the reservation is not for Grallix.
  for (cmStep* s : {running, bobs, gx}) EXPECT_EQ(s->reservationId, string("")) << s->id().data();
  EXPECT_EQ(deliveredOrders().size(), 1u);

  // Bound already with this method: refused; with another: bound again.
  clearOrders();
  EXPECT_EQ(bind("localhost.1.r", {"localhost.60.0"}, "alice", Step::BIND_SOFT), 0);
  EXPECT_TRUE(deliveredOrders().empty());
  EXPECT_EQ(bind("localhost.1.r", {"localhost.60.0"}, "alice", Step::BIND_FIRM), 0);
  EXPECT_EQ(idle->reservationBinding, Step::BIND_FIRM);
  EXPECT_EQ(deliveredOrders().size(), 1u);

  // A recurring step is not bound softly; a Grallix step only to a Grallix reservation.
  clearOrders();
  bobs->recurring = 1;
  // Sent by opadmin, who may bind bob's step, so that ownership can't be the reason for the
  // refusal and only the soft binding of a recurring step is left.
  EXPECT_EQ(bind("localhost.1.r", {"localhost.61.0"}, "opadmin", Step::BIND_SOFT), 0);
  EXPECT_EQ(bind("localhost.6.r", {"localhost.60.0"}, "opadmin"), 0);
  // The idle step keeps its earlier binding: the mismatch is found before the old reservation is
  // given up.
  EXPECT_EQ(idle->reservationId, string("localhost.1.r"));
  EXPECT_EQ(bind("localhost.6.r", {"localhost.62.0"}, "opadmin"), 0);
  EXPECT_EQ(gx->reservationId, string("localhost.6.r"));
  EXPECT_EQ(bobs->reservationId, string(""));

  // Unbinding: one that is bound loses its binding (126 with no reservation), one that is not
  // is left alone, and bob's is not alice's to unbind.
  clearOrders();
  // Set directly and not by a command, so that bob's step has a binding to lose without an order
  // being sent for it.
  bobs->reservationId = "localhost.1.r";
  EXPECT_EQ(bind("", {"localhost.60.0", "localhost.60.1", "localhost.61.0"}, "alice", 0, 1), 0);
  EXPECT_EQ(idle->reservationId, string(""));
  EXPECT_EQ(bobs->reservationId, string("localhost.1.r"));
  std::vector<Order> got = deliveredOrders();
  ASSERT_EQ(got.size(), 1u);
  // The order has the same three fields as a binding, with an empty reservation and "0". The
  // running step was not bound and bob's is not alice's, so this is the only order.
  EXPECT_EQ(got[0].fields, (std::vector<std::string>{"localhost.60.0", "", "0"}));
  bobs->reservationId = "";
}

TEST_F(Bind, UnbindingACompletedStepIsRefused) {
  cmJob* j = job("localhost.70", "alice");
  // The id is set while the step is being made, as a bind command would not take a step that is
  // already completed.
  prepare = [](cmStep* s) { s->reservationId = "localhost.1.r"; };
  cmStep* done = step(j, "localhost.70.0", Step::COMPLETED);
  prepare = nullptr;
  EXPECT_EQ(bind("", {"localhost.70.0"}, "alice", 0, 1), 0);
  // The reply is 0 as for other refused steps, so the kept id, the empty unbound list and the
  // absence of orders are what show the refusal.
  EXPECT_EQ(done->reservationId, string("localhost.1.r"));
  EXPECT_TRUE(doubles.unbound.empty());
  EXPECT_TRUE(deliveredOrders().empty());
  done->reservationId = "";
}

}  // namespace
