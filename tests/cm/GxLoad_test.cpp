// Loading the Grallix model from the bridge simulator: the first load, the update in place,
// a changed machine rebuilt in the same load, bad snapshots refused with nothing out of
// bounds, failed reads, and the bridge message log.
#include <unistd.h>

#include <vector>

#include "tests/cm/GxFixture.h"

// Recycles the address sanitizer's quarantine; absent without it.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace {

// Writes a state file for the simulator, loads it through the manager and checks the resulting
// model, the return code and the logged lines. A load takes one of three ways: it builds a new
// model, updates the present one in place, or finds that the machine has changed and wipes and
// rebuilds within the same call; generation() tells the last two apart. A load that fails while
// building leaves no model, whereas one that fails while updating keeps the old one. Table tests
// therefore wipe or replace the machine between cases, so that each starts on the intended way.
// The last tests cover the bridge's message pipe and the simulator's count of unfreed texts.
constexpr uint64_t kLog = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// A fault rule, the load's code under it and the message it logs.
struct ReadCase {
  // A line of the state file without its line end, which loadWithFault adds. It names the bridge
  // call to fail, for some calls a field number, and the code the bridge then returns.
  const char* fault;
  // What the load returns, not what the bridge returned: rc 7 in the fault line comes out as 1 in
  // the tables below, and as 0 where the load carries on.
  int rc;
  const char* message;
};

// Tests with a table of faults share one helper here, so that code and message are checked the
// same way in each.
class GxLoad : public GxFixture {
 protected:
  // Loads text with the case's fault rule added: its code and its message.
  void loadWithFault(const std::string& text, const ReadCase& c) {
    // The capture lives as long as this call, so a message logged by an earlier case can not
    // satisfy this one.
    LogCapture log(D_ALWAYS);
    write(text + c.fault + "\n");
    EXPECT_EQ(load(), c.rc);
    EXPECT_TRUE(log.contains(c.message));
  }
};

// The smallest machine: each table has index 0 and nothing more, so a loop that runs one step too
// far or not at all shows here first.
TEST_F(GxLoad, OneBPMachineHasOneSlotOfEveryTable) {
  LogCapture log(kLog);
  write(GxSimFixture::torus(1, 1, 1));
  ASSERT_EQ(load(), 0);
  cmGxMachine& m = *machine_;
  EXPECT_TRUE(m.initialized());
  EXPECT_TRUE(cluster_.grallix_active);
  ASSERT_NE(m.BPs[0], nullptr);
  EXPECT_EQ(m.BPs[0]->id(), "R000");
  EXPECT_EQ(m.rmToZQloc[0], 0);
  EXPECT_EQ(m.sizeToShapes[0].size(), 1u);
  EXPECT_EQ(m.sizeToShapes[1].size(), 1u);
  // One list per position of each dimension: the single BP's wirings.
  for (int c = 0; c < 2; ++c)
    for (int d = 0; d < 3; ++d) EXPECT_EQ(m.sizeToWirings[c][d][0].size(), 1u);
  // A single-BP torus is the BP's wire to its switch and back; a single-BP mesh has none.
  const cmGxWiring& torus = m.sizeToWirings[1][0][0][0];
  // Each wire name is followed by a space, the last one too. The first index of sizeToWirings is 1
  // for a torus and 0 for a mesh.
  EXPECT_EQ(torus.wireNames, "WX_R000_in WX_R000_out ");
  EXPECT_EQ(m.sizeToWirings[0][0][0][0].wireNames, "");
  EXPECT_EQ(m.bpSize().x, 8);
  EXPECT_EQ(m.bpsPerUnit().x, 1);
  EXPECT_TRUE(log.contains("GX: cmGxManager::loadResources() - end successfully"));
}

TEST_F(GxLoad, QueryModeBuildsNoTopologyAndWipesClean) {
  write(GxSimFixture::torus(2, 1, 1));
  // Mode 2 builds the BPs but none of the tables that a search for partitions needs, which stay
  // null.
  ASSERT_EQ(load(2), 0);
  cmGxMachine& m = *machine_;
  EXPECT_TRUE(m.initialized());
  EXPECT_NE(m.BPs, nullptr);
  EXPECT_EQ(m.sizeToShapes, nullptr);
  EXPECT_EQ(m.sizeToWirings[0], nullptr);
  EXPECT_EQ(m.xLineWires, nullptr);
  EXPECT_TRUE(m.BPs[0]->switches.empty());  // not linked in query mode
  ASSERT_EQ(load(2), 0);                     // the update in place
  // The wipe has to cope with tables that were never allocated.
  EXPECT_EQ(m.wipeResources(), 0);
  EXPECT_FALSE(m.initialized());
  EXPECT_EQ(m.BPs, nullptr);
}

TEST_F(GxLoad, NewMachineWipeLogsAndChangesNothingElse) {
  LogCapture log(D_ALWAYS);
  // The generation goes up even though there was nothing to wipe, so it counts wipes and not just
  // changes of content.
  const uint64_t before = machine_->generation();
  EXPECT_EQ(machine_->wipeResources(), 0);
  EXPECT_TRUE(log.contains("ZQ: GX: cmGxMachine::wipeResources() of GX machine start"));
  EXPECT_TRUE(log.contains("ZQ: GX: cmGxMachine::wipeResources() of GX machine end"));
  EXPECT_EQ(machine_->BPs, nullptr);
  EXPECT_GT(machine_->generation(), before);
}

TEST_F(GxLoad, SecondAllocationIsRefused) {
  LogCapture log(D_ALWAYS);
  // The tables are sized from the machine size, so it has to be set before they are allocated.
  machine_->size() = Size3D(1, 1, 1);
  ASSERT_EQ(machine_->allocDataStructures(1), 0);
  // Refused while the first tables are still there, since allocating over them would lose them.
  EXPECT_EQ(machine_->allocDataStructures(1), 1);
  EXPECT_TRUE(log.contains("GX: ERROR - BPs or rmToZQloc or sizeToShapes not NULL"));
}

// BP fields derived at load, one BP per case.
struct BPCase {
  // Goes into the state file as it stands, so one BP line holds all that a case varies.
  const char* words;  // the BP line's options
  int state;
  int availability;
  // The I/O nodes counted over all cards of the BP: "cards 1 ions 17" gives 17 and "cards 3 ions
  // 1" gives 3.
  int ionodes;
  // Fewer I/O nodes mean a larger smallest partition. In these cases 32 nodes give 16, 16 and 17
  // give 32, 8 to 15 give 64, 4 to 7 give 128, and 3 give 512.
  int minPartition;
};

TEST_F(GxLoad, BPStateAvailabilityAndMinimumPartition) {
  // The pairs on either side of a limit, such as 16 and 15 or 8 and 7, are there to catch a
  // comparison that is off by one.
  const BPCase cases[] = {
      {"count 15", 3, GX_DOWN, 32, 16},          // up but not 16 components: DOWN
      {"count 16", 0, GX_FREE, 32, 16},
      {"state 1", 1, GX_DOWN, 32, 16},
      {"sdb 1", 0, GX_SDB, 32, 16},
      {"part P1 3", 0, GX_ALLOC, 32, 16},
      {"part P1 0", 0, GX_FREE, 32, 16},        // a partition in state 0 is free
      {"cards 1 ions 17", 0, GX_FREE, 17, 32},
      {"cards 1 ions 16", 0, GX_FREE, 16, 32},
      {"cards 1 ions 15", 0, GX_FREE, 15, 64},
      {"cards 1 ions 8", 0, GX_FREE, 8, 64},
      {"cards 1 ions 7", 0, GX_FREE, 7, 128},
      {"cards 1 ions 4", 0, GX_FREE, 4, 128},
      {"cards 3 ions 1", 0, GX_FREE, 3, 512},
  };
  for (const BPCase& c : cases) {
    SCOPED_TRACE(c.words);
    GxSimFixture f = GxSimFixture::torus(1, 1, 1);
    f.bp(0, 0, 0, c.words);
    write(f);
    // A new machine for each case, so that the load derives the fields from scratch and does not
    // update the last case's BP.
    machine_ = std::make_unique<cmGxMachine>();
    ASSERT_EQ(load(), 0);
    cmGxBP* bp = machine_->BPs[0];
    EXPECT_EQ(bp->state, c.state);
    EXPECT_EQ(bp->availability, c.availability);
    EXPECT_EQ(bp->ionodeCount, c.ionodes);
    EXPECT_EQ(bp->min_partition_size, c.minPartition);
    // The machine's value starts from 512 and is lowered by its BPs, so it does not go above 512.
    EXPECT_EQ(machine_->min_gx_partition, std::min(512, c.minPartition));
  }
}

TEST_F(GxLoad, NodeCardsQuartersAndIONodesAreIndexed) {
  GxSimFixture f = GxSimFixture::torus(1, 1, 1);
  // These lines replace the cards that the fixture would otherwise write. N00 has two I/O nodes,
  // of which the ionode line names just the first.
  f.nodeLines = {"nodecard R000 N00 quarter 0 ionodes 2", "nodecard R000 N01 quarter 3 ionodes 1",
                 "nodecard R000 N02 quarter 7 ionodes 0", "ionode R000 N00 J07 ip 10.1.1.7"};
  write(f);
  ASSERT_EQ(load(), 0);
  cmGxBP* bp = machine_->BPs[0];
  EXPECT_EQ(bp->nodeCardList.list.count, 3);
  auto nc = bp->nodeCardTable.find("N01");
  ASSERT_NE(nc, bp->nodeCardTable.end());
  // Names are put together from the parents' ids, BP, card and I/O node, while the table is
  // searched by the card's short id.
  EXPECT_EQ(nc->value->name, "R000-N01");
  EXPECT_EQ(nc->value->quarter, bp->quarters[3]);
  // N00 is the one card in quarter 0; N02 with its quarter 7 must not have slipped in here.
  EXPECT_EQ(bp->quarters[0]->nodeCards.size(), 1u);
  // A quarter outside 0 to 3 counts as none.
  EXPECT_EQ(bp->nodeCardTable.find("N02")->value->quarterIndex, 4);
  cmGxNodeCard* n0 = bp->nodeCardTable.find("N00")->value;
  ASSERT_EQ(n0->ioNodes.size(), 2u);
  EXPECT_EQ(n0->ioNodes[0]->name, "R000-N00-J07");
  EXPECT_EQ(n0->ioNodes[0]->ipAddress, "10.1.1.7");
  EXPECT_EQ(n0->ioNodes[1]->nodeCardId, "N00");
  // 2 + 1 + 0 over the three cards.
  EXPECT_EQ(bp->ionodeCount, 3);
}

TEST_F(GxLoad, UpdateRefreshesStateInPlace) {
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  write(f);
  ASSERT_EQ(load(), 0);
  // Kept across the loads below on purpose: the update has to change this very object, as others
  // may hold pointers to it.
  cmGxBP* bp = machine_->BPs[1];
  const uint64_t gen = machine_->generation();
  f.bp(1, 0, 0, "part ZQ01 3 sdb 0");
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(machine_->BPs[1], bp);  // the same model, updated
  // An unchanged generation tells holders of pointers into the model that these are still good.
  EXPECT_EQ(machine_->generation(), gen);
  EXPECT_EQ(bp->currentPartitionId, "ZQ01");
  EXPECT_EQ(bp->availability, GX_ALLOC);
  f.bp(1, 0, 0, "state 2 cards 2 ions 1");
  write(f);
  ASSERT_EQ(load(), 0);
  // The state decides before anything else, so a BP in state 2 is down whatever its cards report.
  EXPECT_EQ(bp->availability, GX_DOWN);
  // A BP down has its node cards read again: the count follows the control system.
  f.bp(1, 0, 0, "state 2");
  write(f);
  ASSERT_EQ(load(), 0);
}

TEST_F(GxLoad, AddedWireRebuildsTheModelInTheSameLoad) {
  LogCapture log(D_ALWAYS);
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  write(f);
  ASSERT_EQ(load(), 0);
  const int wires = machine_->wires.list.count;
  const uint64_t gen = machine_->generation();
  // One more cable changes the wire count, which an update in place can not take in, so the model
  // is wiped and built again.
  f.cable(0, "R000", "R100");
  write(f);
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("GX: orig wire count"));
  EXPECT_TRUE(log.contains("resources have changed. Must wipe old info and re-init!"));
  // Exactly one more: the wires of the old model must be gone, not added to.
  EXPECT_EQ(machine_->wires.list.count, wires + 1);
  EXPECT_GT(machine_->generation(), gen);
  EXPECT_TRUE(machine_->initialized());
}

TEST_F(GxLoad, UnknownNodeCardOfADownBPRebuilds) {
  GxSimFixture f = GxSimFixture::torus(1, 1, 1);
  f.nodeLines = {"nodecard R000 N00 quarter 0 ionodes 1", "nodecard R000 N01 quarter 1 ionodes 1"};
  write(f);
  ASSERT_EQ(load(), 0);
  const uint64_t gen = machine_->generation();
  // The cards are read again because the BP is down; that is how the renamed card is noticed at
  // all.
  f.bp(0, 0, 0, "state 1");
  // N09 takes the place of N01, so the number of cards is the same and only the lookup by id can
  // tell.
  f.nodeLines = {"nodecard R000 N00 quarter 0 ionodes 1", "nodecard R000 N09 quarter 1 ionodes 1"};
  write(f);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("failed to locate nodecard N09! Must re-init."));
  EXPECT_GT(machine_->generation(), gen);
  EXPECT_NE(machine_->BPs[0]->nodeCardTable.find("N09"), machine_->BPs[0]->nodeCardTable.end());
  // An I/O node renamed on a node card in error: found missing the same way.
  f.nodeLines = {"nodecard R000 N00 quarter 0 ionodes 1 state 1", "nodecard R000 N09 quarter 1 ionodes 1",
                 "ionode R000 N00 J55"};
  write(f);
  // Emptied so that the message of the first rebuild does not count for the second.
  log.clear();
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("failed to locate ionode J55! Must re-init."));
  // The rebuilt model carries the new id, so the rebuild used the new snapshot and not the old
  // names.
  EXPECT_EQ(machine_->BPs[0]->nodeCardTable.find("N00")->value->ioNodes[0]->id, "J55");
}

TEST_F(GxLoad, ChangedSizeOrUnknownComponentRebuilds) {
  write(GxSimFixture::torus(2, 1, 1));
  ASSERT_EQ(load(), 0);
  write(GxSimFixture::torus(2, 2, 1));
  ASSERT_EQ(load(), 0);
  // Two by two BPs: the larger machine replaced the old one within a single load that returned 0.
  EXPECT_EQ(machine_->bps.list.count, 4);
  // The same counts with another switch name: not found, rebuilt.
  GxSimFixture f = GxSimFixture::torus(2, 2, 1);
  std::string text = f.text();
  // Replaces the name wherever it stands, so that wires and switch still agree. Both names have 7
  // characters, and the new one does not contain the old, so the loop comes to an end.
  for (size_t at; (at = text.find("SZ_R110")) != std::string::npos;) text.replace(at, 7, "SZ_Q110");
  write(text);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("GX: ERROR - Failed to locate Switch SZ_Q110. Must re-init!"));
  EXPECT_NE(machine_->switchTable.find("SZ_Q110"), machine_->switchTable.end());
}

// Bad snapshots: each is refused with its code and message, builds nothing, and the next
// load of a good file initialises.
struct BadCase {
  const char* name;
  // The whole state file, mostly a good one with a single spot changed, so that the refusal can
  // have one cause.
  std::string text;
  // 4 in the cases where the machine contradicts itself in size, place or wiring, 1 where a
  // component names another one that does not exist.
  int rc;
  const char* message;
};

// Changes the first place alone and gives the text back unchanged when it is not found. A pattern
// that no longer matches the fixture then shows as a bad case that loads with 0.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// text with everything from the first from to the first to after it taken out.
std::string cut(std::string text, const std::string& from, const std::string& to) {
  // The search for the end starts at the beginning found, so an earlier copy of it does not count.
  // The end text itself stays in, and nothing is cut when either is missing.
  const size_t a = text.find(from), b = text.find(to, a);
  if (a != std::string::npos && b != std::string::npos) text.erase(a, b - a);
  return text;
}

// A switch line cut into the middle of the next wire's, and a wire to a switch nobody reports.
std::string cutSwitchLineAndUnknownSwitch(const std::string& good) {
  // The cut takes out the line end between the switch and the wire, so the rest of the wire line
  // runs on behind the switch's words. The inner call runs first, and the replacement then works
  // on the text already cut.
  return replaced(cut(good, "dim 0\nwire WX_R100_in", "SX_R110 0 to"), "to SZ_R110 1", "to SZ_R111 1");
}

TEST_F(GxLoad, BadMachineFilesAreRefused) {
  const std::string good = GxSimFixture::torus(2, 2, 1).text();
  GxSimFixture cross = GxSimFixture::torus(2, 2, 1);
  // A wire between an X switch and a Y switch, which no line of the machine can hold.
  cross.extra = {"wire CROSS from SX_R000 4 to SY_R000 5"};
  GxSimFixture bp2bp = GxSimFixture::torus(2, 2, 1);
  bp2bp.extra = {"wire B2B from R000 6 to R100 6"};
  GxSimFixture shortLine = GxSimFixture::torus(2, 2, 1);
  shortLine.extra = {"wire EXTRA from SX_R010 4 to SX_R110 5"};
  // Some sizes are chosen to get past a check of the product alone: -2 x -2 x 1 is 4, the true
  // number of BPs, and 65536 x 65536 is 2 to the power of 32, which is 0 in 32 bits. Each extent
  // therefore has to be checked for itself before they are multiplied.
  const BadCase cases[] = {
      {"extent 0", replaced(good, "machine size 2 2 1", "machine size 0 2 1"), 4, "out of bounds"},
      {"extent negative", replaced(good, "machine size 2 2 1", "machine size -2 -2 1"), 4, "out of bounds"},
      {"extent huge", replaced(good, "machine size 2 2 1", "machine size 65536 65536 1"), 4, "out of bounds"},
      {"extent above the cap", replaced(good, "machine size 2 2 1", "machine size 65 1 1"), 4, "out of bounds"},
      {"bpSize 0", replaced(good, "machine bpsize 8 8 8", "machine bpsize 0 8 8"), 4, "BP size 0x8x8"},
      {"bpSize 9", replaced(good, "machine bpsize 8 8 8", "machine bpsize 8 9 8"), 4, "BP size 8x9x8"},
      {"count mismatch", replaced(good, "machine size 2 2 1", "machine size 2 2 2"), 4,
       "machine size mismatch (BPs_in_GX=8 rmbpnum=4)"},
      {"location outside", replaced(good, "bp R110 1 1 0", "bp R110 1 5 0"), 4, "lies outside the machine"},
      {"location negative", replaced(good, "bp R110 1 1 0", "bp R110 -1 1 0"), 4, "lies outside the machine"},
      {"two BPs at one location", replaced(good, "bp R110 1 1 0", "bp R110 0 0 0"), 4,
       "repeats a BP id or location"},
      {"one id twice", replaced(good, "bp R110 1 1 0", "bp R000 1 1 0"), 4, "repeats a BP id or location"},
      {"BP to BP", bp2bp.text(), 4, "Illegal to connect two BPs."},
      {"cross dimension", cross.text(), 4, "of different dimensions."},
      {"a line short of a wire", shortLine.text(), 4, "X-line (1,0) has 7 wires, the line through the origin 6."},
      {"unknown switch BP", replaced(good, "switch SX_R000 bp R000", "switch SX_R000 bp R999"), 1,
       "bp R999 assigned to switch SX_R000 is not found in bp hash."},
      {"unknown wire end", replaced(good, "to SX_R000 1", "to SX_NONE 1"), 1,
       "fromComponentId"},
      {"cut switch line, unknown switch", cutSwitchLineAndUnknownSwitch(good), 1,
       "wire's WZ_R110_in toComponentId SZ_R111 is not found"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(D_ALWAYS);
    write(c.text);
    EXPECT_EQ(load(), c.rc);
    if (std::string(c.name) == "unknown wire end")
      EXPECT_TRUE(log.contains("toComponentId SX_NONE is not found"));
    else
      EXPECT_TRUE(log.contains(c.message));
    // Nothing half built may stay behind, as the next load would otherwise take it for a model to
    // update.
    EXPECT_FALSE(machine_->initialized());
    EXPECT_EQ(machine_->BPs, nullptr) << "a failed load keeps nothing";
    EXPECT_EQ(machine_->bps.list.count, 0);
    write(good);
    EXPECT_EQ(load(), 0);
    EXPECT_TRUE(machine_->initialized());
    // Without the wipe the next case would run as an update of this good model and take another
    // way with other messages.
    machine_->wipeResources();
  }
}

// Each field read failing in turn gives its message and code, and the next load without the
// fault initialises.

TEST_F(GxLoad, FailedFieldReadsAtInitialisation) {
  const std::string good = GxSimFixture::torus(2, 1, 1).text();
  // Follows the build from the machine's own values through BPs, switches and wires to the release
  // of the snapshot, so a failure is tried at each stage with more already built behind it.
  const ReadCase cases[] = {
      {"fail get_data 1001 rc 7", 1, "GX: ERROR - failed to read machine size from bridge (rc=7)"},
      {"fail get_data 1000 rc 7", 1, "GX: ERROR - failed to read BP size from bridge (rc=7)"},
      {"fail get_data 1002 rc 7", 1, "GX: ERROR - failed to read BPCount from bridge (rc=7)"},
      {"fail get_data 1005 rc 7", 1, "SwitchCount from bridge (rc=7)"},
      {"fail get_data 1008 rc 7", 1, "GX: ERROR - failed to read WireCount from bridge (rc=7)"},
      {"fail get_data 1004 rc 7", 1, "GX: ERROR - Failed to get the next BP from DB"},
      {"fail get_data 2001 rc 7", 1, "GX: ERROR - Failed to get BP info from DB"},
      {"fail get_data 2010 rc 7", 1, "GX: ERROR - Failed to initialize BP"},
      {"fail get_data 1007 rc 7", 1, "GX: ERROR - Failed to get the next Switch from DB"},
      {"fail get_data 6004 rc 7", 1, "GX: ERROR - Failed to get Switch info from DB"},
      {"fail get_data 1010 rc 7", 1, "GX: ERROR - Failed to get the next Wire from DB"},
      {"fail get_data 7000 rc 7", 1, "GX: ERROR - Failed to get Wire info from DB"},
      {"fail get_data 8001 rc 7", 1, "GX: ERROR - Failed to initialize Wire"},
      {"fail get_data 7001 rc 7", 1, "GX: ERROR - Failed to get wire state from the Bridge API."},
      {"fail get_data 6005 rc 7", 1, "GX: ERROR - could not get switch state from the Bridge API."},
      {"fail get_data 2009 rc 7", 1, "GX: ERROR - Failed to update BP"},
      {"fail free_GX rc 9", 1, "GX: ERROR - rm_free_GX failed (rc=9)"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    loadWithFault(good, c);
    // The release of the snapshot is not a field read; for this case the code and the message are
    // all that is asked.
    if (std::string(c.fault).find("free_GX") == std::string::npos) {
      EXPECT_FALSE(machine_->initialized());
      EXPECT_EQ(machine_->BPs, nullptr);
    }
    machine_->wipeResources();
    // Written again without the fault line, as the simulator would go on failing the same read.
    write(good);
    EXPECT_EQ(load(), 0);
    machine_->wipeResources();
  }
}

// A node card or I/O node that does not read is logged and left out of nothing else: the
// BP's load goes on.
TEST_F(GxLoad, FailedNodeCardReadsAreLoggedAndTheLoadGoesOn) {
  const std::string good = GxSimFixture::torus(1, 1, 1).text();
  // The bridge fails with 2, but the load returns 0: a card or I/O node that can not be read is
  // reported and does not cost the whole machine.
  const ReadCase cases[] = {
      {"fail get_data 4001 rc 2", 0,
       "GX: ERROR in GxManager::return_codes cmGxNodeCard::initResources(cmGxBP*, rm_nodecard_t*) when "
       "initializing resources."},
      {"fail get_data 4005 rc 2", 0, "GX: ERROR - Failed to get node card state from the Bridge API."},
      {"fail get_data 5002 rc 2", 0,
       "GX: ERROR in GxManager::return_codes cmGxIONode::initResources(cmGxNodeCard*, rm_ionode_t*) when "
       "initializing resources."},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    loadWithFault(good, c);
    EXPECT_TRUE(machine_->initialized());
    // The BP still lists its 16 cards, so the counts do not depend on which card failed to read.
    EXPECT_EQ(machine_->BPs[0]->nodeCardList.list.count, 16);
    machine_->wipeResources();
  }
}

TEST_F(GxLoad, FailedFieldReadsAtUpdate) {
  const std::string good = GxSimFixture::torus(2, 1, 1).text();
  const ReadCase cases[] = {
      {"fail get_data 1001 rc 3", 1, "failed to read machine size from bridge (rc=3)"},
      {"fail get_data 2003 rc 3", 1, "GX: ERROR - Failed to get the next BP from DB"},
      {"fail get_data 2004 rc 3", 1, "GX: ERROR - Failed to update BP"},
      {"fail get_data 6000 rc 3", 1, "GX: ERROR - Failed to get the next switch from DB"},
      {"fail get_data 6007 rc 3", 1, "GX: ERROR - Failed to get the next Switch Connection from DB"},
      {"fail get_data 7000 rc 3", 1, "GX: ERROR - Failed to get the next Wire from DB"},
      {"fail get_data 7005 rc 3", 1, "GX: ERROR - Failed to update Wire"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    // The two connections give the update something to read, without which the fault on the switch
    // connections would never be met. One names a partition and one does not.
    write(good + "conn SX_R000 to 2 from 3 part P1 2\nconn SX_R000 to 4 from 5\n");
    ASSERT_EQ(load(), 0);
    // The same text as the load before apart from the fault, so nothing has changed that would
    // call for a rebuild.
    loadWithFault(good + "conn SX_R000 to 2 from 3 part P1 2\nconn SX_R000 to 4 from 5\n", c);
    EXPECT_TRUE(machine_->initialized()) << "an update failure keeps the model";
    // Without the connection lines: this load must recover from the fault and also drop the
    // connections that are gone.
    write(good);
    EXPECT_EQ(load(), 0);
  }
  auto sw = machine_->switchTable.find("SX_R000");
  // Connections are built anew at each update, so those missing from the last snapshot do not
  // linger.
  EXPECT_TRUE(sw->value->portConnections.empty());
}

TEST_F(GxLoad, FailedSnapshotClearsActiveAndTheNextLoadReloads) {
  const std::string good = GxSimFixture::torus(1, 1, 1).text();
  write(good + "fail get_GX rc 6\n");
  LogCapture log(kLog);
  EXPECT_EQ(load(), 1);
  EXPECT_TRUE(log.contains("GX: ERROR - rm_get_GX failed (rc=6)"));
  // Clearing the flag is what sends the next load through loading the library again, as the lines
  // checked below show.
  EXPECT_EQ(cluster_.grallix_active, 0);
  log.clear();
  write(good);
  EXPECT_EQ(load(), 0);
  EXPECT_TRUE(log.contains("GX: cmGxManager::loadResources() - Grallix is not active"));
  EXPECT_TRUE(log.contains("successfully loaded Grallix libraries"));
  EXPECT_EQ(cluster_.grallix_active, 1);
  // Loaded now: the next load takes no library.
  log.clear();
  // With the flag set the library stays as it is, so an ordinary cycle does not pay for loading
  // it.
  EXPECT_EQ(load(), 0);
  EXPECT_FALSE(log.contains("successfully loaded Grallix libraries"));
}

TEST_F(GxLoad, NotSupportedAndNoLibrary) {
  cluster_.grallix_enabled = 0;
  // Grallix switched off is answered with 2, which a caller can tell from 3, a library that does
  // not load.
  EXPECT_EQ(load(), 2);
  cluster_.grallix_enabled = 1;
  cluster_.grallix_bridge_library = (dir_ + "/missing.so").c_str();
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(load(), 3);
  EXPECT_TRUE(log.contains("can not load the bridge library"));
  // The function pointers are null after a failed load, so nothing can call into a library that is
  // not there.
  EXPECT_EQ(rm_get_GX_p, nullptr);
}

TEST(GxBridgeLog, LinesAndOverlongLinesGoToTheLog) {
  // The mask has to let the loop's own lines through as well as the ordinary ones.
  LogCapture log(0x20002 | D_ALWAYS);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string longLine(5000, 'a');
  const std::string data = "first\nsecond part" + std::string(" end\n") + longLine + "\nlast\n";
  // All data is written before anybody reads, so it has to fit into the pipe's buffer; a good
  // 5,000 bytes do on Linux. This is a plain TEST, so write means the system call and not the
  // fixture's helper.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // While a write end is open the reader waits for more, and the loop below would never return.
  close(fds[1]);
  EXPECT_EQ(gxBridgeLogLoop(fds[0]), 0);  // the end of the pipe ends the loop
  close(fds[0]);
  std::vector<std::string> lines = log.lines();
  std::vector<std::string> bodies;
  // The order of the tests matters: a line with 4095 letters also contains 905 of them, so the
  // longer one is tried first.
  for (std::string l : lines) {
    // The header (time and thread) stands before the text.
    if (l.find("first") != std::string::npos) bodies.push_back("first");
    else if (l.find("second part end") != std::string::npos) bodies.push_back("second");
    else if (l.find("last") != std::string::npos) bodies.push_back("last");
    else if (l.find(std::string(4095, 'a')) != std::string::npos) bodies.push_back("4095");
    else if (l.find(std::string(905, 'a')) != std::string::npos) bodies.push_back("905");
  }
  // The line of 5000 letters comes out in two parts, 4095 + 905, with nothing lost, and the line
  // after it is read as usual.
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "4095", "905", "last"}));
}

TEST(GxBridgeLog, ReadErrorEndsTheLoop) {
  // Reading from descriptor -1 fails at once with EBADF, and the loop returns that error number,
  // where the end of the pipe gives 0.
  EXPECT_EQ(gxBridgeLogLoop(-1), EBADF);
}

// The check counts a text as left unfreed when the allocator still holds a block at its
// address. Texts the model freed must not be counted once their addresses are reused, as they
// are in a long-running process (the quarantine recycled here at once).
TEST_F(GxLoad, FreedTextsAreNotCountedOnceTheirAddressesAreReused) {
  // The weak symbol is null when the program runs without the address sanitizer, so it must be
  // tested before it is called.
  if (!__sanitizer_purge_allocator) GTEST_SKIP() << "the allocator can not tell live blocks";
  // This file is refused only after many components have been read, so both loads take texts from
  // the bridge and have to give them back on the way out.
  write(cutSwitchLineAndUnknownSwitch(GxSimFixture::torus(2, 2, 1).text()));
  EXPECT_EQ(load(), 1);
  EXPECT_EQ(load(), 1);
  __sanitizer_purge_allocator();
  std::vector<void*> blocks;
  // Sizes go round from 1 to 32 bytes, 625 blocks of each, to land on the addresses of the freed
  // texts. They are kept until after the check, because a block freed earlier would no longer be
  // live.
  for (int i = 0; i < 20000; ++i) blocks.push_back(malloc(1 + i % 32));
  gxsim_counts c{};
  check_(&c);
  for (void* b : blocks) free(b);
  // Shows that texts were handed out at all; otherwise none left over would say nothing.
  EXPECT_GT(c.textsGiven, 0);
  EXPECT_EQ(c.texts, 0);
}

}  // namespace
