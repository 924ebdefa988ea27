// The processor-affinity managers of a machine (CPU list, cores, multi-chip modules) and the
// machine's resource-set check, on machines of several shapes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/machine/cmMachineAffinity.h"
#include "tests/cm/ModelFixture.h"
#include "lib/model/Step.h"
#include "lib/model/StepScheduleResult.h"

namespace {

// With two threads per core and two modules this gives cores 0-1, 2-3, 4-5 and 6-7, and modules
// 0-3 and 4-7. The expected CPU lists below rest on that layout.
constexpr int kCpus = 8;

// The size must exceed the highest id: CPU 11 needs a set of 12.
BitArray setOf(std::initializer_list<int> ids, int size = kCpus) {
  BitArray s(size);
  for (int i : ids) s.set(i);
  return s;
}

// The set is copied into a BitArray because the list text is made from one. Neighbours are joined,
// so CPUs 0, 4, 5, 6 and 7 read "0,4-7".
std::string text(const BitVector& s) {
  BitArray a(s.size());
  a |= s;
  return cpu_list_text(a).data();
}

// A zero in one of the first two fields leaves that manager off the machine altogether, which is
// not the same as a manager without entries.
struct Shape {
  int threadsPerCore;  // 0: no core manager
  int mcms;            // 0: no module manager
  int consumable;
  SmtStateType smt;
  RSetSupportType support;
};

const Shape kSmtTwoMcms{2, 2, 1, SMT_ENABLED, RSET_MCM_AFFINITY};
// One thread per core gives eight cores, and four modules give the CPU pairs 0-1, 2-3, 4-5 and
// 6-7.
const Shape kSmtOffFourMcms{1, 4, 1, SMT_DISABLED, RSET_MCM_AFFINITY};
// With consumable at 0 a CPU may serve several tasks, so the number of CPUs no longer bounds the
// number of tasks.
const Shape kSharedCpusMcms{2, 2, 0, SMT_ENABLED, RSET_MCM_AFFINITY};
const Shape kConsumableOnly{0, 0, 1, SMT_NOT_SUPPORTED, RSET_CONSUMABLE_CPUS};

class AffinityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three spaces stand for three points in time. A check looks at those from current to last,
    // which here is 0 to 2 until a test narrows it.
    virtual_spaces()->reset(3);
    fresh();
  }
  void TearDown() override {
    releaseUsages(cpuOut);
    releaseUsages(rsetOut);
    // The schedule result is a static pointer, so it is cleared after the delete; otherwise the
    // next test would start with a dangling one.
    delete StepScheduleResult::_current_schedule_result;
    StepScheduleResult::_current_schedule_result = nullptr;
    m.reset();
    // The spaces are shared by the whole process, so the count of 1 is put back for other tests.
    virtual_spaces()->reset(1);
  }

  // A new schedule result for machine "m1" and empty outputs.
  void fresh() {
    // Table-driven tests call this for each case, so usages placed by the previous case are given
    // back before new ones are collected.
    releaseUsages(cpuOut);
    releaseUsages(rsetOut);
    StepScheduleResult::setupScheduleResult(&step);
    // The name must be the one machine() gives its machine, since verdict() looks the entry up by
    // it.
    StepScheduleResult::setupMachineScheduleResult("m1");
  }

  // A machine of kCpus CPUs: cores of consecutive CPUs, modules of equal consecutive shares.
  cmMachineAffinity& machine(const Shape& s, int cpus = kCpus) {
    // The previous machine is destroyed here, so references to its managers from an earlier call
    // are no longer valid.
    m = std::make_unique<cmMachineAffinity>();
    m->name = "m1";
    m->consumableCpus = s.consumable;
    m->smt = s.smt;
    m->rsetSupport = s.support;
    auto* cpu = new cmCpuManager;
    cpu->setMachineCpus(BitArray(cpus, 1));
    m->setCpuManager(cpu);
    if (s.threadsPerCore > 0) {
      auto* cores = new cmPCoreManager;
      m->setPCoreManager(cores);
      // For 8 CPUs and two threads this makes cores 0 to 3, the last one holding CPUs 6 and 7.
      for (int c = 0; c * s.threadsPerCore < cpus; ++c) {
        auto* core = new cmPCore;
        core->id = c;
        core->threads = BitArray(cpus);
        for (int t = 0; t < s.threadsPerCore; ++t) core->threads.set(c * s.threadsPerCore + t);
        cores->addCore(core);
      }
    }
    if (s.mcms > 0) {
      auto* mcms = new cmMcmManager;
      m->setMcmManager(mcms);
      // The CPU count should be a multiple of the module count: 14 CPUs in two modules give 0-6
      // and 7-13, while a remainder would belong to no module.
      const int per = cpus / s.mcms;
      for (int k = 0; k < s.mcms; ++k) {
        auto* mcm = new cmMcm;
        mcm->cpus = BitArray(cpus);
        for (int i = k * per; i < (k + 1) * per; ++i) mcm->cpus.set(i);
        mcms->addMcm(mcm);
      }
    }
    return *m;
  }

  // The CPUs taken now (the real state and every space).
  void use(std::initializer_list<int> ids) {
    if (ids.size() == 0) return;
    // The size is taken from the manager, so this also works on machines with more or fewer than
    // kCpus CPUs.
    CpuUsage* u = newCpuUsage(setOf(ids, m->cpuManager()->availCpusBArray().size()));
    m->cpuManager()->decreaseRealResources(u);
    // The CPUs stay marked as used after this; only the test's reference on the usage ends.
    u->rel_ref("test");
  }

  // The returned reference lasts until the next fresh(), which sets up a new result.
  const StepScheduleResult::MachineResult& verdict() {
    return *StepScheduleResult::_current_schedule_result->machineResult("m1");
  }

  static std::vector<std::string> placed(const std::vector<CpuUsage*>& v) {
    std::vector<std::string> out;
    for (const CpuUsage* u : v) out.push_back(text(u->cpus));
    return out;
  }
  static std::vector<std::string> placed(const std::vector<RSetUsage*>& v) {
    std::vector<std::string> out;
    // A usage without a CPU part shows as "-", so it still takes its place in the list.
    for (const RSetUsage* u : v) out.push_back(u->cpu ? text(u->cpu->cpus) : "-");
    return out;
  }

  Step step;
  std::unique_ptr<cmMachineAffinity> m;
  std::vector<CpuUsage*> cpuOut;
  std::vector<RSetUsage*> rsetOut;
};

using Strings = std::vector<std::string>;

// ---- CPU list manager ----

TEST_F(AffinityTest, CpuVerbsMoveCpusBetweenRealSpacesAndRequirement) {
  cmCpuManager& c = *machine(kConsumableOnly).cpuManager();
  use({0, 1});
  EXPECT_EQ(text(c.realUsed()), "0-1");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(text(c.virtualUsed(k)), "0-1") << k;

  // A plan in the window 1..2 leaves the real state and space 0 alone.
  virtual_spaces()->current = 1;
  // Planning takes two steps: the requirement collects the CPUs, then one call applies it to each
  // space of the window, here 1 and 2.
  CpuUsage* plan = newCpuUsage(setOf({2, 3}));
  c.increaseRequirementsOnResources(plan);
  c.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(text(c.virtualUsed(0)), "0-1");
  EXPECT_EQ(text(c.virtualUsed(1)), "0-3");
  EXPECT_EQ(text(c.virtualUsed(2)), "0-3");
  EXPECT_EQ(text(c.realUsed()), "0-1");
  // Space 1 is set back to the real state alone. Space 2 still shows 0-3 until the next call takes
  // the requirement out of the window again.
  c.initializeVirtualResources(1);
  EXPECT_EQ(text(c.virtualUsed(1)), "0-1");
  c.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(text(c.virtualUsed(2)), "0-1");
  c.decreaseRequirementsOnResources(plan);
  EXPECT_EQ(c.requirement().ones(), 0);
  plan->rel_ref("test");

  // Giving CPUs back remembers the highest; an empty usage leaves it.
  CpuUsage* back = newCpuUsage(setOf({1}));
  // A real release also clears the CPU in the spaces, which is why space 2 shows only CPU 0
  // afterwards.
  c.increaseRealResources(back);
  back->rel_ref("test");
  EXPECT_EQ(c.lastReleasedCpu(), 1);
  EXPECT_EQ(text(c.virtualUsed(2)), "0");
  CpuUsage* none = newCpuUsage(BitArray(kCpus));
  c.increaseRealResources(none);
  none->rel_ref("test");
  EXPECT_EQ(c.lastReleasedCpu(), 1);

  // A usage longer than the sets grows them first.
  CpuUsage* wide = newCpuUsage(setOf({11}, 12));
  // CPU 11 lies beyond the sets of 8, so the real set, the spaces and the requirement must all
  // grow to 12.
  c.decreaseRealResources(wide);
  wide->rel_ref("test");
  EXPECT_EQ(c.realUsed().size(), 12);
  EXPECT_TRUE(c.virtualUsed(2).test(11));
  EXPECT_EQ(c.requirement().size(), 12);
}

TEST_F(AffinityTest, TestScheduleRefusesOverlapWithPlanAndUseLaterInWindow) {
  cmCpuManager& c = *machine(kConsumableOnly).cpuManager();
  // The window is now spaces 0 and 1, both without any use.
  virtual_spaces()->last = 1;
  CpuUsage* planned = newCpuUsage(setOf({2}));
  c.increaseRequirementsOnResources(planned);
  EXPECT_FALSE(c.test_schedule_with_requirements(planned)) << "free everywhere, but planned";
  CpuUsage* other = newCpuUsage(setOf({3}));
  EXPECT_TRUE(c.test_schedule_with_requirements(other));

  // CPU 3 taken in space 1 only: still inside the window.
  c.initializeRequirementsOnResources();
  c.increaseRequirementsOnResources(other);
  // With current and last both 1, the plan is applied to space 1 alone; current then goes back to
  // 0 so that the check covers both spaces.
  virtual_spaces()->current = 1;
  c.decreaseVirtualResourcesByRequirements();
  virtual_spaces()->current = 0;
  // The requirement is emptied first, so the refusal below can only come from space 1 and not from
  // an overlap with the plan.
  c.initializeRequirementsOnResources();
  EXPECT_FALSE(c.test_schedule_with_requirements(other));
  // Narrowed to space 0, the window no longer reaches the use of CPU 3.
  virtual_spaces()->last = 0;
  EXPECT_TRUE(c.test_schedule_with_requirements(other));
  planned->rel_ref("test");
  other->rel_ref("test");
}

TEST_F(AffinityTest, CpuCheckUsagePlacesTasks) {
  struct Case {
    const char* name;
    int consumable;
    std::initializer_list<int> used;
    // Matters for shared CPUs, where the search for used CPUs to share starts after this one.
    int released;  // a CPU given back and taken again (-1: none)
    std::initializer_list<int> usedLater;  // taken in space 2 only
    // The last value picks the check: 0 places tasks on what is free, 1 counts against the full
    // machine, and 2 is a value the check does not know.
    int cpt, min, max, when;
    int masked;  // 1: mask of all CPUs, 2: empty mask
    int rc;
    Strings tasks;
    std::string message;  // part of the schedule-result text ("" for none)
  };
  // In "capacity ignores use" 8 CPUs give two tasks of 3. In "use later in the window counts" CPUs
  // 3 to 7 are left, so two tasks of 2 fit and CPU 7 stays over. In "shared CPUs join after the
  // last released" three tasks need 6 CPUs: 6 and 7 are free, and the search after CPU 3 adds 4
  // and 5, then wraps round to 0 and 1. In "too few with mask" the count 1 comes back, but nothing
  // is placed and no message is written.
  const Case cases[] = {
      {"empty mask", 1, {}, -1, {}, 1, 1, 4, 0, 2, 0, {}, ""},
      {"capacity ignores use", 1, {0, 1, 2, 3, 4, 5}, -1, {}, 3, 1, 5, 1, 0, 2, {"0-2", "3-5"}, ""},
      {"use later in the window counts", 1, {0, 1}, -1, {2}, 2, 1, 4, 0, 0, 2, {"3-4", "5-6"}, ""},
      {"too few without mask", 1, {0, 1, 2, 3, 4, 5}, -1, {}, 2, 2, 4, 0, 0, 0, {},
       "RSet/CPU request of this step. The number of tasks meeting the requirement = 1, needed = 2."},
      {"too few with mask", 1, {0, 1, 2, 3, 4, 5}, -1, {}, 2, 2, 4, 0, 1, 1, {}, ""},
      {"no CPUs per task", 1, {0}, -1, {}, 0, 1, 3, 0, 0, 3, {"0-7", "0-7", "0-7"}, ""},
      {"shared CPUs join after the last released", 0, {0, 1, 2, 3, 4, 5}, 3, {}, 2, 1, 3, 0, 0, 3,
       {"0-1", "4-5", "6-7"}, ""},
      {"shared CPUs reused from CPU 0", 0, {0, 1, 2, 3, 4, 5, 6, 7}, -1, {}, 2, 5, 6, 0, 0, 6,
       {"0-1", "2-3", "4-5", "6-7", "0-1", "2-3"}, ""},
      {"unknown when", 1, {}, -1, {}, 1, 1, 2, 2, 0, 0, {}, "needed = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Shape s = kConsumableOnly;
    s.consumable = c.consumable;
    cmCpuManager& cpu = *machine(s).cpuManager();
    use(c.used);
    // Giving the CPU back and taking it again leaves the use unchanged; only the last released CPU
    // is now set.
    if (c.released >= 0) {
      CpuUsage* u = newCpuUsage(setOf({c.released}));
      cpu.increaseRealResources(u);
      cpu.decreaseRealResources(u);
      u->rel_ref("test");
    }
    if (c.usedLater.size() > 0) {
      CpuUsage* u = newCpuUsage(setOf(c.usedLater));
      cpu.increaseRequirementsOnResources(u);
      // The window is moved to space 2 alone, so the real state and the nearer spaces stay free of
      // this use.
      virtual_spaces()->current = 2;
      cpu.decreaseVirtualResourcesByRequirements();
      virtual_spaces()->current = 0;
      // Without this the CPUs would also count as planned, and the case would no longer test the
      // later space.
      cpu.initializeRequirementsOnResources();
      u->rel_ref("test");
    }
    const BitArray all(kCpus, 1), none(kCpus);
    // A null mask means no restriction, which differs from an empty mask that admits no CPU.
    const BitArray* mask = c.masked == 1 ? &all : c.masked == 2 ? &none : nullptr;
    EXPECT_EQ(cpu.check_usage(c.cpt, c.min, c.max, cpuOut, mask, c.when), c.rc);
    EXPECT_EQ(placed(cpuOut), c.tasks);
    if (c.message.empty()) {
      EXPECT_EQ(verdict().code, 0);
    } else {
      EXPECT_EQ(verdict().code, StepScheduleResult::REQUEST_NOT_MET);
      EXPECT_NE(std::string(verdict().message.data()).find(c.message), std::string::npos)
          << verdict().message.data();
    }
  }
}

// ---- core manager ----

TEST_F(AffinityTest, CoreCheckUsagePlacesWholeCoresOrRefuses) {
  struct Case {
    const char* name;
    SmtStateType smt;
    int consumable;
    std::initializer_list<int> used;
    PCoreReq req;  // kind, count, cpusPerCore, shared, parallelThreads, cpu_req
    int min, max;
    int rc;
    Strings tasks;
    int code;
    std::string message;
    // The value -1 means the check ended without writing its count.
    int found;
  };
  // With CPUs 0 and 3 used, cores 0-1 and 2-3 are no longer whole, so only 4-5 and 6-7 are placed.
  // With 1, 3, 5 and 7 used, a task of three CPUs takes 0, 2 and 4, and CPU 6 alone cannot serve a
  // second. In the last case four whole cores satisfy four of five tasks: the count 4 is reported,
  // but the result is 0 and the output stays empty.
  const Case cases[] = {
      {"CPUs per core without SMT", SMT_DISABLED, 1, {}, {1, 1, 2, 0, 0, 2}, 1, 2, 0, {}, 796,
       "SMT is not enabled on this machine", -1},
      {"no SMT support", SMT_NOT_SUPPORTED, 1, {}, {1, 1, 0, 0, 0, 2}, 1, 2, 0, {}, 796,
       "SMT is not support on this machine", -1},
      {"one CPU of each of two cores", SMT_ENABLED, 1, {}, {1, 2, 1, 0, 0, 2}, 1, 2, 2,
       {"0,2", "4,6"}, 0, "", -1},
      {"a core gives no more than asked", SMT_ENABLED, 1, {}, {2, 1, 0, 0, 0, 1}, 1, 3, 3,
       {"0", "1", "2"}, 0, "", -1},
      {"shared CPUs stay on the first pair", SMT_ENABLED, 0, {}, {1, 2, 1, 0, 0, 2}, 1, 3, 3,
       {"0,2", "0,2", "0,2"}, 0, "", -1},
      {"partly used cores are not whole", SMT_ENABLED, 1, {0, 3}, {1, 1, 0, 0, 0, 2}, 1, 4, 2,
       {"4-5", "6-7"}, 0, "", -1},
      {"widens to three cores", SMT_ENABLED, 1, {1, 3, 5, 7}, {2, 3, 0, 0, 0, 3}, 1, 2, 1,
       {"0,2,4"}, 0, "", -1},
      {"parallel threads beyond the cores", SMT_ENABLED, 1, {}, {1, 2, 0, 0, 5, 4}, 1, 2, 0, {},
       791, "Parallel Threads", -1},
      {"more than two CPUs per core", SMT_ENABLED, 1, {}, {1, 1, 3, 0, 0, 3}, 1, 2, 0, {}, 796,
       "The number of cpus per core requested cannot be met", -1},
      {"shared cores fall back to CPUs", SMT_ENABLED, 1, {1, 3, 5, 7}, {1, 2, 0, 1, 0, 2}, 1, 2, 2,
       {"0,2", "4,6"}, 0, "", -1},
      {"not enough cores", SMT_ENABLED, 1, {1, 3, 5, 7}, {1, 2, 0, 0, 0, 2}, 1, 2, 0, {}, 796,
       "not enough processor cores available on this machine", 0},
      {"CPUs per task beyond any machine", SMT_ENABLED, 1, {}, {2, kNoTaskLimit, 1, 0, 0, 2}, 1, 2,
       0, {}, 796, "not enough processor cores", 0},
      {"a failed search keeps nothing", SMT_ENABLED, 1, {}, {1, 1, 0, 0, 0, 2}, 5, 5, 0, {}, 796,
       "satisfied for only 4 of the 5 tasks", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Shape s = kSmtTwoMcms;
    s.smt = c.smt;
    s.consumable = c.consumable;
    cmPCoreManager& cores = *machine(s).pcoreManager();
    use(c.used);
    int found = -1;
    EXPECT_EQ(cores.check_usage(c.req, c.min, c.max, cpuOut, nullptr, 0, found), c.rc);
    EXPECT_EQ(placed(cpuOut), c.tasks);
    EXPECT_EQ(verdict().code, c.code);
    EXPECT_NE(std::string(verdict().message.data()).find(c.message), std::string::npos)
        << verdict().message.data();
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(AffinityTest, CoreSearchStopsAtItsPassLimit) {
  // 142 cores with one CPU of each taken: more pairs than the limit, none of them whole.
  const int cpus = 284;
  cmPCoreManager& cores = *machine(kSmtTwoMcms, cpus).pcoreManager();
  CpuUsage* u = newCpuUsage(BitArray(cpus));
  // Every even CPU is the first thread of its core, so each core is half used and the search finds
  // no pair to stop at early.
  for (int i = 0; i < cpus; i += 2) u->cpus.set(i);
  m->cpuManager()->decreaseRealResources(u);
  u->rel_ref("test");
  // The capture has to exist before the check runs, since the message is written during the
  // search.
  LogCapture log(D_FULLDEBUG);
  int found = -1;
  EXPECT_EQ(cores.check_usage({1, 2, 0, 0, 0, 4}, 1, 1, cpuOut, nullptr, 0, found), 0);
  EXPECT_EQ(log.count("The maximium iterations (10002) over processor core combinations"), 1);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(verdict().code, StepScheduleResult::AFFINITY_REQUIREMENT);
}

TEST_F(AffinityTest, CpusPerCoreMaskTakesOnlyCoresWithEnoughUsableCpus) {
  cmPCoreManager& cores = *machine(kSmtTwoMcms).pcoreManager();
  use({1, 2, 3});
  // Core 0-1 has only CPU 0 left, core 2-3 has nothing, and the other two are free. Asking for one
  // CPU takes the first usable one of each core that has any.
  EXPECT_EQ(text(cores.getCpusPerPCoreMask(1, 0)), "0,4,6");
  EXPECT_EQ(text(cores.getCpusPerPCoreMask(2, 0)), "4-7");
  // With the last argument 1 the present use is ignored, so all four cores qualify.
  EXPECT_EQ(text(cores.getCpusPerPCoreMask(2, 1)), "0-7");
  // Zero CPUs per core sets no minimum and returns each usable CPU.
  EXPECT_EQ(text(cores.getCpusPerPCoreMask(0, 0)), "0,4-7");
}

TEST_F(AffinityTest, CoreAndModuleCountsFollowTheVerbs) {
  cmMachineAffinity& a = machine(kSmtTwoMcms);
  // CPUs 1 and 2 lie in different cores but in the same module, so cores 0 and 1 are both touched
  // while only module 0 is.
  CpuUsage* u = newCpuUsage(setOf({1, 2}));
  const PCoreReq whole{1, 2, 0, 0, 0, 2};
  const PCoreReq shared{1, 2, 0, 1, 0, 2};
  a.pcoreManager()->decreaseRealResources(u, whole);
  // The same usage is counted a second time with a shared request: the task count rises to 2, but
  // the whole-core count stays at 1.
  a.pcoreManager()->decreaseRealResources(u, shared);
  a.mcmManager()->decreaseRealResources(u);
  const auto& list = a.pcoreManager()->coreList();
  EXPECT_EQ(list[0]->tasks.getReal(), 2);
  EXPECT_EQ(list[0]->wholeCore.getVirtual(2), 1);
  EXPECT_EQ(list[1]->tasks.getVirtual(1), 2);
  EXPECT_EQ(list[2]->tasks.getReal(), 0);
  // The module counts the usage once, although two of its CPUs are in it.
  EXPECT_EQ(a.mcmManager()->getMCM(0)->taskCount.getVirtual(2), 1);
  EXPECT_EQ(a.mcmManager()->getMCM(1)->taskCount.getReal(), 0);

  // A plan on module 0 for the window only, then given back.
  virtual_spaces()->current = 1;
  a.mcmManager()->initializeRequirementsOnResources();
  a.mcmManager()->increaseRequirementsOnResources(u);
  a.mcmManager()->decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(a.mcmManager()->getMCM(0)->taskCount.getVirtual(0), 1);
  EXPECT_EQ(a.mcmManager()->getMCM(0)->taskCount.getVirtual(1), 2);
  a.mcmManager()->increaseVirtualResourcesByRequirements();
  EXPECT_EQ(a.mcmManager()->getMCM(0)->taskCount.getVirtual(1), 1);

  use({1, 2});
  EXPECT_EQ(std::string(string(*list[0]).data()), "Tasks Running = 2");
  // The text of a core depends on this switch: task counts when CPUs are consumable, else one
  // digit per CPU. CPU 2 is in use, so the third digit of core 1 is set.
  a.consumableCpus = 0;
  EXPECT_EQ(std::string(string(*list[1]).data()), "00100000");
  EXPECT_EQ(std::string(string(*a.mcmManager()->getMCM(1)).data()), "00000000");

  // Released with the request it was taken with, so both counts drop by one; the shared task
  // remains.
  a.pcoreManager()->increaseRealResources(u, whole);
  EXPECT_EQ(list[0]->wholeCore.getReal(), 0);
  EXPECT_EQ(list[0]->tasks.getReal(), 1);
  u->rel_ref("test");
}

// ---- module manager ----

struct McmCase {
  // The first three values go into the module request, and cpuReq is the number of CPUs per task.
  int mem, adp, allocation, cpuReq;
};

class McmTest : public AffinityTest {
 protected:
  // A type-0 request without a core request.
  RSetReq& request(const McmCase& c) {
    // The returned reference lets a test add to the request, such as an adapter; the object itself
    // is replaced by the next call.
    req = std::make_unique<RSetReq>();
    req->type = RSET_MCM_AFFINITY;
    req->cpu_req = c.cpuReq;
    req->mcm.memAffinity = c.mem;
    req->mcm.adpAffinity = c.adp;
    req->mcm.allocation = c.allocation;
    // The CPUs per task stand in the outer request and in the module request, and both must agree.
    req->mcm.cpu_req = c.cpuReq;
    req->step = &step;
    return *req;
  }
  int check(int min, int max, int when = 0) {
    // Both outputs start at -99, so an expected 0 proves that the check wrote it. request() must
    // have been called before, since the request is dereferenced here.
    tasksMet = prefInfo = -99;
    return m->mcmManager()->check_usage(req->mcm, min, max, rsetOut, nullptr, when, tasksMet,
                                        prefInfo);
  }
  std::string message() { return verdict().message.data(); }

  std::unique_ptr<RSetReq> req;
  int tasksMet = 0, prefInfo = 0;
};

TEST_F(McmTest, PreferredMemoryAffinityRelaxesToModulePairs) {
  // Two modules of 7 CPUs: 3 tasks of 2 CPUs inside each, and one more across both.
  machine(kSmtTwoMcms, 14);
  request({McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::NOT_GIVEN, 2});
  // Seven tasks are fewer than the 8 wanted, yet the result is 0 because the affinity is only
  // preferred; the verdict carries the preference code instead.
  EXPECT_EQ(check(8, 8), 0);
  EXPECT_EQ(tasksMet, 7);
  EXPECT_EQ(placed(rsetOut), (Strings{"0-1", "2-3", "4-5", "7-8", "9-10", "11-12", "6,13"}));
  EXPECT_EQ(verdict().code, StepScheduleResult::AFFINITY_PREFERENCE);
  EXPECT_NE(message().find("\" memory/adapter affinity \"  preference"), std::string::npos);
  EXPECT_NE(message().find("SMT_ENABLED"), std::string::npos);
  EXPECT_EQ(prefInfo, 2);
  Vector<int>& ids = rsetOut.back()->cpu->mcms;
  // The task across the modules must list both of them.
  EXPECT_TRUE(ids.find(0) && ids.find(1));
}

TEST_F(McmTest, RequiredMemoryAffinityShortfallPlacesNothing) {
  machine(kSmtTwoMcms);
  // CPUs 2 and 3 are left, both in module 0, so two of the four tasks could run. As the affinity
  // is required, even those two are not placed.
  use({0, 1, 4, 5, 6, 7});
  request({McmReq::MEM_REQ, McmReq::SNI_NONE, McmReq::NOT_GIVEN, 1});
  EXPECT_EQ(check(4, 4), -1);
  EXPECT_EQ(tasksMet, 0);
  EXPECT_TRUE(rsetOut.empty());
  EXPECT_EQ(verdict().code, StepScheduleResult::REQUEST_NOT_MET);
  EXPECT_NE(message().find("memory/adapter affinity"), std::string::npos);
}

TEST_F(McmTest, NoFreeCpuIsImpossible) {
  for (int mem : {McmReq::MEM_REQ, McmReq::MEM_NONE}) {
    SCOPED_TRACE(mem);
    fresh();
    machine(kSmtTwoMcms);
    use({0, 1, 2, 3, 4, 5, 6, 7});
    request({mem, McmReq::SNI_NONE, McmReq::NOT_GIVEN, 1});
    // With no CPU free the result is -2, while the shortage in the test above, with two CPUs free,
    // gives -1.
    EXPECT_EQ(check(1, 2), -2);
    // Checks both directions: the "(cpu)" text must appear for required memory affinity and must
    // be absent without it.
    EXPECT_EQ(message().find("(cpu)") != std::string::npos, mem == McmReq::MEM_REQ) << message();
    EXPECT_EQ(verdict().code, StepScheduleResult::REQUEST_NOT_MET);
  }
}

TEST_F(McmTest, DistributeDealsOneTaskPerModulePerPass) {
  // The modules are 0-3, 4-7 and 8-11. The first pass deals CPUs 0, 4 and 8, the second 1, 5 and
  // 9, and the third ends after CPU 2 with the seventh task.
  machine({1, 3, 1, SMT_DISABLED, RSET_MCM_AFFINITY}, 12);
  request({McmReq::MEM_NONE, McmReq::SNI_NONE, McmReq::DISTRIBUTE, 1});
  EXPECT_EQ(check(7, 7), 0);
  EXPECT_EQ(tasksMet, 7);
  EXPECT_EQ(placed(rsetOut), (Strings{"0", "4", "8", "1", "5", "9", "2"}));
}

TEST_F(McmTest, SharedCpusWithoutTaskLimitEnd) {
  machine(kSharedCpusMcms);
  request({McmReq::MEM_NONE, McmReq::SNI_NONE, McmReq::DISTRIBUTE, 1});
  // Shared CPUs can be reused without end and the maximum sets no bound either, so the search must
  // stop by itself. More than 8 tasks shows that CPUs were in fact reused.
  EXPECT_EQ(check(1, kNoTaskLimit), 0);
  EXPECT_GT(tasksMet, 8);
  EXPECT_EQ(static_cast<size_t>(tasksMet), rsetOut.size());
}

TEST_F(McmTest, TooFewAdapterUsagesOnSingleNetworkAsksForNextFabric) {
  machine(kSmtTwoMcms);
  ZqSwitchAdapter sw[2];
  for (int k = 0; k < 2; ++k) {
    sw[k].name = k ? "sw1" : "sw0";
    // One window per adapter and one adapter per module limit the machine to two tasks, although
    // it has 8 CPUs.
    sw[k].total_windows = 1;
    m->mcmManager()->getMCM(k)->switchAdapters.push_back(&sw[k]);
  }
  AdapterReq single("sn_single", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0);
  request({McmReq::MEM_NONE, McmReq::SNI_REQ, McmReq::NOT_GIVEN, 1}).mcm.adapter = &single;
  // The result 1 is neither success nor one of the negative refusals: it asks the caller to try
  // another network.
  EXPECT_EQ(check(4, 4), 1);
  EXPECT_TRUE(rsetOut.empty());
  EXPECT_NE(message().find("(adp)"), std::string::npos);

  // Enough for two tasks: each gets its module's adapter.
  fresh();
  EXPECT_EQ(check(2, 2), 0);
  ASSERT_EQ(rsetOut.size(), 2u);
  EXPECT_EQ(std::string(rsetOut[0]->adapter->adapterName.data()), "sw0");
  EXPECT_EQ(std::string(rsetOut[1]->adapter->adapterName.data()), "sw1");
  // The second task goes to CPU 4 and not to CPU 1, because module 0 has no adapter window left
  // for it.
  EXPECT_EQ(placed(rsetOut), (Strings{"0", "4"}));
}

TEST_F(McmTest, CapacityCheckDoesNotLookAtModules) {
  machine(kSharedCpusMcms);
  use({0, 1, 2, 3, 4, 5, 6, 7});
  request({McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::NOT_GIVEN, 2});
  // The last argument asks for capacity, so the fully used CPUs do not matter. Shared CPUs set no
  // bound, and the maximum of 9 is met.
  EXPECT_EQ(check(1, 9, 1), 0);
  EXPECT_EQ(tasksMet, 9);
  m->consumableCpus = 1;
  // Consumable CPUs bound the answer: 8 CPUs at 2 per task give 4.
  EXPECT_EQ(check(1, 9, 1), 0);
  EXPECT_EQ(tasksMet, 4);
  // A capacity check only counts and places nothing.
  EXPECT_TRUE(rsetOut.empty());
}

// ---- the machine's resource-set check ----

TEST_F(AffinityTest, RSetCheckOnMachineShapes) {
  struct Case {
    const char* name;
    Shape shape;
    std::initializer_list<int> used;
    int type;
    PCoreReq core;
    int mem;
    int cpuReq, min, max;
    // A result of 0 means that enough tasks fit, and both negative results go with a count of 0
    // and no placed usages.
    int rc, tasksMet;
    int code;
    std::string message;
    std::string stepMessage;
  };
  const int none = McmReq::NOT_GIVEN;
  const PCoreReq noCores{};
  // Five tasks of 2 CPUs on 8 CPUs give -1, since single tasks would still fit, while a task of 10
  // CPUs fits nowhere and gives -2. With CPU 0 used, the request for whole cores inside modules
  // loses core 0-1 and meets 3 of at most 4 tasks. Without a resource set, consumable CPUs still
  // count, 8 / 3 = 2 tasks, whereas shared ones give no limit.
  const Case cases[] = {
      {"consumable CPUs", kConsumableOnly, {0, 1}, RSET_CONSUMABLE_CPUS, noCores, none, 2, 2, 4,
       0, 3, 0, "", ""},
      {"type mismatch", kSmtTwoMcms, {}, RSET_CONSUMABLE_CPUS, noCores, none, 1, 1, 2, -2, 0, 720,
       "rset request type RSET_CONSUMABLE_CPUS does not match with this machine's rset support "
       "type RSET_MCM_AFFINITY", ""},
      {"task affinity checks CPUs", kSmtTwoMcms, {}, RSET_CONSUMABLE_CPUS, {1, 1, 0, 0, 0, 2}, none,
       1, 1, 2, 0, 2, 0, "", ""},
      {"task affinity needs module support", kConsumableOnly, {}, RSET_NONE, {1, 1, 0, 0, 0, 2},
       none, 1, 1, 2, -2, 0, 815, "Task Affinity request of this step", ""},
      {"task affinity needs consumable CPUs", kSharedCpusMcms, {}, RSET_MCM_AFFINITY,
       {1, 1, 0, 0, 0, 2}, none, 1, 1, 2, -2, 0, 796,
       "ConsumableCpus is not configured on machine m1", "ConsumableCpus is not configured"},
      {"not enough CPUs now", kSmtTwoMcms, {}, RSET_MCM_AFFINITY, noCores, none, 2, 5, 5, -1, 0, 0,
       "", ""},
      {"never enough CPUs", kSmtTwoMcms, {}, RSET_MCM_AFFINITY, noCores, none, 10, 5, 5, -2, 0, 0,
       "", ""},
      {"memory affinity on a partly used machine", kSmtTwoMcms, {0}, RSET_MCM_AFFINITY, noCores,
       McmReq::MEM_REQ, 1, 4, 4, 0, 4, 0, "", ""},
      {"whole cores inside modules skip a partly used core", kSmtTwoMcms, {0}, RSET_MCM_AFFINITY,
       {1, 1, 0, 0, 0, 2}, McmReq::MEM_REQ, 1, 3, 4, 0, 3, 0, "", ""},
      {"parallel threads without SMT", kSmtOffFourMcms, {}, RSET_MCM_AFFINITY, {1, 1, 0, 0, 2, 1},
       none, 1, 1, 1, -2, 0, 0, "", "Not enough cpus to bind 2 Parallel Threads"},
      {"user-defined sets have no limit", {1, 4, 1, SMT_DISABLED, RSET_USER_DEFINED}, {},
       RSET_USER_DEFINED, noCores, none, 1, 1, 1, 0, kNoTaskLimit, 0, "", ""},
      {"no set on a user-defined machine", {1, 4, 1, SMT_DISABLED, RSET_USER_DEFINED}, {},
       RSET_NONE, noCores, none, 1, 1, 1, 0, kNoTaskLimit, 0, "", ""},
      {"cores of a partly used machine", kSmtTwoMcms, {1}, RSET_NONE, {1, 1, 0, 0, 0, 2}, none, 1,
       3, 4, 0, 3, 0, "", ""},
      {"no set on consumable CPUs", kSmtTwoMcms, {}, RSET_NONE, noCores, none, 3, 1, 4, 0, 2, 0, "",
       ""},
      {"no set on shared CPUs", kSharedCpusMcms, {}, RSET_NONE, noCores, none, 3, 1, 4, 0,
       kNoTaskLimit, 0, "", ""},
      {"no set on a CPU machine", kConsumableOnly, {0, 1, 2, 3, 4, 5, 6}, RSET_NONE, noCores, none,
       2, 1, 4, -1, 0, 815, "RSet/CPU", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The step is one object for all cases, so messages from the previous one are removed first.
    step.clearMessages();
    cmMachineAffinity& a = machine(c.shape);
    use(c.used);
    RSetReq req;
    req.type = c.type;
    req.pcore = c.core;
    req.cpu_req = c.cpuReq;
    req.mcm.cpu_req = c.cpuReq;
    req.mcm.memAffinity = c.mem;
    req.step = &step;
    int tasksMet = -99, found = 0;
    EXPECT_EQ(a.checkRSetUsage(req, c.min, c.max, rsetOut, 0, tasksMet, found), c.rc);
    EXPECT_EQ(tasksMet, c.tasksMet);
    EXPECT_EQ(verdict().code, c.code);
    EXPECT_NE(std::string(verdict().message.data()).find(c.message), std::string::npos)
        << verdict().message.data();
    EXPECT_NE(std::string(step.getMessages().data()).find(c.stepMessage), std::string::npos);
    // kNoTaskLimit is a marker and not a number of placed tasks, so the output size is compared
    // only for real counts.
    if (c.rc == 0 && c.tasksMet != kNoTaskLimit) {
      EXPECT_EQ(rsetOut.size(), static_cast<size_t>(c.tasksMet));
    }
    if (c.rc != 0) {
      EXPECT_TRUE(rsetOut.empty());
    }
  }
}

TEST_F(AffinityTest, MemoryAffinityKeepsEachTaskInOneModule) {
  cmMachineAffinity& a = machine(kSmtOffFourMcms);
  // CPUs 1 and 3 stay free but lie in different modules, so they cannot form a task together. Only
  // the untouched pairs 4-5 and 6-7 can, which meets the minimum of 2 but not the maximum of 3.
  use({0, 2});
  RSetReq req;
  req.type = RSET_MCM_AFFINITY;
  req.cpu_req = req.mcm.cpu_req = 2;
  req.mcm.memAffinity = McmReq::MEM_REQ;
  req.pcore.count = 2;  // SMT off: CPUs counted by the core request
  int tasksMet = 0, found = 0;
  EXPECT_EQ(a.checkRSetUsage(req, 2, 3, rsetOut, 0, tasksMet, found), 0);
  EXPECT_EQ(tasksMet, 2);
  EXPECT_EQ(placed(rsetOut), (Strings{"4-5", "6-7"}));
}

TEST_F(AffinityTest, HardwareThreadsPerCore) {
  // The value -1 stands for a machine without a core manager, and the 0 further down for a manager
  // that has no cores yet.
  EXPECT_EQ(machine(kConsumableOnly).getPCoreMgrSiblingCnt(), -1);
  EXPECT_EQ(machine(kSmtTwoMcms).getPCoreMgrSiblingCnt(), 2);
  EXPECT_EQ(machine(kSmtOffFourMcms).getPCoreMgrSiblingCnt(), 1);
  machine(kConsumableOnly).setPCoreManager(new cmPCoreManager);
  EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 0);
}

}  // namespace
