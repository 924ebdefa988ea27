// The global quotas and resources: which limit bypasses a step for the cycle, with which
// reason and quota flag, and the node and task bounds the limits leave.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/sched/Scheduler.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/SchedFixture.h"

namespace {

class GlobalQuotas : public SchedFixture {
 protected:
  void SetUp() override {
    SchedFixture::SetUp();
    m1 = machine("m1");
  }
  // Every limit open, ten machines and initiators of the class free.
  void reset(cmStep* s) {
    // The user's and the group's records share the OwnerRec fields, so one loop opens both; the
    // casts give the list a single element type.
    for (OwnerRec* o : {static_cast<OwnerRec*>(s->user_rec), static_cast<OwnerRec*>(s->group_rec)}) {
      o->maxjobs = -1;
      o->max_total_tasks = -1;
      o->steps_running.setReal(0);
      o->cur_total_tasks.setReal(0);
    }
    ClassRec* c = s->class_rec;
    c->maxjobs = c->max_total_tasks = -1;
    c->steps_running.setReal(0);
    c->num_node_avail.setReal(10);
    c->num_init_avail.setReal(10);
    AuxClassRec* u = s->user_class_rec;
    u->maxjobs = u->max_total_tasks = -1;
    u->steps_running.setReal(0);
    u->cur_total_tasks.setReal(0);
    m1->max_jobs_scheduled = -1;
    m1->steps_scheduled.setReal(0);
  }
  cmMachine* m1 = nullptr;
};

// One case: setup changes a step whose limits were just opened, and the other fields are what
// globalResource_check must then produce. The reasons must match exactly and in order. Bits in
// flagsSet must all be on afterwards and bits in flagsClear all off; bits in neither are not
// checked.
struct QuotaRow {
  const char* name;
  bool backfill;
  std::function<void(cmStep*)> setup;
  bool bypass;
  int maxNodes, maxTasks;
  std::vector<std::string> reasons;
  unsigned flagsSet, flagsClear;
};

// The last reason of each bypassed step, which repeats the bounds the check hands back.
std::string closing(int nodes, int tasks) {
  return "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = " +
         std::to_string(nodes) + ", max possible tasks = " + std::to_string(tasks) + "\n";
}

// The step used here needs 1 node and 2 tasks, so an unhindered check returns the bounds 1 and 2.
// A limit that stops the step outright brings both to 0, while one that only runs short leaves
// what still fits.
TEST_F(GlobalQuotas, EachLimitBypassesWithItsReasonAndFlag) {
  const std::vector<QuotaRow> rows = {
      {"nothing in the way", true, [](cmStep*) {}, false, 1, 2, {}, 0, 0},
      {"no wall-clock limit", true, [](cmStep* s) { s->stepVars().wallClock()->hard = -1; }, true, 0, 0,
       {"Step is not scheduled because wall_clock_limit is not specified.\n", closing(0, 0)}, 0, 0},
      {"user maxjobs reached by a planned job", true,
       [](cmStep* s) {
         s->user_rec->maxjobs = 2;
         s->user_rec->steps_running.setReal(1);
         // One running plus one planned makes the 2 in the reason's "reserved" figure, which
         // therefore includes the running job.
         s->user_rec->steps_running.increaseVirtual(1);
         // A flag left from before: the group has no limit here, so the check must clear it while
         // it sets the user's.
         s->flags |= Scheduler::GROUP_MAXJOBS;
       },
       true, 0, 0, {"maxjobs=2 is exceeded for user alice: 1 is running, 2 is reserved.\n", closing(0, 0)},
       Scheduler::USER_MAXJOBS, Scheduler::GROUP_MAXJOBS},
      {"group maxjobs 0 stops every step", true, [](cmStep* s) { s->group_rec->maxjobs = 0; }, true, 0, 0,
       {"maxjobs=0 is exceeded for group staff: 0 is running, 0 is reserved.\n", closing(0, 0)},
       Scheduler::GROUP_MAXJOBS, 0},
      {"class maxjobs", true,
       [](cmStep* s) {
         s->class_rec->maxjobs = 1;
         s->class_rec->steps_running.setReal(1);
       },
       true, 0, 0, {"maxjobs=1 is exceeded for class small: 1 is running, 1 is reserved.\n", closing(0, 0)},
       Scheduler::CLASS_MAXJOBS, 0},
      {"class-user maxjobs", true, [](cmStep* s) { s->user_class_rec->maxjobs = 0; }, true, 0, 0,
       {"maxjobs=0 is exceeded for class-user small-alice: 0 is running, 0 is reserved.\n", closing(0, 0)},
       Scheduler::UCLASS_MAXJOBS, 0},
      {"class-user maxjobs is the backfill scheduler's only", false,
       [](cmStep* s) { s->user_class_rec->maxjobs = 0; }, false, 1, 2, {}, 0, 0},
      {"job queue daemon's max_jobs_scheduled", true,
       [](cmStep* s) {
         s->schedd_machine->max_jobs_scheduled = 1;
         // Only the virtual count rises, so the reason shows 0 running but 1 reserved, and the
         // planned step alone uses up the limit of 1.
         s->schedd_machine->steps_scheduled.increaseVirtual(1);
       },
       true, 0, 0,
       {"max_jobs_scheduled=1 is exceeded on Schedd machine m1: 0 is running, 1 is reserved.\n", closing(0, 0)},
       Scheduler::SCHEDD_MAXJOBS, 0},
      {"job queue daemon down: skipped, not fatal", true, [](cmStep* s) { s->flags |= Step::SCHEDD_DOWN; }, true, 0,
       0, {"Schedd for step s is not available.\n", closing(0, 0)}, 0, 0},
      {"user max_total_tasks", true,
       [](cmStep* s) {
         // With 2 of 3 tasks in use, 1 is left for a step that needs 2, hence the bounds 1 and 1.
         s->user_rec->max_total_tasks = 3;
         s->user_rec->cur_total_tasks.increaseVirtual(2);
       },
       true, 1, 1, {"max_total_tasks(3) exceeded for user alice. 2 in use, 2 needed for this step.\n", closing(1, 1)},
       Scheduler::USER_TASKS, 0},
      {"a step that exactly fills the user's max_total_tasks is admitted", true,
       [](cmStep* s) {
         // Here 4 - 2 leaves exactly the 2 tasks needed, so the comparison must not refuse
         // equality.
         s->user_rec->max_total_tasks = 4;
         s->user_rec->cur_total_tasks.increaseVirtual(2);
       },
       false, 1, 2, {}, 0, Scheduler::USER_TASKS},
      {"class-user max_total_tasks under backfill", true, [](cmStep* s) { s->user_class_rec->max_total_tasks = 1; },
       true, 1, 1,
       {"max_total_tasks(1) exceeded for class-user small-alice. 0 in use, 2 needed for this step.\n", closing(1, 1)},
       Scheduler::UCLASS_TASKS, 0},
      {"class-user max_total_tasks ignored by hold-and-defer", false,
       [](cmStep* s) {
         s->user_class_rec->max_total_tasks = 1;
         // Both flags are set beforehand to show that a passing check clears them.
         s->flags |= Scheduler::USER_TASKS | Scheduler::USER_MAXJOBS;
       },
       false, 1, 2, {}, 0, Scheduler::ALL_TASKS | Scheduler::ALL_MAXJOBS},
      {"a task limit above the need only bounds the tasks", true,
       [](cmStep* s) {
         s->stepVars().blocking = 0;
         UiLink<Node>* l = nullptr;
         // With up to 3 instances allowed the node bound becomes 3, and the class limit of 4,
         // above the 2 tasks needed, becomes the task bound.
         s->getFirstNode(l)->maxInstances = 3;
         s->class_rec->max_total_tasks = 4;
       },
       false, 3, 4, {}, 0, 0},
      {"too few machines of the class: one reason, one closing line, no quota check", true,
       [](cmStep* s) {
         s->class_rec->num_node_avail.setReal(0);
         s->class_rec->num_init_avail.setReal(1);
         // A user maxjobs of 0 would stop any step, yet USER_MAXJOBS must stay clear because the
         // machine shortage is met first. The task limit of 1 still sets USER_TASKS, though it
         // adds no reason of its own.
         s->user_rec->maxjobs = 0;
         s->user_rec->max_total_tasks = 1;
       },
       true, 0, 1, {"Not enough machines to start step s, available = 0, needed = 1\n", closing(0, 1)},
       Scheduler::USER_TASKS, Scheduler::USER_MAXJOBS},
      {"too few initiators of the class", true, [](cmStep* s) { s->class_rec->num_init_avail.setReal(1); }, true, 1,
       1,
       {"Not enough class initiators to start step s, initiators available = 1, initiators needed = 2\n",
        closing(1, 1)},
       0, 0},
      {"blocking steps do not need free machines", true,
       [](cmStep* s) {
         // The node bound still comes out as 0, but with blocking set that does not bypass the
         // step.
         s->stepVars().blocking = 2;
         s->class_rec->num_node_avail.setReal(0);
       },
       false, 0, 2, {}, 0, 0},
      {"floating resources short", true,
       [this](cmStep* s) {
         SimpleVector<string> words;
         words.insert("Licenses(3)");
         cluster.setFloatingResources(words);
         firstTask(s)->addResourceReq("Licenses", 1);
       },
       true, 1, 1, {"Floating resources allow 1 tasks now, 2 needed for this step.\n", closing(1, 1)}, 0, 0},
  };
  int n = 0;
  for (const QuotaRow& row : rows) {
    SCOPED_TRACE(row.name);
    sched.reset(row.backfill ? static_cast<Scheduler*>(new Hard) : new HoldandDefer);
    cmStep* s = arrived(("m1.3" + std::to_string(n++) + ".0").c_str(), "small", {2});
    // The counter gives each row's step a name of its own, m1.30.0, then m1.31.0 and so on. The id
    // is then replaced by "s" so that the expected reasons can name one fixed step.
    s->stepId = "s";
    // The limits must be opened before the row's setup runs; the other way round, reset would wipe
    // out the limit under test.
    reset(s);
    row.setup(s);
    SchedulingReasons::clear();
    // Starting from the largest values shows that the expected bounds were set by the check and
    // not left over from the caller.
    int maxNodes = INT_MAX, maxTasks = INT_MAX;
    EXPECT_EQ(sched->globalResource_check(s, maxNodes, maxTasks), row.bypass);
    EXPECT_EQ(maxNodes, row.maxNodes);
    EXPECT_EQ(maxTasks, row.maxTasks);
    EXPECT_EQ(reasons(), row.reasons);
    const unsigned flags = static_cast<unsigned>(s->flags);
    EXPECT_EQ(flags & row.flagsSet, row.flagsSet);
    EXPECT_EQ(flags & row.flagsClear, 0u);
    // Floating resources belong to the shared cluster and not to the step, so they are dropped
    // before another row can be bound by them.
    cluster.resources.clearList();
  }
}

// On a local cluster of a scale-across multicluster a step needs one block of its tasks at
// least; a blocking factor below 1 is the user's error, and no modulo is taken by it.
TEST_F(GlobalQuotas, AScaleAcrossStepsBlockingFactorBelowOneTakesNoModulo) {
  configure("CLUSTER_NAME = localc\nSCALE_ACROSS_SCHEDULING = true\n",
            std::string(kAdmin) +
                "mainc: type = cluster\n\tmain_scale_across_cluster = true\n\tcentral_managers = localhost\n"
                "localc: type = cluster\n\tallow_scale_across_jobs = true\n");
  ZqMCluster::load();
  cluster.cluster_name = "localc";
  cluster.scale_across = 1;
  // Without this state the scale-across path would not be taken and the rest of the test would
  // prove nothing.
  ASSERT_TRUE(cluster.isScaleAcrossLocal());
  cmStep* s = arrived("m1.1.0");
  reset(s);
  s->stepVars().flags |= StepVars::SCALE_ACROSS;
  s->stepVars().blocking = -1;
  // INT_MIN % -1 overflows in C++ and traps on common processors, so this pair of values exposes a
  // modulo taken by the raw blocking factor.
  firstNode(s)->minInstances = INT_MIN;
  int nodes = 0, tasks = 0;
  LogCapture log(D_NEGOTIATE);
  sched->globalResource_check(s, nodes, tasks);
  // The minimum is raised to 1 despite the hugely negative instance count; the text after the
  // slash is left open.
  EXPECT_TRUE(log.contains("tasks required[min/max] = 1/")) << "one task at least";
  // The loaded clusters are static state and would otherwise be seen by later tests.
  ZqMCluster::clear_known();
}

}  // namespace
