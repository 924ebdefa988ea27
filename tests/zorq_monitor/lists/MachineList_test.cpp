// The machine pane: lines, Down lines for configured machines that did not answer, the
// machine filter, the unreachable central manager, and sorting.
#include <gtest/gtest.h>

#include "tests/zorq_monitor/lists/Fixtures.h"

namespace zqlists_test {
namespace {

// The three lists go together by position: known_arch_opsys[i] belongs to known_machines[i]. So
// n9, which never answers, takes ppc64 and AIX for its Down line, and n2's empty pair stays out of
// sight because n2 answers with values of its own.
MachineConfig config() {
  MachineConfig c;
  c.central_manager = "cm1";
  c.known_machines = {"cm1", "n2", "n9"};
  c.known_arch_opsys = {{"x86_64", "Linux"}, {"", ""}, {"ppc64", "AIX"}};
  return c;
}

// Deliberately not in name order, and CM1 is spelled in capitals where the configuration says cm1.
// Tests that change single records rely on the positions: v[0] is n2, v[1] is CM1, v[2] is n3.
std::vector<StatusLine> answered() {
  std::vector<StatusLine> v;
  v.push_back(machine("n2", "Drain", 2));
  v.push_back(machine("CM1", "Drain", 0));
  StatusLine idle = machine("n3", "Idle");
  idle.keyboard_idle = 12000;
  idle.schedd_state = "Flushed";
  v.push_back(idle);
  return v;
}

// Each name is followed by a blank, the last one too, so expected strings end in a blank.
std::string names(const MachineList& l) {
  std::string out;
  for (size_t i = 0; i < l.shownCount(); ++i) out += l.shown(i).name + " ";
  return out;
}

TEST(MachineList, GoldenLinesAndHeader) {
  MachineList list;
  Messages m;
  list.setMachines(answered(), config(), m);
  EXPECT_EQ(list.header(), "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys    ");
  // Three answers plus n9. A fifth line would mean that CM1 was not matched to the configured cm1
  // because of letter case.
  ASSERT_EQ(list.lines().size(), 4u);
  // The same Drain state prints in two ways: Drned with no step running, Drning while some still
  // run, as the 2 of n2 shows.
  EXPECT_EQ(list.lines()[0], "CM1                       Avail     0   0 Drned    0  0.00    0 x86_64    Linux    ");
  EXPECT_EQ(list.lines()[1], "n2                        Avail     0   0 Drning   2  0.00    0 x86_64    Linux    ");
  // Flushed is no short form the pane knows; the idle time shows and stays 9999.
  EXPECT_EQ(list.lines()[2], "n3                        (\?\?\?)     0   0 Idle     0  0.00 9999 x86_64    Linux    ");
  // The cut from 12000 to 9999 is made in the stored record, not just in the printed column.
  EXPECT_EQ(list.shown(2).keyboard_idle, 9999);
  // n9 is configured and did not answer.
  EXPECT_EQ(list.lines()[3], "n9                        Down      0   0 Down     0  0.00    0 ppc64     AIX      ");
}

// Filter 8 shows the whole list and 1 just the Down line. Filters 5 and 6 keep the two draining
// machines and 7 keeps n3. The filter narrows what is shown, while allCount stays at 4, with n9's
// Down record counted.
TEST(MachineList, DownLinesFollowTheFilter) {
  struct Case {
    int filter;
    const char* shown;
  } cases[] = {
      {8, "CM1 n2 n3 n9 "}, {1, "n9 "}, {2, "CM1 n2 n3 "}, {0, "CM1 n2 n3 "},
      {5, "CM1 n2 "},       {6, "CM1 n2 "}, {7, "n3 "},
  };
  for (const Case& c : cases) {
    MachineList list;
    list.filter = c.filter;
    Messages m;
    list.setMachines(answered(), config(), m);
    EXPECT_EQ(names(list), c.shown) << "filter " << c.filter;
    EXPECT_EQ(list.allCount(), 4u);
  }
}

// Filter 9 compares opsys_text and 10 compares arch_text. The configuration gives n9 both AIX and
// ppc64, yet it is in neither result, so Down lines stay out under these two filters.
TEST(MachineList, OpsysAndArchFilters) {
  MachineList list;
  std::vector<StatusLine> v = answered();
  v[0].opsys = "AIX";
  v[1].arch = "ppc64";
  Messages m;
  list.filter = 9;
  list.opsys_text = "AIX";
  list.setMachines(v, config(), m);
  EXPECT_EQ(names(list), "n2 ");
  list.filter = 10;
  list.arch_text = "ppc64";
  list.setMachines(v, config(), m);
  EXPECT_EQ(names(list), "CM1 ");
}

// With remote set, configured names add nothing: n9 is missing from the first result, and an empty
// answer leaves the list empty although three machines are configured.
TEST(MachineList, NoDownLinesForAnotherCluster) {
  MachineConfig c = config();
  c.remote = true;
  MachineList list;
  Messages m;
  list.setMachines(answered(), c, m);
  EXPECT_EQ(names(list), "CM1 n2 n3 ");
  list.setMachines({}, c, m);
  EXPECT_EQ(list.allCount(), 0u);
}

// The list remembers that the last refresh failed, so all the calls must go to the same object.
// The first failure gives 2539-049 and a retry of 5000, the next one 2539-050 and no retry.
TEST(MachineList, UnreachableCentralManager) {
  MachineList list;
  list.cm_connected = "cm1";
  FixtureMachines src;
  src.answer.connected = false;
  Messages m;
  int retry = 0;
  list.refresh(src, config(), m, &retry);
  EXPECT_TRUE(hasId(m, "2539-058"));
  EXPECT_TRUE(hasId(m, "2539-049"));
  EXPECT_FALSE(hasId(m, "2539-050"));
  EXPECT_EQ(retry, 5000);
  // One Down line for the central manager, the others not added when none answered.
  EXPECT_EQ(names(list), "cm1 ");
  EXPECT_EQ(list.lines()[0].substr(26, 6), "Down  ");
  m.clear();
  list.refresh(src, config(), m, &retry);
  EXPECT_TRUE(hasId(m, "2539-050"));
  EXPECT_FALSE(hasId(m, "2539-049"));
  // retry still held 5000 from the call before, so the 0 was written by this refresh.
  EXPECT_EQ(retry, 0);
  // It answers again: the list comes back, and a later failure starts over with 2539-049.
  src.answer.connected = true;
  src.answer.machines = answered();
  m.clear();
  list.refresh(src, config(), m, &retry);
  EXPECT_EQ(names(list), "CM1 n2 n3 n9 ");
  EXPECT_EQ(shownText(m), "");
  src.answer.connected = false;
  m.clear();
  list.refresh(src, config(), m, &retry);
  EXPECT_TRUE(hasId(m, "2539-049"));
}

// n9 comes in as a Down line with load 0.00 and architecture ppc64, which is why it leads by load
// and ends the list by architecture. Key 6 puts n2 last, the one machine with running steps. A
// refused key leaves the name order and gives one message.
TEST(MachineList, Sorting) {
  std::vector<StatusLine> v = answered();
  v[0].load_average = 2.5;
  v[1].load_average = 0.5;
  v[2].load_average = 2.5;
  v[0].arch = "b";
  v[1].arch = "a";
  v[2].arch = "a";
  struct Case {
    int primary, secondary;
    const char* order;
    const char* message;
  } cases[] = {
      {0, -1, "CM1 n2 n3 n9 ", ""},
      {9, -1, "n9 CM1 n2 n3 ", ""},   // 0.00, 0.50, 2.50, 2.50 (kept in name order)
      {9, 11, "n9 CM1 n3 n2 ", ""},   // the 2.50 run by architecture
      {11, 9, "CM1 n3 n2 n9 ", ""},   // the "a" run by load
      {6, -1, "CM1 n3 n9 n2 ", ""},
      {16, -1, "CM1 n2 n3 n9 ", ""},
      {1, -1, "CM1 n2 n3 n9 ", "2539-074 Unrecognized primary machine sort request: 1.\n"},
      {0, 13, "CM1 n2 n3 n9 ", "2539-075 Unrecognized secondary machine sort request: 13.\n"},
  };
  for (const Case& c : cases) {
    MachineList list;
    Messages m;
    // The order is set while the list is empty and must hold for machines that arrive later. Both
    // calls write to m, so the exact comparison also catches a message given twice.
    list.resort(c.primary, c.secondary, m);
    list.setMachines(v, config(), m);
    EXPECT_EQ(names(list), c.order) << c.primary << "/" << c.secondary;
    EXPECT_EQ(shownText(m), c.message) << c.primary << "/" << c.secondary;
  }
}

}  // namespace
}  // namespace zqlists_test
