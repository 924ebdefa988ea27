// The test of a step whose machines are chosen against every limit it meets in the window of
// virtual spaces, with the requirements laid by others counted: each limit refuses with its
// log line, an unlimited one is skipped, consumables by preempt method and without wrapping,
// and a coscheduled group tested by its ends, each step with the ones before it counted.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "tests/cm/PlacementFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using zqtest::PlacementFixture;

// Steps here are built by on(), which places a step on its machine without scheduling it, so the
// counts a test meets are the ones it sets by hand.
class RequirementsTestTest : public PlacementFixture {
 protected:
  // The window covers spaces 0 to 2, all three that are laid out. The local machine gets no limit
  // on scheduled steps (-1), so a test about another limit is not refused there first.
  void SetUp() override {
    PlacementFixture::SetUp();
    spacesAt({kNow, 1100, 1200});
    setSpaceWindow(0, 2);
    local->max_jobs_scheduled = -1;
  }
  // An idle step of class cls with one node of tasks initiators on m; its class has
  // initiators to spare unless a test says otherwise.
  cmStep* on(const char* id, cmMachine* m, int tasks = 1, const char* cls = "small") {
    cmStep* s = idle(id, cls, {{tasks}});
    nodeOf(s)->addMachine(m);
    // A count of 0 would refuse the step at the class initiators before the limit under test is
    // reached. Another value, such as the -1 or 1 a test has set, is left alone, so a test that
    // wants 0 must set it after this call.
    if (s->class_rec->num_init_avail.getReal() == 0) s->class_rec->num_init_avail.setReal(1000);
    return s;
  }
};

// One limit with the state that triggers it. The loop runs make, the test, the checks and then
// undo, in that order.
struct LimitCase {
  const char* name;
  // Makes the machine and the step and sets the limit; the step's own records are shared
  // by every case, so each case puts back what it changed.
  std::function<cmStep*()> make;
  // Empty where make touches just a machine of its own, since no other case uses that machine.
  std::function<void()> undo;
  BackfillPreemptMethod method;
  bool fits;
  // Matched as part of the captured log, so the numbers in it also prove which counts the test
  // added up.
  std::string line;
};

TEST_F(RequirementsTestTest, EachLimitRefusesWithItsLine) {
  cmMachine* schedd = local;
  // Made just to reach the user, group and class records that the later steps of alike owner and
  // class share; the probe itself is never tested.
  cmStep* probe = idle("probe.1.0");
  UserRec* user = probe->user_rec;
  GroupRec* group = probe->group_rec;
  ClassRec* cls = probe->class_rec;
  AuxClassRec* uclass = probe->user_class_rec;
  // Read before a case changes them, because the undo functions put these values back.
  const int userMax = user->maxjobs, groupMax = group->maxjobs, uclassMax = uclass->maxjobs, classMax = cls->maxjobs;
  const std::vector<LimitCase> cases = {
      {"job queue daemon's steps", [&] {
         // One step counted and one needed make 2, over the limit of 1.
         schedd->max_jobs_scheduled = 1;
         schedd->steps_scheduled.increaseVirtual(1);
         return on("q1.1.0", exec("q1"));
       }, [&] {
         schedd->max_jobs_scheduled = -1;
         schedd->steps_scheduled.decreaseVirtual(1);
       }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=0 virt=1 max=1)"},
      {"user's running steps with a requirement laid", [&] {
         user->maxjobs = 2;
         user->steps_running.increaseVirtual(1);
         // This requirement tips the case: 1 virtual + 1 needed would just fit the limit of 2, and
         // the 1 laid makes it 3.
         user->steps_running.increaseRequirement(1);
         return on("q2.1.0", exec("q2"));
       }, [&] {
         user->maxjobs = userMax;
         user->steps_running.decreaseVirtual(1);
         user->steps_running.resetRequirement();
       }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=1 virt=1 max=2)"},
      {"an unlimited user", [&] {
         user->maxjobs = -1;
         // With 1000 steps already counted, any real limit below 1001 would refuse; -1 must
         // therefore be read as no limit and not compared as a number.
         user->steps_running.increaseVirtual(1000);
         return on("q3.1.0", exec("q3"));
       }, [&] {
         user->maxjobs = userMax;
         user->steps_running.decreaseVirtual(1000);
       }, TERMINATE, true,
       "PMPT LOG: test_schedule_with_requirements(q3.1.0) - There is solution."},
      {"group's running steps", [&] {
         group->maxjobs = 1;
         group->steps_running.increaseVirtual(1);
         return on("q4.1.0", exec("q4"));
       }, [&] {
         group->maxjobs = groupMax;
         group->steps_running.decreaseVirtual(1);
       }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
      {"the user's steps in the class", [&] {
         // Zero is a real limit, unlike -1: nothing is counted or laid, yet the first step is
         // refused because 1 is over 0.
         uclass->maxjobs = 0;
         return on("q5.1.0", exec("q5"));
       }, [&] { uclass->maxjobs = uclassMax; }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step needs 1 req=0 virt=0 max=0)"},
      {"class's running steps", [&] {
         cls->maxjobs = 0;
         return on("q6.1.0", exec("q6"));
       }, [&] { cls->maxjobs = classMax; }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 req=0 virt=0 max=0)"},
      {"user's tasks", [&] {
         user->max_total_tasks = 3;
         // Tasks are counted here, not steps: 1 virtual + 1 laid + 2 needed is 4, over 3. Without
         // the laid one the sum would be exactly 3 and fit.
         user->cur_total_tasks.increaseVirtual(1);
         user->cur_total_tasks.increaseRequirement(1);
         return on("q7.1.0", exec("q7"), 2);
       }, [&] {
         user->max_total_tasks = -1;
         user->cur_total_tasks.decreaseVirtual(1);
         user->cur_total_tasks.resetRequirement();
       }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs 2 req=1 virt=1 max=3)"},
      {"class initiators", [&] {
         cmStep* s = on("q8.1.0", exec("q8"), 2);
         // This record holds what is still available, not a maximum with a use beside it, so the 2
         // needed are compared with 1 and the expected line has no virt part. It is set after
         // on(), and undo returns it to the 1000 that the later cases rely on.
         cls->num_init_avail.setReal(1);
         return s;
       }, [&] { cls->num_init_avail.setReal(1000); }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs 2 req=0 max=1)"},
      {"a machine off the server path", [&] {
         cmMachine* m = exec("q9");
         m->clearFlag(cmMachine::ON_SERVERPATH);
         return on("q9.1.0", m);
       }, [] {}, TERMINATE, false, "PMPT LOG: test_schedule_with_requirements() - machine q9 is not on serverpath"},
      {"an exclusive step where a step runs", [&] {
         cmMachine* m = exec("q10");
         // The machine has starters to spare for one more step; the refusal comes from the step's
         // wish to be alone, while one step is already counted there.
         m->steps_running.increaseVirtual(1);
         cmStep* s = on("q10.1.0", m);
         s->machineSharing = 3;
         return s;
       }, [] {}, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=q10 step needs exclusive=TRUE "
       "req=0 virt=0 step_running_req=0 steps_running_virtual=1)"},
      {"any step where an exclusive step is laid", [&] {
         cmMachine* m = exec("q11");
         // The mirror of the case before: the step shares willingly, but an exclusive use is laid
         // on the machine, and a requirement blocks just as a running exclusive step would.
         m->exclusive_use.increaseRequirement(1);
         return on("q11.1.0", m);
       }, [] {}, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=q11 step needs exclusive=FALSE "
       "req=1 virt=0 step_running_req=0 steps_running_virtual=0)"},
      {"starters", [&] {
         cmMachine* m = exec("q12", 4);
         m->tasks_running.increaseVirtual(2);
         // 2 virtual + 1 laid + 2 needed is 5, over 4 starters; without the laid task the step
         // would fit exactly.
         m->tasks_running.increaseRequirement(1);
         return on("q12.1.0", m, 2);
       }, [] {}, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=q12 step needs 2 req=1 "
       "virt=2 max=4)"},
      {"starters against a node of 2147483647 tasks", [&] {
         cmMachine* m = exec("q16", 4);
         // Adding these 2 to 2147483647 does not fit a 32-bit int. A sum that wrapped would turn
         // negative, look smaller than 4 and let the step through.
         m->tasks_running.increaseVirtual(2);
         cmStep* s = on("q16.1.0", m, INT_MAX);
         // Lifts the initiator limit, which would otherwise refuse so many tasks before the
         // starters are looked at.
         cls->num_init_avail.setReal(-1);
         return s;
       }, [&] { cls->num_init_avail.setReal(1000); }, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=q16 step needs "
       "2147483647 req=0 virt=2 max=4)"},
      {"the run class", [&] {
         cmMachine* m = exec("q13", 8, {{"small", 2}, {"big", 6}});
         // The machine has 8 starters, so they are no obstacle; its share for class small is 2,
         // and 1 counted + 2 needed is 3.
         runclass(m, "small")->steps.increaseVirtual(1);
         return on("q13.1.0", m, 2);
       }, [] {}, TERMINATE, false,
       "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=q13 rcr=small step needs 2 req=0 "
       "virt=1 max=2)"},
      {"a reservation in one space of the window", [&] {
         cmMachine* m = exec("q14");
         // The reservation is counted in space 2 alone, the last of the window, so a test that
         // looked just at the first space would miss it.
         m->reservation_count.increaseVirtual(1, 2, 2);
         // The count makes the overlap; the list supplies the name that the log line reports.
         m->get_reservation_list().insert("q14.7.r");
         return on("q14.1.0", m);
       }, [] {}, TERMINATE, false, "PMPT LOG: test_schedule_with_requirements() - overlap with q14.7.r"},
      {"START_CLASS, without a line of its own", [&] {
         // The counts leave room, with 4 places for class gated and 8 starters, so the refusal
         // must come from the START_CLASS expression while a step of class big is counted.
         cmMachine* m = exec("q15", 8, {{"gated", 4}, {"big", 4}});
         runclass(m, "big")->steps.increaseVirtual(1);
         return on("q15.1.0", m, 1, "gated");
       }, [] {}, TERMINATE, false, "cannot run on machine q15 because of the START_CLASS[gated]"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a line from an earlier case cannot satisfy this one.
    LogCapture log(D_NEGOTIATE);
    cmStep* s = c.make();
    EXPECT_EQ(hard->test_schedule_with_requirements(s, c.method), c.fits);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    if (!c.fits) {
      EXPECT_FALSE(log.contains("There is solution.")) << "the first failure ends the test";
    }
    // Reached even when a check above fails, since EXPECT does not leave the loop; otherwise one
    // failure would leave its limit in the shared records and upset the cases after it.
    c.undo();
  }
}

TEST_F(RequirementsTestTest, AdaptersAndCpusCountWhatIsLaid) {
  cmMachine* m = exec("m1");
  ZqAdapter* sw = adapter(m, "sw0", 1);
  // The adapter is set up with one window and this uses it up, leaving none for the step's own
  // usage of sw0.
  sw->windowUse.increaseVirtual(1);
  cmStep* s = on("m1.1.0", m);
  auto* u = new ZqAdapterUsage;
  u->adapterName = "sw0";
  u->mode = ZqAdapterUsage::MODE_US;
  nodeOf(s)->machineUsage(m)->addAdapterUsage(u);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, TERMINATE));
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked"));
  }
  // The window is still taken, so the step passes here just because its adapter check is skipped.
  s->resources_taken = 1;
  EXPECT_TRUE(hard->do_test_schedule_with_requirements(s, TERMINATE)) << "a step holding its windows skips adapters";
  s->resources_taken = 0;
  // Frees the window, so that the refusal further down can come from the CPUs alone.
  sw->windowUse.decreaseVirtual(1);

  modules(m, 4, 2);
  CpuUsage* cpu = newCpuUsage(BitArray(4, 0));
  cpu->cpus.set(1);
  nodeOf(s)->machineUsage(m)->assignAffinityUsages(*cpu);
  // The same usage is assigned to the step and laid on the machine, so CPU 1 is wanted twice.
  m->affinity.cpuManager()->increaseRequirementsOnResources(cpu);
  LogCapture log(D_NEGOTIATE);
  EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, TERMINATE)) << "its CPU is laid for another step";
  EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked"));
  // Taking the laid usage back is the sole change before the step fits, which pins the refusal on
  // it.
  m->affinity.cpuManager()->decreaseRequirementsOnResources(cpu);
  EXPECT_TRUE(hard->do_test_schedule_with_requirements(s, TERMINATE));
  // Gives up the test's own reference, after the last use of the pointer.
  cpu->rel_ref("test");
}

TEST_F(RequirementsTestTest, ConsumablesByPreemptMethodAndWithoutWrapping) {
  cmMachine* m = exec("m1");
  ZqResource* memory = resource(m->resources, "memory", 4);
  memory->amount.increaseVirtual(2);
  memory->amount.increaseRequirement(1);
  cmStep* s = on("m1.1.0", m, 2);
  request(s, "memory", 1);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, TERMINATE)) << "4 - 2 used - 1 laid - 2 tasks";
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - mach->zqres overbooked"));
  }
  EXPECT_TRUE(hard->do_test_schedule_with_requirements(s, SUSPEND)) << "not given back on preemption: not tested";
  // With the flag set, preemption by suspending gives the memory back, so it is tested again and
  // the same shortage refuses the step.
  memory->flags |= ZqResource::RELEASED_ON_PREEMPT;
  EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, SUSPEND));
  memory->flags = 0;
  // With nothing laid or used, the 2 tasks need 2 of 4 and fit.
  memory->amount.resetRequirement();
  memory->amount.decreaseVirtual(2);
  EXPECT_TRUE(hard->do_test_schedule_with_requirements(s, TERMINATE));

  // 2147483647 tasks of 2^62 each is no small number.
  cmMachine* huge = exec("m2");
  // Starters, the run class and, below, the class initiators are all unlimited, so that the huge
  // task count gets as far as the consumables.
  huge->max_starters = -1;
  runclass(huge, "small")->max_count = -1;
  resource(huge->resources, "bytes", UINT64_MAX);
  cmStep* big = on("m2.1.0", huge, INT_MAX);
  // Cut to 64 bits, 2147483647 times 2^62 is 3 times 2^62, which is less than the UINT64_MAX
  // available: a wrapped product would pass as a fit.
  request(big, "bytes", uint64_t(1) << 62);
  big->class_rec->num_init_avail.setReal(-1);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(hard->do_test_schedule_with_requirements(big, TERMINATE));
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - mach->zqres overbooked"));
  }
  // The class record is shared and on() replaces just a 0, so the -1 would otherwise stay in force
  // for the next step.
  big->class_rec->num_init_avail.setReal(1000);

  // This resource belongs to the cluster, not to a machine: 3 tasks need 3 of 2, and the expected
  // line says zqres without the mach-> prefix.
  ZqResource* lic = resource(cluster.resources, "lic", 2);
  cmStep* three = on("m1.2.0", m, 3);
  request(three, "lic", 1);
  LogCapture log(D_NEGOTIATE);
  EXPECT_FALSE(hard->do_test_schedule_with_requirements(three, TERMINATE));
  EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - zqres overbooked"));
  (void)lic;
}

TEST_F(RequirementsTestTest, ACoscheduledGroupIsTestedByItsEndsWithTheEarlierOnesCounted) {
  cmMachine* m = exec("m1", 3);
  cmJob* j = job("cj", "alice");
  cmStep* longer = idle("cj.1", "small", {{2}}, j, true);
  cmStep* shorter = idle("cj.2", "small", {{2}}, j, true);
  // Makes cj.1 end after cj.2, which decides the order in which the two are tested.
  longer->stepVars().wallClock()->hard = 500;
  for (cmStep* s : {longer, shorter}) nodeOf(s)->addMachine(m);
  // These steps are built without on(), so the initiators must be raised by hand; both are of
  // class small and one call serves them.
  longer->class_rec->num_init_avail.setReal(1000);
  // Both steps start from initialized requirements, so the req=2 expected below is cj.2's two
  // tasks and nothing left from before.
  PreemptResourcesTracker::initializeRequirementsOnResources(longer, TERMINATE);
  PreemptResourcesTracker::initializeRequirementsOnResources(shorter, TERMINATE);
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
  // The call names cj.1, yet cj.2 is tested first and fits with 2 of 3 starters. Its tasks are
  // then counted, and cj.1 fails with 2 + 2 = 4.
  EXPECT_FALSE(hard->test_schedule_with_requirements(longer, TERMINATE)) << "2 + 2 tasks on 3 starters";
  EXPECT_TRUE(log.contains("step cj.2 used to run 2 tasks."));
  EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements(cj.2) - There is solution."));
  EXPECT_TRUE(log.contains("mach=m1 step needs 2 req=2 virt=0 max=3")) << "cj.1 after cj.2, which ends first";
  // The failed test leaves cj.2's tasks counted as a requirement, so they are initialized again
  // before the test ends.
  PreemptResourcesTracker::initializeRequirementsOnResources(shorter, TERMINATE);
}

}  // namespace
