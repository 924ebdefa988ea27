// Partition records read from the simulator, the partition manager and its collector, the
// control-system operations on a partition, the counts on components, the drain file and
// the job table and counts.
#include <fstream>
#include <thread>

#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/model/cmStep.h"
#include "tests/cm/GxFixture.h"

namespace {

// Fixture for partition records against the simulator. Records made by loaded() and planned() are
// entered in held_ with one reference each, so the pointers stay valid until TearDown, also when
// the load failed. A test must not release that reference itself.
class GxPartitionTest : public GxFixture {
 protected:
  // A 2x1x1 torus (R000, R100) with the given partition lines, loaded.
  void machineWith(const std::vector<std::string>& lines, const std::string& header = "") {
    // Partition, job and failure lines go in after the torus, and the header text goes with the
    // header lines. The file is written before the load, because the load reads the machine from
    // it.
    GxSimFixture f = GxSimFixture::torus(2, 1, 1);
    if (!header.empty()) f.header.push_back(header);
    for (const std::string& l : lines) f.extra.push_back(l);
    write(f);
    ASSERT_EQ(load(), 0);
  }
  // The partition as the control system reports it, loaded into a record on the model (or
  // on none).
  cmGxPartition* loaded(const std::string& id, bool withMachine = true) {
    // Without a machine the record has no model to look components up in, so it can carry names
    // but no component pointers.
    auto* p = new cmGxPartition(withMachine ? machine_.get() : nullptr);
    p->get_ref(nullptr);
    p->name = id.c_str();
    // Holds the result of the latest load only. A test that loads several records has to check it
    // after each one, before the next load overwrites it.
    rc_ = p->loadResources();
    held_.push_back(p);
    return p;
  }
  void TearDown() override {
    // The records refer to the model through machine_, so they are released before the base
    // fixture takes its own state down.
    for (cmGxPartition* p : held_) p->rel_ref(nullptr);
    held_.clear();
    GxFixture::TearDown();
  }
  static std::vector<std::string> names(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].data());
    return out;
  }
  // A partition the scheduler would plan on the BP: defaults, a fresh id, not yet defined.
  cmGxPartition* planned(const char* bpId) {
    auto* p = new cmGxPartition(machine_.get());
    held_.push_back(p);
    p->get_ref(nullptr);
    // Defaults are taken from the machine first, then the id and the BP are set on top. The
    // control system knows nothing of this record until addPartition is called.
    p->setDefaultParameters();
    p->name = generatePartitionID();
    p->bpNames.insert(bpId);
    return p;
  }
  int rc_ = -1;
  std::vector<cmGxPartition*> held_;
};

TEST_F(GxPartitionTest, RecordsLoadAsTheControlSystemReportsThem) {
  // The six lines differ in one respect each: P1 spans two BPs, P2 changes the description's case,
  // P3 is small with cards and users, P4 has cards over two BPs, P5 has no I/O nodes per BP and P6
  // has an unknown boot option.
  machineWith({
      "partition P1 state 2 desc \"Zorqen Partition\" bps R000,R100 boot v conn 1",
      "partition P2 desc \"zorqen partition\" bps R000",
      "partition P3 small 1 bps R000 cards N00:J00/J01,N01:J00/J01 users alice,bob",
      "partition P4 small 1 bps R000,R100 cards N00:J00",
      "partition P5 small 1 bps R000 cards N00:J00 psets 0",
      "partition P6 bps R000 boot x",
  });
  cmGxPartition* p1 = loaded("P1");
  ASSERT_EQ(rc_, 0);
  EXPECT_TRUE(p1->createdByZorqen);
  EXPECT_EQ(p1->partitionType, 3);  // HTC_VN
  EXPECT_EQ(p1->state, 2);
  EXPECT_EQ(p1->connection, 1);
  // Two whole BPs of 512 compute nodes each.
  EXPECT_EQ(p1->cnodes, 1024);
  EXPECT_EQ(p1->shape.x, 2);
  EXPECT_EQ(p1->shape.y, 1);
  EXPECT_EQ(p1->shape.z, 1);
  EXPECT_EQ(p1->bps.size(), 2u);
  EXPECT_EQ(p1->ionodeCount, 64);  // 32 per BP
  EXPECT_EQ(p1->ioNodeNames.size(), 32);  // the names of one BP

  cmGxPartition* p2 = loaded("P2");
  ASSERT_EQ(rc_, 0);
  EXPECT_FALSE(p2->createdByZorqen);  // the description's case counts

  cmGxPartition* p3 = loaded("P3");
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(p3->nodeCards.size(), 2u);
  EXPECT_EQ(p3->ioNodes.size(), 4u);
  // A small partition is sized by its I/O nodes: 512 compute nodes shared among the 32 I/O nodes
  // of a BP give 16 each, and four of them give 64. The number of I/O nodes per BP is the divisor,
  // which is why P5 with 0 has to be refused.
  EXPECT_EQ(p3->cnodes, 512 * 4 / 32);
  // Each card's list is joined to its card, so N00:J00/J01 becomes N00-J00 and N00-J01, in the
  // order of the line.
  EXPECT_EQ(names(p3->ioNodeNames), (std::vector<std::string>{"N00-J00", "N00-J01", "N01-J00", "N01-J01"}));
  EXPECT_EQ(names(p3->userNames), (std::vector<std::string>{"alice", "bob"}));

  {
    // The capture lives in its own block, so the count covers the log of P4 alone.
    LogCapture log(D_ALWAYS);
    loaded("P4");
    EXPECT_EQ(rc_, 1);  // node cards over two BPs
    EXPECT_EQ(log.count("has BPNum=2 and NodeCardNum=1"), 1);
  }
  loaded("P5");
  EXPECT_EQ(rc_, 1);  // no I/O nodes per BP to size a small partition by
  cmGxPartition* p6 = loaded("P6");
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(p6->partitionType, 0);  // an unknown boot option is HPC

  // Without a machine: the names, users and switches, no pointers or sizes.
  cmGxPartition* bare = loaded("P3", false);
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(bare->nodeCardNames.size(), 2);
  EXPECT_EQ(bare->userNames.size(), 2);
  EXPECT_TRUE(bare->bps.empty());
  EXPECT_TRUE(bare->ioNodes.empty());
  EXPECT_EQ(bare->cnodes, 0);
  EXPECT_EQ(bare->ionodeCount, 0);
}

// A record outlives a model that was wiped and built again: its pointers go, the counts of
// the new model are never reached through freed components.
TEST_F(GxPartitionTest, PointersIntoAnOlderModelAreDropped) {
  machineWith({"partition P1 state 2 bps R000,R100"});
  cmGxPartition* p = loaded("P1");
  ASSERT_EQ(rc_, 0);
  ASSERT_EQ(p->bps.size(), 2u);
  // Frees the components that p->bps points to, while the record itself lives on. The following
  // load builds new components under the same names.
  machine_->wipeResources();
  ASSERT_EQ(load(), 0);
  machine_->initializeRequirementsOnResources(nullptr);
  // Raising requirements through the stale record has to notice the older model and drop the
  // pointers before touching them. Nothing is then required, which is why R000 of the new model
  // still counts 0 after the requirements are applied.
  machine_->increaseRequirementsOnResourcesBy(p);
  machine_->decreaseRealResourcesByRequirements(nullptr, nullptr);
  EXPECT_TRUE(p->bps.empty());
  EXPECT_EQ(machine_->bpTable.find("R000")->value->exclusive.getReal(), 0);
  EXPECT_EQ(p->loadResources(), 0);  // a reload takes the new model's components
  EXPECT_EQ(p->bps.size(), 2u);
}

TEST_F(GxPartitionTest, WholeBPPartitionsNameTheIONodesOfOneBP) {
  // The I/O nodes are spread evenly over the 16 node cards of a BP: 4 take J00 on every fourth
  // card, 8 on every second, 16 on each card, and 32 take J00 and J01 of each. Six fits no such
  // spread and gives no names.
  const struct {
    int psets;
    std::vector<std::string> firstNames;
    int count;
  } cases[] = {
      {4, {"N00-J00", "N04-J00", "N08-J00", "N12-J00"}, 4},
      {8, {"N00-J00", "N02-J00", "N04-J00"}, 8},
      {16, {"N00-J00", "N01-J00", "N02-J00"}, 16},
      {32, {"N00-J00", "N00-J01", "N01-J00"}, 32},
      {6, {}, 0},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases)
    lines.push_back("partition W" + std::to_string(c.psets) + " bps R000,R100 psets " + std::to_string(c.psets));
  machineWith(lines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psets);
    cmGxPartition* p = loaded("W" + std::to_string(c.psets));
    ASSERT_EQ(rc_, 0);
    std::vector<std::string> got = names(p->ioNodeNames);
    EXPECT_EQ(static_cast<int>(got.size()), c.count);
    // Only the leading names are compared. Taking the smaller size keeps a result that is too
    // short from being padded with empty strings, so it shows up as short in the failure message.
    got.resize(std::min(got.size(), c.firstNames.size()));
    EXPECT_EQ(got, c.firstNames);
    // The count covers both BPs while the names cover one: 32 per BP gives 64. It is kept even
    // where no names could be given, so 6 per BP still gives 12.
    EXPECT_EQ(p->ionodeCount, 2 * c.psets);
  }
}

TEST_F(GxPartitionTest, IdentifiersAreSixteenCharactersAndTheCounterWraps) {
  // The counter forms the last two characters, at offset 14, and is raised before use: 97 gives
  // 98, then 99, and then 01, so 00 is skipped on the wrap.
  setPartitionIDCounter(97);
  const string a = generatePartitionID(), b = generatePartitionID(), c = generatePartitionID();
  EXPECT_EQ(a.length(), 16);
  EXPECT_TRUE(isZorqenPartitionID(a));
  EXPECT_NE(a, b);
  EXPECT_STREQ(a.data() + 14, "98");
  EXPECT_STREQ(b.data() + 14, "99");
  EXPECT_STREQ(c.data() + 14, "01");
}

TEST_F(GxPartitionTest, DefineBootShareFreeAndRemoveThroughTheBridge) {
  machineWith({});
  cmGxPartition* p = planned("R000");
  auto* sw = new cmGxSwitch;
  sw->name = "SX_R000";
  sw->portConnections.push_back({3, 2, "", 0});  // from port 2 to port 3
  UiList<GxSwitch>::cursor_t cur = nullptr;
  p->switches.insert_last(sw, cur);
  // Defining does not boot: the record is read back from the control system with state 0, which is
  // how the wires and the creator mark checked below come to be filled.
  ASSERT_EQ(p->addPartition("step.1", 0), 0);
  EXPECT_TRUE(p->loadedFromControlSystem);
  EXPECT_TRUE(p->createdByZorqen);
  EXPECT_EQ(p->state, 0);
  EXPECT_EQ(p->owner, gxOwnName());
  EXPECT_EQ(p->wires.size(), 2u);  // the cable out of port 2 and the one into port 3

  ASSERT_EQ(p->createPartition(), 0);
  ASSERT_EQ(p->setOwner("alice"), 0);
  ASSERT_EQ(p->addUser("bob"), 0);
  // Reads the partition into a second record, so the checks see what the control system holds and
  // not what p remembers of its own calls.
  cmGxPartition* seen = loaded(p->name.data());
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(seen->state, 2);
  EXPECT_EQ(seen->owner, "alice");
  EXPECT_EQ(names(seen->userNames), std::vector<std::string>{"bob"});

  // Destroying frees the partition but leaves its definition. A load still finds it, now with
  // state 0, and only removePartition makes the load fail. The flags on p must therefore not be
  // read as saying that the definition is gone.
  ASSERT_EQ(p->destroyPartition(), 0);
  EXPECT_TRUE(p->destroyRequested);
  EXPECT_FALSE(p->existsInControlSystem);
  seen = loaded(p->name.data());
  EXPECT_EQ(seen->state, 0);
  ASSERT_EQ(p->removePartition(), 0);
  loaded(p->name.data());
  EXPECT_EQ(rc_, 1);  // gone
}

TEST_F(GxPartitionTest, ADuplicateIdIsTriedTenTimesThenRefused) {
  // The simulator answers every definition with the duplicate code, so a new attempt can't succeed
  // and the retry limit alone ends the loop.
  machineWith({"fail add_partition rc -6"});
  cmGxPartition* p = planned("R000");
  LogCapture log(D_ALWAYS | 0x10000000000ULL);
  EXPECT_EQ(p->addPartition("step.1", 0), 1);
  EXPECT_EQ(log.count("is a duplicate"), 10);
  // The remaining tries are counted down and logged, and 0 is reached once, on the last attempt.
  EXPECT_EQ(log.count("num_retries=0"), 1);
}

TEST_F(GxPartitionTest, ARefusedRemovalLeavesThePartitionExisting) {
  machineWith({"partition ZQ26123000000001 state 2 owner alice users bob bps R000",
               "fail remove_partition rc 3"});
  cmGxPartition* p = loaded("ZQ26123000000001");
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(p->removePartition(), 1);
  EXPECT_TRUE(p->existsInControlSystem);  // the control system still has it
}

TEST_F(GxPartitionTest, ClearUsersFailsWhenTheListCanNotBeRead) {
  machineWith({"partition ZQ26123000000001 state 2 owner alice users bob,carol bps R000",
               "fail get_data 10024 rc 3"});
  cmGxPartition p(machine_.get());
  // The object is on the stack but is reference counted. Holding a reference here keeps a get and
  // release pair inside a call from bringing the count to zero and freeing it.
  p.get_ref(nullptr);
  p.name = "ZQ26123000000001";
  // The record already knows two users, yet ClearUsers has to ask the control system for the
  // current list. When that read fails it must return 1 before it removes anybody, leaving both
  // names in place.
  p.userNames.insert("bob");
  p.userNames.insert("carol");
  EXPECT_EQ(p.ClearUsers(), 1);
  EXPECT_EQ(p.userNames.size(), 2);  // carol's access was not taken away
}

TEST_F(GxPartitionTest, CheckUserTable) {
  // In a free partition anybody may run. In a booted one the owner and the listed users may, and
  // so may anybody if it has neither. Names are compared whole: bob is not let in by an entry for
  // bobby.
  const struct {
    const char* what;
    int state;
    const char* owner;
    std::vector<std::string> users;
    const char* who;
    int may;
  } cases[] = {
      {"free partition, anyone", 0, "alice", {"bob"}, "mallory", 1},
      {"booted, no owner or users", 2, "", {}, "mallory", 1},
      {"booted, the owner", 2, "alice", {}, "alice", 1},
      {"booted, not the owner", 2, "alice", {}, "bob", 0},
      {"booted, a user", 2, "alice", {"bob"}, "bob", 1},
      {"booted, a user's prefix", 2, "alice", {"bobby"}, "bob", 0},
  };
  for (const auto& c : cases) {
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.state = c.state;
    p.owner = c.owner;
    for (const std::string& u : c.users) p.userNames.insert(u.c_str());
    EXPECT_EQ(p.checkUser(c.who), c.may) << c.what;
  }
  // An empty name, one with a blank inside and one of 300 characters are refused as user names.
  EXPECT_FALSE(isGxUserName(""));
  EXPECT_FALSE(isGxUserName("a b"));
  EXPECT_FALSE(isGxUserName(string(std::string(300, 'a').c_str())));
}

TEST_F(GxPartitionTest, BridgeConfigurationGivesTheDefaultImages) {
  const std::string conf = dir_ + "/bridge.cfg";
  // The lines cover the accepted forms: a key and value with an equals sign, with only a blank, or
  // with no blanks and a trailing comment. The unknown key stands before MachineName to show that
  // reading goes on past it.
  std::ofstream(conf) << "# images\n"
                      << "MloaderImage = /img/mloader\n"
                      << "CnLoadImage /img/cn\n"
                      << "IoLoadImage=/img/io   # trailing comment\n"
                      << "LinuxMloaderImage = /img/lmloader\n"
                      << "Bogus = 1\n"
                      << "MachineName = grallix-1\n";
  // Has to be set before machineWith, since the images are read into the machine's texts when it
  // is loaded, and planned() then copies them from there as defaults.
  cluster_.grallix_bridge_config = conf.c_str();
  machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000"});
  EXPECT_EQ(machine_->texts[0], "/img/mloader");
  EXPECT_EQ(machine_->texts[4], "/img/cn");
  EXPECT_EQ(machine_->texts[5], "/img/io");
  EXPECT_EQ(machine_->texts[9], "grallix-1");
  cmGxPartition* p = planned("R000");
  EXPECT_EQ(p->mloaderImage, "/img/mloader");
  EXPECT_EQ(p->ioLoadImage, "/img/io");
  EXPECT_EQ(p->linuxMloaderImage, "/img/lmloader");
  // Linux SMP needs all three of its images: the configuration has only one.
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(p->addPartition("step.1", 4), 1);
  EXPECT_EQ(log.count("does not contain all required parameter"), 1);
  // A booted partition's type is not changed; a free one takes the boot option.
  cmGxPartition* booted = loaded("ZQ26123000000001");
  EXPECT_EQ(booted->setPartitionTypeForHTC(1), 1);
  EXPECT_EQ(log.count("is not in FREE state"), 1);
  // The refused change must leave the type as it was, so the record keeps agreeing with what is
  // really booted.
  EXPECT_EQ(booted->partitionType, 0);
  // The same record is used again after the refusal for Linux SMP: the missing images were found
  // before anything was defined, so a second attempt with another type starts afresh.
  ASSERT_EQ(p->addPartition("step.1", 2), 0);
  EXPECT_EQ(p->partitionType, 2);  // HTC_DUAL, reloaded from the boot option "d"
  EXPECT_EQ(p->SetImageForHTC(), 0);
  EXPECT_EQ(p->cnLoadImage, "/img/cn");
}

TEST_F(GxPartitionTest, AStepThatLetsItsPartitionGoOrEndsClearsTheMark) {
  auto* p = new cmGxPartition(nullptr);
  p->get_ref(nullptr);
  auto* step = new cmStep;
  step->get_ref(nullptr);
  step->gxPartition(p);
  // The partition's pointer back to its step is set by hand here and holds no reference. The step
  // has to clear it both when it is given another partition or none and when it is freed, or the
  // partition would point to a dead step.
  p->step = step;
  step->gxPartition(nullptr);
  EXPECT_EQ(p->step, nullptr);
  step->gxPartition(p);
  p->step = step;
  step->rel_ref(nullptr);  // the step is freed
  EXPECT_EQ(p->step, nullptr);
  p->rel_ref(nullptr);
}

// ---- the manager ----

TEST_F(GxPartitionTest, ManagerTableAndTerminatingList) {
  machineWith({"partition A state 2 bps R000", "partition B state 1 bps R100"});
  cmGxPartitionManager m(machine_.get());
  ASSERT_EQ(m.loadPartitions(), 0);
  EXPECT_EQ(m.size(), 2u);
  cmGxPartition* a = m.findPartition("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(m.getPartition("A"), a);
  // Unlike findPartition, getPartition creates the record if the name is unknown, and a second
  // call returns the same one. Removing reports 1 if a record was there and 0 if not, so a
  // repeated removal does no harm.
  cmGxPartition* fresh = m.getPartition("X");
  EXPECT_EQ(m.getPartition("X"), fresh);
  EXPECT_EQ(m.removePartition("X"), 1);
  EXPECT_EQ(m.removePartition("X"), 0);
  m.addTerminatingAndAvailablePartition("A");
  m.addTerminatingAndAvailablePartition("A");
  // Neither the repeated A nor the empty name is entered, which leaves one entry.
  m.addTerminatingAndAvailablePartition("");
  EXPECT_EQ(m.terminatingAndAvailablePartitions.size(), 1u);
}

TEST_F(GxPartitionTest, AFailedElementStopsTheReloadKeepingTheEarlierRecords) {
  // The failure rule lets one read through and fails the next, so A is loaded and B is not. The
  // manager returns 1 but keeps A, which means that a caller seeing 1 may find a partly filled
  // table.
  machineWith({"partition A state 2 bps R000", "partition B state 2 bps R100", "fail get_data 10001 after 1"});
  cmGxPartitionManager m(machine_.get());
  EXPECT_EQ(m.loadPartitions(), 1);
  EXPECT_NE(m.findPartition("A"), nullptr);
  EXPECT_EQ(m.findPartition("B"), nullptr);
}

TEST_F(GxPartitionTest, CollectorRemovesOnlyForgottenFreePartitionsOfOurs) {
  // A partition is collected only if its id has our form, its description is ours, it is in state
  // 0 or 5, and nobody claims it. Each of the other lines breaks a single one of these conditions,
  // so a check that is lost shows as one partition too many removed.
  machineWith({
      "partition ZQ26123000000001 state 0 desc \"Zorqen Partition\" bps R000",  // forgotten
      "partition ZQ26123000000002 state 5 desc \"Zorqen Partition\" bps R000",  // forgotten, error
      "partition ZQ26123000000003 state 0 desc \"someone else's\" bps R000",
      "partition ZQ26123000000004 state 2 desc \"Zorqen Partition\" bps R000",  // booted
      "partition ZQ26123000000005 state 0 desc \"Zorqen Partition\" bps R100",  // registered
      "partition ZQ26123000000006 state 0 desc \"Zorqen Partition\" bps R100",  // a step's
      "partition ZQ26123000000007 state 0 desc \"Zorqen Partition\" bps R100",  // terminating
      "partition MANUAL state 0 desc \"Zorqen Partition\" bps R100",           // not our form
  });
  cmGxPartitionManager m(machine_.get());
  // Asking for the record is enough to register the partition, even though it was never loaded
  // from the control system.
  m.getPartition("ZQ26123000000005");
  m.noteStepPartition("ZQ26123000000006");
  m.addTerminatingAndAvailablePartition("ZQ26123000000007");
  EXPECT_EQ(m.garbageCollector(), 2);
  // Asks the control system with a fresh record each time. The manager's own table would not do,
  // as it can hold names that were never defined and lack some that were.
  auto exists = [&](const char* id) {
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.name = id;
    return p.loadResources() == 0;
  };
  EXPECT_FALSE(exists("ZQ26123000000001"));
  EXPECT_FALSE(exists("ZQ26123000000002"));
  for (const char* id : {"ZQ26123000000003", "ZQ26123000000004", "ZQ26123000000005", "ZQ26123000000006",
                         "ZQ26123000000007", "MANUAL"})
    EXPECT_TRUE(exists(id)) << id;
  // Once the step lets the name go, the partition meets all the conditions and the next pass takes
  // it. The registered and the terminating ones stay protected.
  m.forgetStepPartition("ZQ26123000000006");
  EXPECT_EQ(m.garbageCollector(), 1);
}

// A reload, the collector and a step that defines and names its partition run together:
// no step's partition is removed.
TEST_F(GxPartitionTest, CollectorReloadAndStepStartTogether) {
  machineWith({"partition ZQ26123000000009 state 2 desc \"Zorqen Partition\" bps R100"});
  cmGxPartitionManager m(machine_.get());
  std::atomic<bool> stop{false};
  std::thread reload([&] {
    while (!stop) m.loadPartitions();
  });
  std::thread collect([&] {
    while (!stop) m.garbageCollector();
  });
  std::vector<string> made;
  for (int i = 0; i < 20; ++i) {
    // Defining and naming have to happen under one hold of the write lock. Between the two calls
    // the partition is free, has our id and description and is claimed by nobody, which is just
    // what the collector removes.
    lock_write(m.lock, "test", "gx_part_manager.lock");
    cmGxPartition* p = planned("R000");
    ASSERT_EQ(p->addPartition("step", 0), 0);
    m.noteStepPartition(p->name);
    made.push_back(p->name);
    lock_release(m.lock, "test", "gx_part_manager.lock");
  }
  stop = true;
  reload.join();
  collect.join();
  // Looked up only after both threads have ended, so a late pass of the collector can't slip by
  // unnoticed.
  for (const string& id : made) {
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.name = id;
    EXPECT_EQ(p.loadResources(), 0) << id.data();
  }
}

TEST_F(GxPartitionTest, ReusablePartitionsTorusFirst) {
  machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000 conn 0",
               "partition ZQ26123000000002 state 2 desc \"Zorqen Partition\" bps R000 conn 1",
               "partition ZQ26123000000003 state 2 desc \"Zorqen Partition\" bps R100 conn 0",
               "partition ZQ26123000000004 state 2 desc \"Zorqen Partition\" bps R100 conn 1",
               "partition ZQ26123000000005 state 2 desc \"Zorqen Partition\" bps R100 boot v",
               "partition ZQ26123000000006 state 0 desc \"Zorqen Partition\" bps R100"});
  cmGxPartitionManager m(machine_.get());
  ASSERT_EQ(m.loadPartitions(), 0);
  std::vector<cmGxPartition*> list;
  m.getReusablePartitions(list);
  // Four of the six remain: the one booted with option v is of an HTC type and the last one is in
  // state 0. The two with connection 1 come first, whatever their order in the file.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]->connection, 1);
  EXPECT_EQ(list[1]->connection, 1);
}

TEST_F(GxPartitionTest, StepStartDefinesBootsAndSharesThePartition) {
  machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R100",
               "partition FOREIGN state 2 desc \"theirs\" bps R100",
               "partition ZQ26123000000002 state 2 desc \"Zorqen Partition\" owner root users bob bps R100"});
  cmGxPartitionManager m(machine_.get());
  ASSERT_EQ(m.loadPartitions(), 0);  // the cycle's records
  // Loads a fresh record and, if asked, copies state, owner and users out of it. On failure the
  // target keeps its earlier values, so the result has to be checked before they are used.
  auto exists = [](const string& id, cmGxPartition* into = nullptr) {
    cmGxPartition p(nullptr);
    p.get_ref(nullptr);
    p.name = id;
    const bool ok = p.loadResources() == 0;
    if (ok && into) {
      into->state = p.state;
      into->owner = p.owner;
      into->userNames = p.userNames;
    }
    return ok;
  };
  cmGxPartition seen(nullptr);
  seen.get_ref(nullptr);
  // A null expected owner means that the row does not check it. For HPC the step's owner is
  // entered as a user; for HTC the owner is set as such and the listed users are added, with the
  // word ALL left out.
  const struct {
    const char* what;
    int type;
    std::vector<string> users;
    std::vector<std::string> expectUsers;
    const char* expectOwner;
  } cases[] = {
      {"HPC: booted, the owner a user", 0, {}, {"alice"}, nullptr},
      {"HTC, users listed, ALL skipped", 1, {"bob", "ALL", "carol"}, {"bob", "carol"}, "alice"},
      {"HTC, only ALL: no users, then the owner and the boot", 3, {"ALL"}, {}, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cmGxPartition* p = planned("R000");
    GxStepStart start;
    start.stepId = "localhost.1.0";
    start.owner = "alice";
    start.partitionType = c.type;
    start.userList = c.users;
    // Both partitions lie in the way, but only the one of ours may be removed. From the second row
    // on it is already gone, and the start must still succeed and empty the list.
    start.interfering = {"ZQ26123000000001", "FOREIGN"};
    string why;
    lock_write(m.lock, "test", "gx_part_manager.lock");
    ASSERT_EQ(m.startStepPartition(p, start, why), 0) << why.data();
    lock_release(m.lock, "test", "gx_part_manager.lock");
    EXPECT_TRUE(start.interfering.empty());
    // The start itself notes the name for the step, so the collector leaves the new partition
    // alone once the lock is released.
    EXPECT_TRUE(m.namedByStep(p->name));
    ASSERT_TRUE(exists(p->name, &seen));
    EXPECT_EQ(seen.state, 2);
    EXPECT_EQ(names(seen.userNames), c.expectUsers);
    if (c.expectOwner) {
      EXPECT_EQ(seen.owner, c.expectOwner);
    }
  }
  EXPECT_FALSE(exists("ZQ26123000000001"));  // ours, in the way: removed
  EXPECT_TRUE(exists("FOREIGN"));

  // A booted partition of ours, reused: the step's owner becomes its only user.
  {
    GxStepStart start;
    start.owner = "alice";
    string why;
    // This partition is already booted, so it is neither defined nor booted again. Only its access
    // changes: bob is taken out and alice put in, so the former user can't get at the new step's
    // partition.
    ASSERT_EQ(m.startStepPartition(m.findPartition("ZQ26123000000002"), start, why), 0);
    ASSERT_TRUE(exists("ZQ26123000000002", &seen));
    EXPECT_EQ(names(seen.userNames), std::vector<std::string>{"alice"});
  }

  // A boot that fails takes the definition away again.
  std::ofstream(state_, std::ios::app) << "fail create_partition rc 2\n";
  // The failure rule is added to the end of the state file, behind the partitions that are there
  // by now, and the model is loaded again before the next start.
  ASSERT_EQ(load(), 0);
  cmGxPartition* p = planned("R000");
  GxStepStart start;
  start.owner = "alice";
  string why;
  EXPECT_EQ(m.startStepPartition(p, start, why), 1);
  EXPECT_NE(strstr(why.data(), "booting partition or adding user"), nullptr);
  // By the time the boot fails the partition is defined and named. Both have to be undone, or a
  // free partition that looks claimed would stay behind and the collector would never take it.
  EXPECT_FALSE(exists(p->name));
  EXPECT_FALSE(m.namedByStep(p->name));
}

// ---- counts ----

class GxCountsTest : public GxPartitionTest {
 protected:
  // Builds a partition directly from components of the current model, without the control system,
  // so that a test picks exactly what it covers. The pointers are good only as long as the model
  // is not wiped, and the names run T1, T2 and so on.
  cmGxPartition* part(bool small, int64_t cnodes, std::vector<cmGxBP*> bps, std::vector<cmGxNodeCard*> cards,
                      std::vector<cmGxIONode*> ions, std::vector<cmGxWire*> wires = {}) {
    auto* p = new cmGxPartition(machine_.get());
    p->get_ref(nullptr);
    held_.push_back(p);
    p->name = ("T" + std::to_string(held_.size())).c_str();
    p->small = small;
    p->cnodes = cnodes;
    p->bps = bps;
    p->nodeCards = cards;
    p->ioNodes = ions;
    p->wires = wires;
    return p;
  }
  // The lookup result is used unchecked, so the id has to exist in the loaded torus. The same
  // holds for the card lookup below.
  cmGxBP* bp(const char* id) { return machine_->bpTable.find(id)->value; }
  cmGxNodeCard* card(const char* bpId, const char* id) { return bp(bpId)->nodeCardTable.find(id)->value; }
  void take(cmGxPartition* p) {
    // Requirements are cleared first because they add up: what an earlier call left behind would
    // be applied to the real counts a second time.
    machine_->initializeRequirementsOnResources(nullptr);
    machine_->increaseRequirementsOnResourcesBy(p);
    machine_->decreaseRealResourcesByRequirements(nullptr, nullptr);
  }
  void giveBack(cmGxPartition* p) {
    // Giving back works out the same requirements again and then lowers the real counts by them,
    // so the partition has to cover the same components as when it was taken.
    machine_->initializeRequirementsOnResources(nullptr);
    machine_->increaseRequirementsOnResourcesBy(p);
    machine_->increaseRealResourcesByRequirements(p);
  }
};

TEST_F(GxCountsTest, RequirementsSpreadBySize) {
  machineWith({});
  cmGxBP* b = bp("R000");
  std::vector<cmGxNodeCard*> eight, four;
  // A node card has 32 compute nodes and a quarter has four cards, so eight cards make 256 nodes
  // in two quarters and the first four make 128 in one.
  for (int i = 0; i < 8; ++i) {
    char n[8];
    snprintf(n, sizeof n, "N%02d", i);
    eight.push_back(card("R000", n));
    if (i < 4) four.push_back(card("R000", n));
  }
  // The expected requirements, exclusive and running, follow the partition. A whole BP is taken at
  // the BP alone. A smaller partition leaves the BP shared but running, and takes quarters and
  // cards exclusively, or only its I/O node when it is smaller than a card.
  struct Case {
    const char* what;
    cmGxPartition* p;
    int bpEx, bpRu, q0, q1, nc0Ex, nc0Ru, ion0;
  };
  cmGxNodeCard* nc0 = card("R000", "N00");
  const Case cases[] = {
      {"256 c-nodes: two quarters", part(true, 256, {b}, eight, {}), 0, 1, 1, 1, 1, 1, 0},
      {"128 c-nodes: one quarter", part(true, 128, {b}, four, {}), 0, 1, 1, 0, 1, 1, 0},
      {"16 c-nodes: its I/O node", part(true, 16, {b}, {nc0}, {nc0->ioNodes[0]}), 0, 1, 1, 0, 0, 1, 1},
      {"whole BP", part(false, 512, {b}, {}, {}), 1, 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_->initializeRequirementsOnResources(nullptr);
    machine_->increaseRequirementsOnResourcesBy(c.p);
    EXPECT_EQ(b->exclusive.getAmountRequirement(), c.bpEx);
    EXPECT_EQ(b->steps_running.getAmountRequirement(), c.bpRu);
    EXPECT_EQ(b->quarters[0]->exclusive.getAmountRequirement(), c.q0);
    EXPECT_EQ(b->quarters[1]->exclusive.getAmountRequirement(), c.q1);
    EXPECT_EQ(nc0->exclusive.getAmountRequirement(), c.nc0Ex);
    EXPECT_EQ(nc0->steps_running.getAmountRequirement(), c.nc0Ru);
    EXPECT_EQ(nc0->ioNodes[0]->exclusive.getAmountRequirement(), c.ion0);
    // The partition is entered once on the model's list, which the later step that applies the
    // requirements works from.
    EXPECT_EQ(machine_->requiredPartitions.size(), 1u);
    // Lowering mirrors every requirement; the partition stays on the list.
    machine_->decreaseRequirementsOnResourcesBy(c.p);
    EXPECT_EQ(b->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(nc0->steps_running.getAmountRequirement(), 0);
    EXPECT_EQ(b->quarters[0]->exclusive.getAmountRequirement(), 0);
    EXPECT_EQ(machine_->requiredPartitions.size(), 1u);
  }
  // Clearing is what empties the list. Lowering the requirements alone does not.
  machine_->initializeRequirementsOnResources(nullptr);
  EXPECT_TRUE(machine_->requiredPartitions.empty());
}

TEST_F(GxCountsTest, RealCountsTakenTwiceAndGivenBackNeverBelowZero) {
  machineWith({});
  cmGxBP* b = bp("R000");
  cmGxWire* w = machine_->wireTable.find("CX_R000_R100_2")->value;
  cmGxPartition* p = part(false, 512, {b}, {}, {}, {w});
  take(p);
  // The same partition may be taken twice, and the counts then stand at 2. They count holders and
  // are not flags, so one give-back still leaves the component busy.
  take(p);
  EXPECT_EQ(b->exclusive.getReal(), 2);
  EXPECT_EQ(w->exclusive.getReal(), 2);
  EXPECT_EQ(b->currentPartitionId, p->name);
  giveBack(p);
  giveBack(p);
  EXPECT_EQ(b->exclusive.getReal(), 0);
  LogCapture log(D_ALWAYS);
  giveBack(p);  // once too often
  EXPECT_EQ(b->exclusive.getReal(), 0);
  // The virtual count is held at 0 together with the real one, so that the two don't drift apart.
  EXPECT_EQ(b->exclusive.virtualAt(0), 0);
  EXPECT_EQ(w->exclusive.getReal(), 0);
  EXPECT_GE(log.count("held at 0"), 1);
  // A busy component stays busy after a stray give-back.
  take(p);
  // Had the stray give-back brought the count to -1, this take would only lift it to 0 and the
  // busy BP would look free.
  EXPECT_EQ(b->exclusive.getReal(), 1);
}

// The model holds the last reference of a partition raised and never applied: its end
// releases it (the leak check of the sanitizer build sees it otherwise).
TEST_F(GxCountsTest, APartitionLeftRaisedIsReleasedWithTheModel) {
  machineWith({});
  // Deliberately kept out of held_, because the test drops its own reference below and TearDown
  // would release it a second time.
  auto* p = new cmGxPartition(machine_.get());
  p->get_ref(nullptr);
  machine_->increaseRequirementsOnResourcesBy(p);
  p->rel_ref(nullptr);
  // Still on the list after the test's reference is gone, so the list has to hold one of its own.
  EXPECT_EQ(machine_->requiredPartitions.size(), 1u);
}

TEST_F(GxCountsTest, AMissingSwitchStillTakesTheRest) {
  machineWith({});
  cmGxBP* b = bp("R000");
  cmGxPartition* p = part(false, 512, {b}, {}, {});
  auto* sw = new GxSwitch;
  // No switch of this name exists in the model. The lookup failure is logged once and passed over,
  // and the BP, the partition's own count and its id on the BP must still be set.
  sw->name = "SX_NOWHERE";
  UiList<GxSwitch>::cursor_t cur = nullptr;
  p->switches.insert_last(sw, cur);
  LogCapture log(D_ALWAYS);
  take(p);
  EXPECT_EQ(log.count("not found in hash"), 1);
  EXPECT_EQ(b->exclusive.getReal(), 1);
  EXPECT_EQ(p->resources.getReal(), 1);
  EXPECT_EQ(b->currentPartitionId, p->name);
}

TEST_F(GxCountsTest, ReusableGiveBackIsExactlyWhatWasTaken) {
  machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000",
               "partition ZQ26123000000002 state 2 desc \"Zorqen Partition\" bps R100"});
  cmGxPartitionManager m(machine_.get());
  ASSERT_EQ(m.loadPartitions(), 0);
  VirtualSpaceTable* vs = virtual_spaces();
  // Three virtual spaces, with the range set from 0 to 2 below. The spaces are set up before the
  // partition data are cleaned, so the counts are cleared for this number of spaces.
  vs->reset(3);
  vs->current = 0, vs->last = 2;
  machine_->cleanPartitionData();
  m.findPartition("ZQ26123000000002")->topDogInterference = true;
  m.decreaseVirtualByReusablePartitions();
  cmGxBP* r0 = bp("R000");
  cmGxBP* r1 = bp("R100");
  EXPECT_EQ(r0->exclusive.virtualAt(2), 1);
  EXPECT_EQ(r1->exclusive.virtualAt(0), 1);  // interfering with the top dog: first space only
  EXPECT_EQ(r1->exclusive.virtualAt(1), 0);
  // The marks change and the table is reloaded before the give-back.
  m.findPartition("ZQ26123000000002")->topDogInterference = false;
  // The reload replaces the records and the mark is already gone, so the give-back can't work from
  // them. Worked out anew, R100 would be given back in all three spaces although only the first
  // was taken. What was taken has to be remembered apart from the records.
  ASSERT_EQ(m.loadPartitions(), 0);
  m.increaseVirtualByReusablePartitions();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r0->exclusive.virtualAt(k), 0) << k;
    EXPECT_EQ(r1->exclusive.virtualAt(k), 0) << k;
  }
  // The table of spaces is shared by the whole program, so it goes back to one space for the tests
  // that follow.
  vs->reset(1);
}

// Only a range from space 0 to a later one keeps a partition that interferes with the top
// dog out of the first space alone; a range starting later takes it from every space of the
// range.
TEST_F(GxCountsTest, AnInterferingPartitionLeavesTheFirstSpaceOnlyInTheTopDogsRange) {
  // With the range 0 to 2 the marked partition is taken from space 0 alone, giving 1, 0, 0. With 1
  // to 2 it is taken from both spaces of the range, giving 0, 1, 1, and space 0 is left untouched.
  struct Case {
    int current, last;
    std::vector<int> taken;  // R000's count in spaces 0 to 2
  } cases[] = {{0, 2, {1, 0, 0}}, {1, 2, {0, 1, 1}}};
  for (const Case& c : cases) {
    machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000"});
    cmGxPartitionManager m(machine_.get());
    ASSERT_EQ(m.loadPartitions(), 0);
    VirtualSpaceTable* vs = virtual_spaces();
    vs->reset(3);
    machine_->cleanPartitionData();
    vs->current = c.current, vs->last = c.last;
    m.findPartition("ZQ26123000000001")->topDogInterference = true;
    m.decreaseVirtualByReusablePartitions();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bp("R000")->exclusive.virtualAt(k), c.taken[k]) << c.current << c.last << k;
    m.increaseVirtualByReusablePartitions();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bp("R000")->exclusive.virtualAt(k), 0) << k;
    vs->reset(1);
  }
}

// Across cycles: the set-up reloads the records, counts the booted partition busy and gives
// back what the last cycle's end took; the fresh record's own count is free again in the
// first space, so that a step can reuse it.
TEST_F(GxCountsTest, AReusablePartitionIsFreeToReuseAfterTheNextReload) {
  machineWith({"partition ZQ26123000000001 state 2 desc \"Zorqen Partition\" bps R000"});
  cmGxPartitionManager m(machine_.get());
  // The order matters: the records are loaded, then the old partition data are cleaned, and only
  // then are the busy partitions counted. Cleaning last would wipe the counts just taken.
  auto setUp = [&] {
    ASSERT_EQ(m.loadPartitions(), 0);
    machine_->cleanPartitionData();
    m.setupPartitionData(manager_.get());
  };
  setUp();
  // In the first cycle nothing has been taken yet, so this give-back has nothing to return and
  // must not push a count below zero.
  m.increaseVirtualByReusablePartitions();
  m.decreaseVirtualByReusablePartitions();  // the cycle's end
  setUp();
  m.increaseVirtualByReusablePartitions();  // the next cycle's set-up
  cmGxPartition* p = m.findPartition("ZQ26123000000001");
  // The fresh record never saw the last cycle's take, as it was made by the reload. Its own
  // virtual count still has to come out at 0, or the partition would look occupied to a step that
  // could reuse it.
  EXPECT_EQ(p->resources.getVirtual(0), 0);
  EXPECT_EQ(bp("R000")->exclusive.getVirtual(0), 0);
  // The real count stays at 1 because the partition is booted. Real says what is busy now, virtual
  // says what a step may plan on.
  EXPECT_EQ(bp("R000")->exclusive.getReal(), 1);
}

TEST_F(GxCountsTest, BusyPartitionsTakeTheRealCountsAndTheirJobNames) {
  machineWith({"partition A state 3 bps R000", "partition B state 0 bps R100", "job J1 partition B state 2",
               "job J2 partition A state 3"});
  cmGxPartitionManager m(machine_.get());
  ASSERT_EQ(m.loadPartitions(), 0);
  std::vector<string> names{"J1", "J2", "J9"};
  std::vector<int> ids{-1, -1, -1}, states{-1, -1, -1};
  ASSERT_EQ(manager_->loadJobs(names, ids, states), 0);
  // The states are filled in by position, and J9, which the control system doesn't know, keeps its
  // -1. J2's state is reported although the job is not kept in the table.
  EXPECT_EQ(states, (std::vector<int>{2, 3, -1}));
  EXPECT_EQ(manager_->partitionToJob("A"), nullptr);  // a job in state 3 is not kept
  ASSERT_NE(manager_->partitionToJob("B"), nullptr);
  machine_->cleanPartitionData();
  m.setupPartitionData(manager_.get());
  EXPECT_EQ(bp("R000")->exclusive.getReal(), 1);
  EXPECT_EQ(bp("R100")->exclusive.getReal(), 0);  // free: nothing taken
  // The job's name is attached to B even though B is free and takes no counts.
  EXPECT_EQ(m.findPartition("B")->jobName, "J1");
}

// ---- drain file and job counts ----

TEST_F(GxPartitionTest, DrainFileLines) {
  machineWith({});
  const std::string path = dir_ + "/drain";
  // Lines are judged one at a time. The one with a comment after R000 is dropped whole, the long
  // line and the broken pattern are logged and skipped, and the last line is trimmed and used as a
  // pattern, where the dot matches the middle 0 of R100.
  std::ofstream(path) << "# a comment R000\n"
                      << "R000 # drained by a line with a comment: no\n"
                      << std::string(300, 'x') << "\n"
                      << "R1(\n"
                      << "  R1.0  \n";
  setenv("ZQ_BP_DRAIN_FILE", path.c_str(), 1);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(manager_->readBPDrainFile(machine_.get()), 0);
  cmGxBP* r0 = machine_->bpTable.find("R000")->value;
  cmGxBP* r1 = machine_->bpTable.find("R100")->value;
  EXPECT_FALSE(r0->drained);
  EXPECT_TRUE(r1->drained);  // after a long line and a bad pattern
  EXPECT_EQ(r1->drainedFlag, 1);
  EXPECT_EQ(log.count("too long"), 1);
  EXPECT_EQ(log.count("bad pattern"), 1);
  setenv("ZQ_BP_DRAIN_FILE", (dir_ + "/none").c_str(), 1);
  EXPECT_EQ(manager_->readBPDrainFile(machine_.get()), -1);
  // The marks of the last reading are cleared before the file is opened, so a file that goes away
  // ends the draining and does not leave BPs out of service.
  EXPECT_FALSE(r1->drained);
  EXPECT_EQ(log.count("Cannot open drain bp file"), 1);
  unsetenv("ZQ_BP_DRAIN_FILE");
  // No drain file configured gives the same -1 as one that can't be opened.
  EXPECT_EQ(manager_->readBPDrainFile(machine_.get()), -1);
}

TEST_F(GxPartitionTest, JobCountsLowerByWhatWasCounted) {
  // The counts expected on top of the other step's: states 3 and 7 add to both total and running,
  // 0 and 2 to the total only, and 14 to neither.
  const struct {
    int in, out;
    int total, running;  // while queued
  } cases[] = {
      {0, 14, 1, 0}, {3, 7, 1, 1}, {7, 3, 1, 1}, {0, 3, 1, 0}, {14, 0, 0, 0}, {2, 2, 1, 0},
  };
  manager_->incrementGxJobCounts(3);  // another step, running all along
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The call returns what it counted the step as, and the decrease is made with that value and
    // not with the step's state at the end. A step counted as queued that is running by then would
    // otherwise take away the other step's running count.
    const int counted = manager_->incrementGxJobCounts(c.in);
    int t = -1, r = -1;
    manager_->getGxJobCounts(t, r);
    EXPECT_EQ(t, 1 + c.total);
    EXPECT_EQ(r, 1 + c.running);
    manager_->decrementGxJobCounts(counted);
    manager_->getGxJobCounts(t, r);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(r, 1);  // the other step is still counted running
  }
}

}  // namespace
