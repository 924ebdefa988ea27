// The scheduler base: domains of classes that share machines, change notices that make
// vector maps stale, and the inventory dumps of a cycle.
#include <gtest/gtest.h>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/sched/Scheduler.h"
#include "tests/cm/SchedFixture.h"

namespace {

class SchedulerBase : public SchedFixture {
 protected:
  // The lookup result is used unchecked, so the name must be one of the run classes the machine
  // was given.
  ClassRec* cls(cmMachine* m, const char* name) { return m->find_runclass(name)->class_rec; }
};

TEST_F(SchedulerBase, OneClassOnEveryMachineIsOneDomainAndSilentMachinesCountEach) {
  machine("m1");
  machine("m2");
  sched->scheduler_init();
  EXPECT_EQ(sched->number_of_domains, 1);
  silentMachine("m3");
  silentMachine("m4");
  // Domains are counted afresh on each call: one for "small", shared by m1 and m2, and one for
  // each silent machine, 1 + 2 = 3.
  sched->scheduler_init();
  EXPECT_EQ(sched->number_of_domains, 3);
}

TEST_F(SchedulerBase, AMachineOfferingTwoDomainsJoinsTheFirstItFinds) {
  cmMachine* m1 = machine("m1", {{"small", 4}});
  cmMachine* m2 = machine("m2", {{"big", 4}});
  sched->scheduler_init();
  EXPECT_EQ(sched->number_of_domains, 2);
  EXPECT_NE(cls(m1, "small")->domain, cls(m2, "big")->domain);
  // m3 offers both classes and so links two domains that were separate, yet the count stays at 2.
  cmMachine* m3 = machine("m3", {{"big", 1}, {"small", 1}});
  sched->scheduler_init();
  EXPECT_EQ(sched->number_of_domains, 2);
  // Run classes are walked by name: "big" comes first and its domain takes "small" in.
  EXPECT_EQ(cls(m3, "small")->domain, cls(m3, "big")->domain);

  HoldandDefer hd;
  // 7 is just a value to recognise: had this scheduler assigned domains, it would have been
  // overwritten.
  cls(m3, "small")->domain = 7;
  hd.scheduler_init();
  EXPECT_EQ(cls(m3, "small")->domain, 7) << "hold-and-defer makes no domains";
}

TEST_F(SchedulerBase, ChangeNoticesMarkTheMachineAndTheDomains) {
  cmMachine* m1 = machine("m1");
  // Moving the clock first makes the new stamps differ from the time at which the machine was set
  // up.
  clock.advance(5000);
  m1->writeLock("test");
  sched->inform_changes(m1);
  m1->unlock("test");
  EXPECT_EQ(m1->changed_time, cmModel::now());
  EXPECT_EQ(sched->domain_changed_time.load(), cmModel::now());

  HoldandDefer hd;
  clock.advance(5000);
  hd.inform_changes(m1);
  // The clock moved on but the machine's stamp did not, so the notice had no effect. The domain
  // stamp belongs to each scheduler object, and this one's is still 1.
  EXPECT_LT(m1->changed_time, cmModel::now());
  EXPECT_EQ(hd.domain_changed_time.load(), 1);
}

TEST_F(SchedulerBase, InventoryDumpsAreSilentUnlessAsked) {
  SimpleVector<string> words;
  words.insert("Licenses(3)");
  words.insert("Tapes(2)");
  ASSERT_EQ(cluster.setFloatingResources(words), 1);
  // The lower-case name matches "Licenses", since resource names are compared without regard to
  // case. Tapes is not listed and therefore gets the "NOT scheduling by" note in the dump.
  cluster.schedule_by_resources.insert(string("licenses"));
  cmMachine* m1 = machine("m1");
  addResource(m1->resources, "ConsumableCpus", 8);
  {
    LogCapture quiet(D_ALWAYS);
    Scheduler::printResourceInventoryForCluster();
    Scheduler::printResourceInventoryForMachine(m1);
    EXPECT_FALSE(quiet.contains("inventory"));
  }
  LogCapture log(D_ALWAYS | D_CONS | D_FULLDEBUG | D_NEGOTIATE | D_ADAPTER);
  Scheduler::printResourceInventoryForCluster();
  EXPECT_TRUE(log.contains("CONS| Consumable Resource inventory for cluster:"));
  EXPECT_TRUE(log.contains("CONS| \tLicenses:  avail=3, total=3  "));
  EXPECT_TRUE(log.contains("CONS| \tTapes:  avail=2, total=2 (NOT scheduling by)"));
  EXPECT_TRUE(log.contains("ZQ: Resource inventory: "));
  EXPECT_TRUE(log.contains("\t\tClass (small):  # of node(s) 0, # of init(s) 0"));
  Scheduler::printResourceInventoryForMachine(m1);
  EXPECT_TRUE(log.contains("CONS| Consumable Resource inventory for machine m1: "));
  EXPECT_TRUE(log.contains("CONS| \tConsumableCpus:  avail=8, total=8 (NOT scheduling by)"));
}

TEST_F(SchedulerBase, FloatingResourcesComeFromTheConfigurationAndKeepTheirUseOnAReread) {
  LogCapture log(D_ALWAYS);
  // The bare Tapes is skipped with a message, and reading goes on, so the Tapes(2) after it still
  // counts.
  configure("FLOATING_RESOURCES = Licenses(3) Tapes Tapes(2)\nVM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n",
            kAdmin);
  ASSERT_EQ(cluster.init(), 1);
  EXPECT_TRUE(log.contains("FLOATING_RESOURCES: ignoring Tapes: not of the form name(amount)"));
  ASSERT_NE(cluster.getResource("licenses"), nullptr);
  EXPECT_EQ(cluster.getResource("Licenses")->initial, 3u);
  EXPECT_EQ(cluster.getResource("Tapes")->initial, 2u);
  EXPECT_EQ(std::string(cluster.vm_image_algorithm.data()), "free_paging_space_plus_free_real_memory");
  // Two of the three licenses are taken before the configuration is read again. With the new total
  // of 5, that use leaves 5 - 2 = 3 available.
  ASSERT_EQ(cluster.getResource("Licenses")->consume(2, "m1.1.0"), 1);

  configure("FLOATING_RESOURCES = Licenses(5)\n", kAdmin);
  ASSERT_EQ(cluster.init(), 1);
  ZqResource* licenses = cluster.getResource("Licenses");
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->initial, 5u);
  EXPECT_EQ(licenses->available(), 3u) << "the running step's use stays";
  // A resource that is no longer configured is removed, and the image algorithm returns to its
  // default once its line is gone.
  EXPECT_EQ(cluster.getResource("Tapes"), nullptr);
  EXPECT_EQ(std::string(cluster.vm_image_algorithm.data()), "free_paging_space");
}

}  // namespace
