// The step life cycle's transition table: every step state with every status code it acts on
// (and the states that take reports without a change), for batch and interactive jobs, with
// what the table asks of the daemon recorded in order and the reporting machine's code after.
// Then the step-level transitions over several machines, and the notification filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "schedd/steps/Notification.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/daemon/ZmDaemon.h"
#include "tests/schedd/ScheddRecordsFixture.h"

namespace {

// Records each action as a word: "state:N", "messages:I", "reject:I", "remove", "vacate",
// "complete", "enqueue", "cm:N", "mail:I", "api", "store", "preempt", "cosched:N".
class Recorder : public lifecycle::Actions {
 public:
  std::string trace;
  void add(const std::string& w) { trace += (trace.empty() ? "" : " ") + w; }
  void requeueStep(ScheddStep* r, int state) override {
    r->step()->changeState(state, 1700000500);
    add("state:" + std::to_string(state));
  }
  void setStepMessages(ScheddStep*, int i) override { add("messages:" + std::to_string(i)); }
  void rejectStep(ScheddStep*, int i) override { add("reject:" + std::to_string(i)); }
  void removeStep(ScheddStep*) override { add("remove"); }
  void vacateStep(ScheddStep*) override { add("vacate"); }
  void handleCompletion(ScheddStep*) override { add("complete"); }
  void tryToEnqueue(ScheddStep*) override { add("enqueue"); }
  void tellCM(ScheddStep*, int state) override { add("cm:" + std::to_string(state)); }
  void notifyUser(ScheddStep*, int id, int) override { add("mail:" + std::to_string(id)); }
  void tellAPI(ScheddStep*) override { add("api"); }
  void store(ScheddStep*) override { add("store"); }
  void sendPreemptOrder(ScheddStep*) override { add("preempt"); }
  void terminateCoscheduleSteps(ScheddStep*, int code) override {
    add("cosched:" + std::to_string(code));
  }
};

class LifeCycle : public ScheddRecordsTest {
 protected:
  // A step of a batch or interactive job in state on machines whose codes are given.
  ScheddStep* stepIn(int state, bool interactive, std::vector<int> codes, int jobType = 0,
                     int varFlags = 0) {
    drop();
    job_ = new Job;
    job_->get_ref("test");
    job_->name = "node1.example.7";
    job_->interactive = interactive;
    auto* s = new Step;
    s->stepId = "node1.example.7.0";
    s->state = state;
    s->jobType = jobType;
    s->stepVars().flags = varFlags;
    job_->addStep(s);
    for (size_t i = 0; i < codes.size(); ++i) {
      ZqMachine* m = machine(("exec" + std::to_string(i)).c_str());
      s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
      s->machines.associations.last->elem->attribute->state_code = codes[i];
    }
    sjob_ = new ScheddJob(job_);
    sjob_->get_ref("test");
    record_ = new ScheddStep(s, sjob_);
    record_->get_stepRef("test");
    dispatch::createMachineList(record_);
    return record_;
  }
  void drop() {
    if (record_) record_->rel_stepRef("test");
    if (sjob_) sjob_->dropRef("test");
    if (job_) job_->rel_ref("test");
    record_ = nullptr;
    sjob_ = nullptr;
    job_ = nullptr;
  }
  void TearDown() override {
    drop();
    ScheddRecordsTest::TearDown();
  }
  // A machine's report: its code copied into the stored status, then the table.
  std::string report(int index, int code) {
    Recorder rec;
    Status* st = dispatch::statusOf(record_, record_->machines[static_cast<size_t>(index)]);
    st->state_code = code;
    lifecycle::updateJobStatus(rec, record_, code, index);
    return rec.trace;
  }
  int codeAt(int i) { return dispatch::codeAt(record_, i); }

  Job* job_ = nullptr;
  ScheddJob* sjob_ = nullptr;
  ScheddStep* record_ = nullptr;
};

constexpr int kKeep = -1;  // the machine keeps the reported code

struct Row {
  int state, code;
  bool interactive;
  const char* trace;
  int machineAfter;  // kKeep: the reported code
};

// The whole table, one machine per step (the multi-machine conditions follow below).
const Row kTable[] = {
    // Idle and its second code: removal reports end it, and for interactive jobs rejection
    // and vacate reports too.
    {Step::IDLE, 13, false, "remove", kKeep},
    {Step::IDLE, 12, false, "", kKeep},
    {Step::IDLE, 12, true, "remove", kKeep},
    {Step::IDLE, 15, true, "remove", kKeep},
    {Step::IDLE, 15, false, "", kKeep},
    {Step::IDLE, 2, false, "", kKeep},
    {Step::IDLE2, 13, false, "remove", kKeep},
    {Step::IDLE2, 15, true, "remove", kKeep},
    // Pending.
    {Step::PENDING, 1, false, "", kKeep},
    {Step::PENDING, 2, false, "enqueue", 2},
    {Step::PENDING, 2, true, "state:3 api cm:3 mail:4 store", 2},
    {Step::PENDING, 3, false, "state:3 cm:3 mail:4 store", 4},
    {Step::PENDING, 4, false, "state:3 cm:3 mail:4 store", 4},
    {Step::PENDING, 18, false, "", kKeep},
    // the end rule, with its interactive forms
    {Step::PENDING, 11, false, "complete", 11},
    {Step::PENDING, 11, true, "complete", 11},
    {Step::PENDING, 12, false, "state:5 reject:0", 0},
    {Step::PENDING, 12, true, "messages:0 remove", 13},
    {Step::PENDING, 13, false, "remove", 13},
    {Step::PENDING, 13, true, "messages:0 remove", 13},
    {Step::PENDING, 14, false, "vacate", kKeep},
    {Step::PENDING, 14, true, "messages:0 remove", kKeep},
    {Step::PENDING, 15, false, "vacate", 0},
    {Step::PENDING, 15, true, "messages:0 remove", 13},
    {Step::PENDING, 16, false, "remove", 13},
    {Step::PENDING, 16, true, "remove", 13},
    // Starting.
    {Step::STARTING, 2, false, "", kKeep},
    {Step::STARTING, 3, false, "state:3 cm:3 mail:4 store", 4},
    {Step::STARTING, 4, false, "state:3 cm:3 mail:4 store", 4},
    {Step::STARTING, 11, false, "complete", 11},
    {Step::STARTING, 12, false, "state:5 reject:0", 0},
    {Step::STARTING, 16, false, "remove", 13},
    // Running: 16 is handled apart (its message below).
    {Step::RUNNING, 4, false, "", kKeep},
    {Step::RUNNING, 11, false, "complete", 11},
    {Step::RUNNING, 13, false, "remove", 13},
    {Step::RUNNING, 14, false, "vacate", kKeep},
    {Step::RUNNING, 15, true, "messages:0 remove", 13},
    {Step::RUNNING, 16, false, "remove", 13},
    // Complete Pending.
    {Step::COMPLETE_PENDING, 1, false, "complete", kKeep},
    {Step::COMPLETE_PENDING, 4, false, "complete", kKeep},
    {Step::COMPLETE_PENDING, 18, false, "complete", kKeep},
    {Step::COMPLETE_PENDING, 11, false, "complete", 11},
    {Step::COMPLETE_PENDING, 13, false, "remove", 13},
    // Reject Pending.
    {Step::REJECT_PENDING, 2, false, "reject:0", kKeep},
    {Step::REJECT_PENDING, 18, false, "reject:0", kKeep},
    {Step::REJECT_PENDING, 11, false, "reject:0", 0},
    {Step::REJECT_PENDING, 12, false, "reject:0", 0},
    {Step::REJECT_PENDING, 12, true, "messages:0 remove", 13},
    {Step::REJECT_PENDING, 15, false, "reject:0", 0},
    {Step::REJECT_PENDING, 15, true, "messages:0 remove", 13},
    {Step::REJECT_PENDING, 13, false, "remove", 13},
    {Step::REJECT_PENDING, 16, true, "remove", 13},
    {Step::REJECT_PENDING, 14, false, "reject:0", kKeep},
    {Step::REJECT_PENDING, 14, true, "messages:0 remove", kKeep},
    {Step::REJECT_PENDING, 0, false, "", kKeep},
    // Remove Pending.
    {Step::REMOVE_PENDING, 3, false, "remove", kKeep},
    {Step::REMOVE_PENDING, 14, false, "remove", kKeep},
    {Step::REMOVE_PENDING, 18, false, "remove", kKeep},
    {Step::REMOVE_PENDING, 11, false, "remove", 13},
    {Step::REMOVE_PENDING, 12, true, "remove", 13},
    {Step::REMOVE_PENDING, 15, false, "remove", 13},
    {Step::REMOVE_PENDING, 16, false, "remove", 13},
    {Step::REMOVE_PENDING, 0, false, "", kKeep},
    // Vacate Pending.
    {Step::VACATE_PENDING, 1, false, "vacate", kKeep},
    {Step::VACATE_PENDING, 18, false, "vacate", kKeep},
    {Step::VACATE_PENDING, 11, false, "vacate", 0},
    {Step::VACATE_PENDING, 11, true, "messages:0 remove", 13},
    {Step::VACATE_PENDING, 12, false, "vacate", 0},
    {Step::VACATE_PENDING, 15, true, "messages:0 remove", 13},
    {Step::VACATE_PENDING, 13, false, "remove", 13},
    {Step::VACATE_PENDING, 16, false, "remove", 13},
    {Step::VACATE_PENDING, 14, false, "vacate", kKeep},
    {Step::VACATE_PENDING, 14, true, "messages:0 remove", kKeep},
    // Preempted: reports of a live machine resume it.
    {Step::PREEMPTED, 1, false, "state:22", 1},
    {Step::PREEMPTED, 2, false, "state:22", 2},
    {Step::PREEMPTED, 3, false, "state:22 state:3 cm:3 store", 4},
    {Step::PREEMPTED, 4, false, "state:22 state:3 cm:3 store", 4},
    {Step::PREEMPTED, 11, false, "complete", 11},
    {Step::PREEMPTED, 15, false, "vacate", 0},
    // Preempt Pending.
    {Step::PREEMPT_PENDING, 2, false, "enqueue", 2},
    {Step::PREEMPT_PENDING, 2, true, "", kKeep},
    {Step::PREEMPT_PENDING, 18, false, "state:20 cm:20 store", 18},
    {Step::PREEMPT_PENDING, 4, false, "", kKeep},
    {Step::PREEMPT_PENDING, 13, false, "remove", 13},
    // Resume Pending: back to Pending when every machine is pending or ready.
    {Step::RESUME_PENDING, 1, false, "state:1 cm:1 enqueue store", 1},
    {Step::RESUME_PENDING, 2, true, "state:1 cm:1 state:3 api cm:3 mail:4 store store", 2},
    {Step::RESUME_PENDING, 3, false, "state:3 cm:3 store", 4},
    {Step::RESUME_PENDING, 4, false, "state:3 cm:3 store", 4},
    {Step::RESUME_PENDING, 12, false, "state:5 reject:0", 0},
    {Step::RESUME_PENDING, 18, false, "", kKeep},
};

TEST_F(LifeCycle, EveryStateAndCodeOfTheTable) {
  for (const Row& k : kTable) {
    SCOPED_TRACE(std::string(Step::stateName(k.state)) + " <- " + std::to_string(k.code) +
                 (k.interactive ? " (interactive)" : ""));
    stepIn(k.state, k.interactive, {Status::PENDING});
    EXPECT_EQ(report(0, k.code), k.trace);
    EXPECT_EQ(codeAt(0), k.machineAfter == kKeep ? k.code : k.machineAfter);
  }
}

// Ended, held and the other states take every report without a change.
TEST_F(LifeCycle, StatesWithoutHandlerTakeReportsWithoutAChange) {
  for (int state : {8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19})
    for (int code = 0; code <= 18; ++code) {
      SCOPED_TRACE(std::to_string(state) + " <- " + std::to_string(code));
      stepIn(state, false, {Status::RUNNING});
      EXPECT_EQ(report(0, code), "");
      EXPECT_EQ(record_->step()->state, state);
    }
}

// In Running, a report that the execute side ended the step marks the step's messages.
TEST_F(LifeCycle, EndedOnTheExecuteSideAppendsTheSystemName) {
  stepIn(Step::RUNNING, false, {Status::RUNNING});
  record_->step()->setMessages("ended:");
  report(0, Status::ENDED_EXECUTE_SIDE);
  EXPECT_EQ(std::string(record_->step()->getMessages().data()), "ended:Zorqen");
}

TEST_F(LifeCycle, SeveralMachines) {
  // An interactive step runs once every machine is ready, not before.
  stepIn(Step::PENDING, true, {1, 1});
  EXPECT_EQ(report(0, 2), "");
  EXPECT_EQ(report(1, 2), "state:3 api cm:3 mail:4 store");
  // A batch step runs once machine 0 runs, whatever the others report.
  stepIn(Step::STARTING, false, {2, 2});
  EXPECT_EQ(report(1, 4), "");
  EXPECT_EQ(report(0, 4), "state:3 cm:3 mail:4 store");
  // Running reported while pending: the machines still pending become ready.
  stepIn(Step::PENDING, false, {1, 1, 2});
  EXPECT_EQ(report(0, 3), "state:3 cm:3 mail:4 store");
  EXPECT_EQ(codeAt(0), 4);
  EXPECT_EQ(codeAt(1), 2);
  EXPECT_EQ(codeAt(2), 2);
  // Preempted once every machine is; a parallel batch step's machine 0 gets the order last.
  stepIn(Step::PREEMPT_PENDING, false, {4, 18, 4}, Step::JOB_PARALLEL);
  EXPECT_EQ(report(2, 18), "preempt");
  EXPECT_EQ(report(0, 18), "state:20 cm:20 store");
  stepIn(Step::PREEMPT_PENDING, false, {4, 4, 4});
  EXPECT_EQ(report(2, 18), "");
  // Resuming: ready and running machines make it Running; pending and running ones nothing.
  stepIn(Step::RESUME_PENDING, false, {4, 4});
  EXPECT_EQ(report(1, 2), "state:3 cm:3 store");
  stepIn(Step::RESUME_PENDING, false, {4, 4});
  EXPECT_EQ(report(1, 1), "");
}

// Co-scheduled steps end their partners when a machine rejects, vacates or removes them
// while they are active; not once they are stopping.
TEST_F(LifeCycle, CoScheduledPartnersEndWithTheStep) {
  struct Case {
    int state, code;
    const char* last;
  } cases[] = {
      {Step::RUNNING, 15, "cosched:15"},
      {Step::PENDING, 12, "cosched:15"},
      {Step::PREEMPTED, 13, "cosched:13"},
      {Step::RUNNING, 11, "complete"},
      {Step::REMOVE_PENDING, 13, "remove"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.state) + " <- " + std::to_string(k.code));
    stepIn(k.state, false, {Status::RUNNING}, 0, StepVars::COSCHEDULED);
    std::string t = report(0, k.code);
    EXPECT_EQ(t.substr(t.rfind(' ') == std::string::npos ? 0 : t.rfind(' ') + 1), k.last) << t;
  }
}

TEST(Notification, TheSettingChoosesTheMail) {
  using notification::wanted;
  struct Case {
    int setting, id, state, code;
    bool anyError, mail;
  } cases[] = {
      {StepVars::NOTIFY_ALWAYS, 1, Step::VACATED, 0, false, true},
      {StepVars::NOTIFY_ERROR, 1, Step::COMPLETED, 3 << 8, false, false},
      {StepVars::NOTIFY_ERROR, 1, Step::COMPLETED, 9, false, true},
      {StepVars::NOTIFY_ERROR, 1, Step::COMPLETED, 0, true, true},
      {StepVars::NOTIFY_ERROR, 2, Step::NOT_RUN, 0, false, true},
      {StepVars::NOTIFY_ERROR, 3, Step::REJECTED, 0, false, true},
      {StepVars::NOTIFY_COMPLETE, 1, Step::COMPLETED, 0, false, true},
      {StepVars::NOTIFY_COMPLETE, 1, Step::VACATED, 0, false, false},
      {StepVars::NOTIFY_COMPLETE, 0, Step::REMOVED, 0, false, true},
      {StepVars::NOTIFY_START, 1, Step::COMPLETED, 0, true, false},
      {StepVars::NOTIFY_NEVER, 3, Step::REMOVED, 0, true, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(wanted(k.setting, k.id, k.state, k.code, k.anyError), k.mail)
        << k.setting << " " << k.id << " " << k.state;
  // The numbers every program uses for the settings.
  EXPECT_EQ(StepVars::NOTIFY_START, 2);
  EXPECT_EQ(StepVars::NOTIFY_COMPLETE, 4);
}

TEST(Notification, AddressesAreCheckedAsAddresses) {
  for (const char* good : {"alice", "alice@host.example", "a.b+c@h-1.example, bob"})
    EXPECT_TRUE(notification::validAddresses(good)) << good;
  for (const char* bad : {"", "-oQ/tmp/x", "alice@", "a|b", "x\ny@h", "\"a b\"@h", "a@b@c",
                          "/etc/passwd", "alice@-host"})
    EXPECT_FALSE(notification::validAddresses(bad)) << bad;
  EXPECT_EQ(std::string(notification::durationLine("Real Time:", 86400 + 3661).data()),
            "               Real Time:   1 01:01:01\n");
}

}  // namespace
