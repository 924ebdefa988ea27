/*
 * Checks the tables that give names to field numbers, kinds and transactions, and the numbering
 * rules behind them. Sampled numbers are compared with literal names, which pins them against
 * accidental renumbering. One test then walks the whole field table and checks each row's lookup
 * and its owner's range or block, so a new field or owner has to fit the plan written out here.
 */
#include "lib/object/Registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(Registry, FixedNumbersCarryTheirNames) {
  struct Case {
    int number;
    const char* name;
  };
  for (Case c : {Case{5001, "ContextListItems"}, Case{5004, "ContextListLocateElements"},
                 Case{2003, "AttributedListLocate"}, Case{4001, "SettingsListEnd"},
                 Case{17038, "ClusterSchedulerType"}, Case{40120, "StepScaleAcrossClusters"},
                 Case{118001, "_node_count"}, Case{119003, "_index_start_time_delta"}}) {
    EXPECT_STREQ(specification_name(static_cast<ZQ_Specification>(c.number)), c.name);
  }
  // A number without a field still gets a printable name, even inside an owner's range as 5005 is,
  // while specification_info answers null for an unknown number. Callers of the latter must check
  // before using the result.
  EXPECT_STREQ(specification_name(static_cast<ZQ_Specification>(5005)), "UNKNOWN");
  EXPECT_EQ(specification_info(static_cast<ZQ_Specification>(-3)), nullptr);
  EXPECT_EQ(specification_info(SPEC_ClusterAttributeJobMap)->kind, KIND_Datum);
}

// Every field number lies in the range of the record that owns it, so that numbers chosen
// for one record can never collide with another's.
TEST(Registry, FieldNumbersStayInTheirOwnersRanges) {
  // Both ends of a range are inclusive, and an owner may have several. Ranges can be shared, as
  // 43000 to 43999 is by the parameter classes, or lie inside another, as Node's does in Step's. A
  // class that owns numbers below 100000 needs an entry here.
  const std::map<std::string, std::vector<std::pair<int, int>>> ranges = {
      {"AttributedList", {{2001, 2099}}},
      {"ContextList", {{5001, 5099}}},
      {"ZqCluster", {{4001, 4099}, {17000, 17999}}},
      {"ZqMachine", {{6000, 6999}, {25000, 25999}}},
      {"Job", {{22000, 22999}}},
      {"ClusterFile", {{22100, 22199}}},
      {"Credential", {{23000, 23999}}},
      {"Step", {{40000, 41499}}},
      {"ZqClusterAttribute", {{41500, 41999}}},
      {"StepVars", {{42000, 42899}}},
      {"ZqLimit", {{42900, 42999}}},
      {"Node", {{40600, 40699}}},
      {"Task", {{40700, 40799}}},
      {"TaskVars", {{40750, 40799}}},
      {"TaskInstance", {{40800, 40899}}},
      {"Status", {{40900, 40999}}},
      {"DispatchUsage", {{41000, 41099}}},
      {"CkptUpdateData", {{41100, 41199}}},
      {"Reservation", {{3800, 3899}}},
      {"ZqMCluster", {{17000, 17999}}},
      {"ZqClass", {{18000, 18999}}},
      {"ZqResourceReq", {{26000, 26099}}},
      {"ZqResource", {{26100, 26199}}},
      {"ZqRunpolicy", {{25200, 25299}}},
      {"ZqAdapter", {{26200, 26299}}},
      {"CpuManager", {{26300, 26399}}},
      {"McmManager", {{26300, 26399}}},
      {"ZqMcm", {{26300, 26399}}},
      {"ZqPCore", {{26300, 26399}}},
      {"PCoreManager", {{26300, 26399}}},
      {"NodeMachineUsage", {{26400, 26499}}},
      {"GxPartition", {{27000, 27099}}},
      {"GxSwitch", {{27100, 27199}}},
      {"RemoteCmdParms", {{43000, 43999}}},
      {"CmdParms", {{43000, 43999}}},
      {"QueryParms", {{43000, 43999}}},
      {"StepSelectParms", {{43000, 43999}}},
      {"ZqCancelParms", {{43000, 43999}}},
      {"ZqHoldParms", {{43000, 43999}}},
      {"ZqPrioParms", {{43000, 43999}}},
      {"ZqFavorjobParms", {{43000, 43999}}},
      {"ZqPreemptParms", {{43000, 43999}}},
      {"ZqBindParms", {{43000, 43999}}},
      {"ZqMoveJobParms", {{43000, 43999}}},
      {"ZqModifyParms", {{43000, 43999}}},
      {"StartParms", {{43000, 43999}}},
      {"CkptParms", {{43000, 43999}}},
      {"DrovaneCkptParms", {{43000, 43999}}},
      {"CtlParms", {{43000, 43999}}},
      {"ZqFairShareParms", {{43000, 43999}}},
      {"ZqReservationParms", {{43000, 43999}}},
      {"ZqMakeReservationParms", {{43000, 43999}}},
      {"ZqChangeReservationParms", {{43000, 43999}}},
      {"ZqRemoveReservationParms", {{43000, 43999}}},
      {"ReturnData", {{44000, 44999}}},
      {"ModifyReturnData", {{44000, 44999}}},
      {"QJobReturnData", {{44000, 44999}}},
      {"QmachineReturnData", {{44000, 44999}}},
      {"QclusterReturnData", {{44000, 44999}}},
      {"QMclusterReturnData", {{44000, 44999}}},
      {"QgxReturnData", {{44000, 44999}}},
      {"QclassReturnData", {{44000, 44999}}},
      {"PerfData", {{44000, 44999}}},
      {"ScheddPerfData", {{44000, 44999}}},
      {"KdxStat", {{44000, 44999}}},
  };
  int count = 0;
  const ZqSpecInfo* table = specification_table(count);
  // An empty table would let the loop below pass without checking anything.
  ASSERT_GT(count, 0);
  std::map<int, std::string> blocks;  // 100000 + 1000 n: one block per class
  for (int i = 0; i < count; ++i) {
    const ZqSpecInfo& info = table[i];
    SCOPED_TRACE(info.name);
    // The lookup must lead back to this very row, not just to an equal one. This also catches a
    // number used twice, even by owners that share a range: one lookup cannot return both rows.
    EXPECT_EQ(specification_info(info.number), &info);
    if (info.number >= 100000) {
      // Dividing by 1000 gives the block, so 118001 belongs to block 118. emplace keeps an
      // existing entry, so the first row seen claims the block and later rows must name the same
      // owner. A class may still hold more than one block.
      auto [it, fresh] = blocks.emplace(info.number / 1000, info.owner);
      EXPECT_TRUE(fresh || it->second == info.owner) << "block shared with " << it->second;
      continue;
    }
    auto owner = ranges.find(info.owner);
    // This ends the whole test at the first owner without a range, because the iterator is
    // dereferenced below. The other checks in the loop let it go on to the next row.
    ASSERT_NE(owner, ranges.end()) << info.owner << " has no range";
    bool inside = false;
    // One matching range is enough: for ZqCluster both 4001 and 17038 pass, but 5001 would not.
    for (auto [lo, hi] : owner->second) inside = inside || (info.number >= lo && info.number <= hi);
    EXPECT_TRUE(inside) << info.number;
  }
}

// The two lookups treat unknown numbers differently. An unknown kind gives the fixed text UNKNOWN,
// which hides the number, while an unknown transaction keeps it in the text, as in "Transaction
// 4242".
TEST(Registry, KindAndTransactionNames) {
  EXPECT_STREQ(type_to_string(KIND_Context), "Context");
  EXPECT_STREQ(type_to_string(KIND_String), "String");
  EXPECT_STREQ(type_to_string(static_cast<ZQ_Type>(50)), "Step");
  EXPECT_STREQ(type_to_string(static_cast<ZQ_Type>(175)), "MetaResponseSynchronize");
  EXPECT_STREQ(type_to_string(static_cast<ZQ_Type>(999)), "UNKNOWN");
  EXPECT_STREQ(transaction_name(31), "QueryJobs");
  EXPECT_STREQ(transaction_name(147), "QueryJobSchedd");
  EXPECT_STREQ(transaction_name(2), "MachineFailure");
  EXPECT_STREQ(transaction_name(64), "InitiateExecutable");
  EXPECT_STREQ(transaction_name(68), "CMheartbeat");
  EXPECT_STREQ(transaction_name(4242), "Transaction 4242");
}
