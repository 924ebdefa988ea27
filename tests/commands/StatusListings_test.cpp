// zqstatus's status records and listings on machine records made here: the rules that turn a
// machine's values into the shown ones, and the column widths, cuts and widenings of the
// tables that the loopback fixture's short names cannot reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "commands/zqstatus/MachStatus.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqResource.h"
#include "lib/model/ZqRunpolicy.h"
#include "tests/commands/Printed.h"
#include "zqapi/log/Printer.h"

namespace {

using zqtest::printed;

// Releases the one reference that machine() takes instead of calling delete, because the record is
// reference counted.
struct MachineOwner {
  void operator()(ZqMachine* m) const { m->rel_ref(nullptr); }
};
using MachinePtr = std::unique_ptr<ZqMachine, MachineOwner>;

// Builds a record with one reference held, which the returned pointer gives back at the end of its
// scope. No run policy, adapter or resource is attached, so each test adds just what it checks.
MachinePtr machine(const char* name, const char* state = "Idle", int running = 0) {
  auto* m = new ZqMachine;
  m->get_ref(nullptr);
  m->setName(name);
  m->set_startd_state(state);
  m->set_startd_running(running);
  m->set_architecture("x86_64");
  m->set_opsys("Linux6");
  return MachinePtr(m);
}

// The record starts zeroed, so the destructor meets null pointers and not indeterminate ones in
// fields that a test never filled.
struct ShortRecord {
  MACH_STATUS_SHORT r{};
  ~ShortRecord() { FreeMachStatusShort(&r); }
};

class StatusListings : public testing::Test {
 protected:
  // These switches are globals that outlive a test. Clearing them before each one keeps the
  // expected column widths independent of the order in which the tests run.
  void SetUp() override {
    W_option = 0;
    ShortFormat_wide = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 =
        F_FORMAT_load_avg_large = 0;
    schedule_by_resources_flag1 = some_startd_is_down = 0;
    // The tool's messages open with this name; the "zqstatus: No machine in the list" text
    // expected from ListResources depends on it.
    MyName = const_cast<char*>("zqstatus");
  }
  void TearDown() override { W_option = 0; }
};

// Drain is split by the running count: 1 task gives Draining, 0 gives Drained. The schedd codes 0,
// 5, 7 and 3 come out as Avail, Unknown, Down and Flushed, and only the row with both daemons down
// clears the two availability flags.
TEST_F(StatusListings, ShortRecordsTurnTheReportedValuesIntoTheShownOnes) {
  struct Case {
    const char* what;
    const char* state;
    int running;
    int schedd;
    int idle;
    double load;
    const char* startd_shown;
    // The question marks of the unknown state are escaped in the table because two of them before
    // a closing parenthesis form a trigraph.
    const char* short_state;
    const char* schedd_shown;
    int schedd_avail, startd_avail, idle_shown;
    double load_shown;
  } cases[] = {
      {"drain while a task runs", "Drain", 1, 0, 5, 1.0, "Draining", "Drning", "Avail", 1, 1, 5, 1.0},
      {"drain with nothing running", "Drain", 0, 5, 10000, -2.0, "Drained", "Drned", "Unknown", 1, 1,
       9999, 0},
      {"down daemons", "Down", 0, 7, 9999, 0.5, "Down", "Down", "Down", 0, 0, 9999, 0.5},
      {"a state the tool does not know", "Strange", 0, 3, 0, 0, "Strange", "(\?\?\?)", "Flushed", 1,
       1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachinePtr m = machine("node1", c.state, c.running);
    m->schedd_state = c.schedd;
    // Idle time is capped at four digits: 10000 is shown as 9999, while 9999 itself passes
    // unchanged.
    m->set_keyboard_idle(c.idle);
    // A negative load is shown as 0: -2.0 becomes 0, while 0.5 and 1.0 are kept.
    m->set_load_average(c.load);
    ShortRecord s;
    CreateMachStatusShort(m.get(), &s.r, "");
    EXPECT_STREQ(s.r.startd_state, c.startd_shown);
    // Shortening works on the text already in the record. An unknown state keeps its own name
    // there, and only its short form is replaced.
    EXPECT_STREQ(ShortenState(s.r.startd_state), c.short_state);
    EXPECT_STREQ(s.r.schedd_state, c.schedd_shown);
    EXPECT_EQ(s.r.schedd_avail, c.schedd_avail);
    EXPECT_EQ(s.r.startd_avail, c.startd_avail);
    EXPECT_EQ(s.r.idle_time, c.idle_shown);
    EXPECT_EQ(s.r.load_avg, c.load_shown);
    // The value -1 keeps a machine without a policy apart from one whose limit is 0.
    EXPECT_EQ(s.r.max_tasks, -1) << "no run policy";
  }
}

TEST_F(StatusListings, ClassSlotsFollowTheStartersAndTheClassesInUse) {
  MachinePtr m = machine("node1", "Idle");
  auto p = std::make_unique<ZqRunpolicy>();
  // This limit also caps each class: B has 5 slots of its own but is listed as B(4), while A(3)
  // stays below the limit.
  p->max_tasks_per_machine = 4;
  // The two numbers are the slots of the class and those in use. Over the four classes 1 + 2 + 1 +
  // 0 = 4 are in use, which equals the machine's limit.
  p->runclasses.emplace_back("A", 3, 1, 0);
  p->runclasses.emplace_back("B", 5, 2, 0);
  // Flag 0x2 marks a class being drained. C still has 1 slot in use and is listed as draining; D
  // has 0 and is listed as drained.
  p->runclasses.emplace_back("C", 2, 1, 0x2);
  p->runclasses.emplace_back("D", 2, 0, 0x2);
  m->setRunpolicy(std::move(p));
  MACH_STATUS_LONG r{};
  CreateMachStatusLong(m.get(), &r, "", nullptr);
  EXPECT_STREQ(r.configured_classes, "A(3) B(4) C(2) D(2) ");
  // 4 starters less the 4 in use leave none free.
  EXPECT_STREQ(r.available_classes, "");
  EXPECT_STREQ(r.draining_classes, "C ");
  EXPECT_STREQ(r.drained_classes, "D ");
  FreeMachStatusLong(&r);

  // Without the draining classes: 1 starter is free, A and B have room for it.
  MachinePtr n = machine("node2", "Idle");
  auto q = std::make_unique<ZqRunpolicy>();
  q->max_tasks_per_machine = 4;
  q->runclasses.emplace_back("A", 3, 1, 0);
  q->runclasses.emplace_back("B", 5, 2, 0);
  n->setRunpolicy(std::move(q));
  MACH_STATUS_LONG s{};
  CreateMachStatusLong(n.get(), &s, "", nullptr);
  EXPECT_STREQ(s.configured_classes, "A(3) B(4) ");
  // By their own limits A has 3 - 1 = 2 slots left and B has 5 - 2 = 3, but the machine has just 4
  // - 3 = 1 starter left, so both show 1. It is the same starter, so the figures do not add up to
  // 2.
  EXPECT_STREQ(s.available_classes, "A(1) B(1) ");
  FreeMachStatusLong(&s);

  // A machine whose execute daemon never reported offers no slots.
  n->set_startd_state("");
  MACH_STATUS_LONG t{};
  // The record and its policy are the ones used above, so the empty state alone accounts for the
  // empty lists.
  CreateMachStatusLong(n.get(), &t, "", nullptr);
  EXPECT_STREQ(t.configured_classes, "");
  EXPECT_STREQ(t.available_classes, "");
  FreeMachStatusLong(&t);
}

TEST_F(StatusListings, ResourceTextsAreShownOnceAndRdmaIsLeftOutBesideAnInfiniBandAdapter) {
  MachinePtr m = machine("node1");
  ContextList<ZqResource>::cursor_t c = nullptr;
  m->resources.insert_last(new ZqResource("tapes", 2), c);
  m->resources.insert_last(new ZqResource("rdma", 4), c);
  Vector<string> listed(0, 5);
  listed.insert(string("tapes"));
  schedule_by_resources_list = &listed;
  ShortRecord plain;
  CreateMachStatusShort(m.get(), &plain.r, "");
  // The asterisk marks a resource that is not in schedule_by_resources_list: tapes was put there,
  // rdma was not.
  EXPECT_STREQ(plain.r.resources, "tapes(2,2) rdma*(4,4)");
  // The adapter is the only change between the two records, so it alone makes rdma disappear from
  // the second text.
  auto* ib = new ZqIbSwitchAdapter;
  ib->name = "ib0";
  m->addAdapter(ib);
  ShortRecord withIb;
  CreateMachStatusShort(m.get(), &withIb.r, "");
  EXPECT_STREQ(withIb.r.resources, "tapes(2,2)");
  // The vector dies with this test while the global lives on; without this reset a later listing
  // would follow a dangling pointer.
  schedule_by_resources_list = nullptr;
}

TEST_F(StatusListings, ConnectivityHasOneEntryPerNetworkInTheOrderFirstSeen) {
  MachinePtr m = machine("node1");
  struct {
    int64_t network;
    int ready;
  } adapters[] = {{5, 0}, {5, 1}, {7, 0}};
  // Network 5 comes twice, first not ready and then ready, and yields the single entry 5:1: the
  // later adapter raises the flag of the existing entry. Network 7 has no ready adapter and gives
  // 7:0.
  for (auto& a : adapters) {
    auto* s = new ZqSwitchAdapter;
    s->name = "sw";
    s->network_id = a.network;
    s->ready = a.ready;
    m->addAdapter(s);
  }
  string text;
  MachineConnectivityInfo(m.get(), text);
  EXPECT_STREQ(text.data(), "5:1,7:0");
  MachinePtr none = machine("node2");
  // The text starts non-empty to show that the function replaces what it is given, even when the
  // machine has no adapter to list.
  string empty("before");
  MachineConnectivityInfo(none.get(), empty);
  EXPECT_STREQ(empty.data(), "");
}

// Records for the tables, owned by the test.
struct Records {
  // The listings want a plain array of pointers, so ownership is kept apart from it. Each record
  // has its own allocation, and the pointers in list stay valid when this vector grows.
  std::vector<std::unique_ptr<ShortRecord>> owned;
  std::vector<MACH_STATUS_SHORT*> list;
  MACH_STATUS_SHORT* add(const char* name) {
    owned.push_back(std::make_unique<ShortRecord>());
    MACH_STATUS_SHORT* r = &owned.back()->r;
    // The texts are heap copies because the record's destructor frees them; a literal must not be
    // stored here.
    r->name = strdup(name);
    r->schedd_state = strdup("Avail");
    r->startd_state = strdup("Idle");
    // Longer than any Arch column below, so each table shows its cut: 9 characters in the standard
    // listing, 8 in the user format.
    r->arch = strdup("x86_64_architecture");
    r->opsys = strdup("Linux6");
    // A zeroed flag means a daemon that is down, so both are raised here and a test lowers the one
    // it wants to see marked.
    r->startd_avail = r->schedd_avail = 1;
    list.push_back(r);
    return r;
  }
  MACH_STATUS_SHORT** data() { return list.data(); }
  int size() const { return static_cast<int>(list.size()); }
};

const char kName30[] = "node-with-a-thirty-char-name-x";  // 30 characters
const char kName31[] = "node-with-a-thirty-one-chars-xy";  // 31 characters

TEST_F(StatusListings, TheStandardTableCutsOrWidensAndWidensItsCountColumns) {
  ASSERT_EQ(strlen(kName30), 30u);
  Records recs;
  MACH_STATUS_SHORT* r = recs.add(kName30);
  // The load has 5 characters and gives up decimals as it grows: 1.234 is shown as 1.23, 123.456
  // as 123.5 and 5000.2 as 5000.
  r->load_avg = 123.456;
  r->jobs_in_queue = 3;
  std::string cut = printed([&] { ListStandard(recs.data(), recs.size()); });
  EXPECT_EQ(cut,
            "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
            "node-with-a-thirty-char-n Avail     3   0 Idle     0 123.5    0 x86_64_ar Linux6   \n");
  // The name column now grows from 25 characters to the longest name, 30 here, while Arch stays
  // cut.
  W_option = 1;
  std::string wide = printed([&] { ListStandard(recs.data(), recs.size()); });
  EXPECT_EQ(wide,
            "Name                           Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
            "node-with-a-thirty-char-name-x Avail     3   0 Idle     0 123.5    0 x86_64_ar Linux6   \n");
  // Back to the 25-character name column, to which the n2 and n3 lines below are padded.
  W_option = 0;
  // One machine with more than 9999 jobs widens InQ, Act and Run for every row.
  MACH_STATUS_SHORT* big = recs.add("n2");
  // Even the widened column has a ceiling: 1234567 is shown as 999999, while the 12345 of n3 fits
  // in full.
  big->jobs_in_queue = 1234567;
  big->load_avg = 5000.2;
  MACH_STATUS_SHORT* mid = recs.add("n3");
  mid->jobs_in_queue = 12345;
  mid->load_avg = 1.234;
  std::string widened = printed([&] { ListStandard(recs.data(), recs.size()); });
  EXPECT_NE(widened.find("InQ    Act    Startd Run    "), std::string::npos) << widened;
  EXPECT_NE(widened.find("n2                        Avail  999999      0 Idle        0 5000 "),
            std::string::npos)
      << widened;
  EXPECT_NE(widened.find("n3                        Avail   12345      0 Idle        0 1.23 "),
            std::string::npos)
      << widened;
  ShortFormat_wide = 0;
}

TEST_F(StatusListings, TheResourceTableMarksCutNamesAndDownDaemons) {
  ASSERT_EQ(strlen(kName31), 31u);
  Records recs;
  // One character too many for a column of 30: the first 29 are kept and a dash marks the cut.
  MACH_STATUS_SHORT* up = recs.add(kName31);
  up->resources = strdup("tapes(1,2)");
  // These 30 characters would fit, but the mark of a down daemon needs a place too: 28 characters,
  // the dash and the # make 30 again.
  MACH_STATUS_SHORT* down = recs.add("zz-with-a-thirty-one-chars-xyz");
  down->startd_avail = 0;
  down->resources = strdup("");
  std::string out = printed([&] { ListResources(recs.data(), recs.size()); });
  EXPECT_NE(out.find("\nnode-with-a-thirty-one-chars-- tapes(1,2)"), std::string::npos) << out;
  EXPECT_NE(out.find("\nzz-with-a-thirty-one-chars-x-#"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nZorq_startd daemons of machines with \"#\" appended to their names are "
                     "down.\n"),
            std::string::npos)
      << out;
  Records empty;
  // This record's resources pointer stays null. With no other machine in the list, the message
  // stands in place of the whole table, heading included.
  empty.add("n1");
  EXPECT_EQ(printed([&] { ListResources(empty.data(), empty.size()); }),
            "zqstatus: No machine in the list of specified machine(s) is configured to use "
            "consumable resources.\n");
}

TEST_F(StatusListings, UserColumnsSwitchToWideValuesAndWidenOnlyNameAndCluster) {
  Records recs;
  MACH_STATUS_SHORT* r = recs.add("n1");
  // Above 2147483647, the largest signed 32-bit value, so the column turns wide for every row,
  // including the 5 of n2.
  r->free_vmemory = 3000000000LL;
  // Cut to 12 characters, "a-cluster-of", in the first listing; with W_option the column takes the
  // full 22.
  r->cluster_name = strdup("a-cluster-of-long-name");
  MACH_STATUS_SHORT* s = recs.add("n2");
  s->free_vmemory = 5;
  s->cluster_name = strdup("c2");
  int codes[] = {1, 8192, 524288, 2048};
  std::string out = printed([&] { ListUserFormat(recs.data(), recs.size(), codes, 4); });
  EXPECT_EQ(out,
            "Name                      FreeVMemory          ClusterName  Arch    \n"
            "n1                        3000000000           a-cluster-of x86_64_a\n"
            "n2                        5                    c2           x86_64_a\n");
  // SetUp runs once per test, so between two listings of the same test the switch is cleared by
  // hand.
  F_FORMAT_virt_mem_64 = 0;
  W_option = 1;
  int fewer[] = {524288, 2048};
  std::string wide = printed([&] { ListUserFormat(recs.data(), recs.size(), fewer, 2); });
  EXPECT_EQ(wide,
            "ClusterName            Arch    \n"
            "a-cluster-of-long-name x86_64_a\n"
            "c2                     x86_64_a\n");
}

TEST_F(StatusListings, RawLinesKeepFullStatesAndDropOnlyTheLastSeparator) {
  Records recs;
  MACH_STATUS_SHORT* r = recs.add("n1");
  // add() stored a heap string here; it is freed before the pointer is overwritten, and the
  // record's destructor frees the new one.
  free(r->schedd_state);
  r->schedd_state = strdup("Draining");
  r->jobs_in_queue = 3;
  // The cluster name was never set, so the third field is empty. The line still ends in "!"
  // because that separator stands between the second and third fields; only the one after the last
  // field is dropped.
  int codes[] = {1, 32, 524288};
  EXPECT_EQ(printed([&] { ListRawFormat(recs.data(), recs.size(), codes, 3); }), "n1!3!\n");
  int states[] = {8};
  EXPECT_EQ(printed([&] { ListRawFormat(recs.data(), recs.size(), states, 1); }), "Draining\n");
}

TEST_F(StatusListings, CategoryWordsAreCheckedExactlyAndOnce) {
  struct Case {
    std::vector<const char*> words;
    int result;
    // The count includes the word that was refused: the second %n brings it to 3, and a lone %N
    // gives 1. A word without a percent sign ends the list and is not counted.
    int count;
  } cases[] = {
      {{"%n", "%cpu"}, 0, 2},
      {{"%n", "%cpu", "%n"}, -1, 3},
      {{"%N"}, -1, 1},
      {{"%n", "tail"}, 0, 1},
      {{"plain"}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    // No length is passed, so the words end with a null pointer, as argv does.
    argv.push_back(nullptr);
    char** cursor = argv.data();
    // Starting at -1 lets the expected 0 for "plain" prove that the function wrote the count.
    int codes[32] = {0}, count = -1;
    // The call runs under printed() so that a message about a refused word is captured and does
    // not mix with the test's own output.
    printed([&] { EXPECT_EQ(GetUserFormatList(&cursor, codes, &count), c.result); });
    EXPECT_EQ(count, c.count);
  }
}

TEST_F(StatusListings, TheSummaryCountsUnknownArchitecturesAndNamesAnAlternateManager) {
  // The list starts as null and grows with each appended machine; ResetArchOpsysSummary gives it
  // back at the end.
  ARCH_OPSYS_SUMMARY** arch = nullptr;
  MachinePtr a = machine("n1"), b = machine("n2");
  // With architecture and system both empty, the two machines fall into one Unknown Arch line: 2
  // machines and 0 + 4 = 4 jobs.
  a->set_architecture("");
  a->set_opsys("");
  b->set_architecture("");
  b->set_opsys("");
  b->schedd_total_jobs = 4;
  AppendToArchOpsysSummary(a.get(), &arch);
  AppendToArchOpsysSummary(b.get(), &arch);
  ZqCluster cluster;
  cluster.machine_list.insert(string("n1"));
  // Allocated the C way to match the free() calls below; the counts left unset read as 0.
  MACH_STATUS_SUMMARY* entry = static_cast<MACH_STATUS_SUMMARY*>(calloc(1, sizeof *entry));
  entry->name = strdup("n1");
  entry->present = 1;
  // DisplaySummary gets no length for this list either, so a null pointer closes it.
  MACH_STATUS_SUMMARY* list[] = {entry, nullptr};
  Vector<string> unlisted(0, 5);
  unlisted.insert(string("n2"));
  CentralManager = "cm1";
  // An active manager that differs from CentralManager brings out the two lines about the unusable
  // and the alternate manager.
  setActiveCM("cm2");
  string name;
  std::string out =
      printed([&] { DisplaySummary(list, arch, unlisted, name, &cluster); });
  EXPECT_EQ(out,
            "Unknown Arch                2 machines      4  jobs      0  running tasks\n"
            "Total Machines              2 machines      4  jobs      0  running tasks\n"
            "\n"
            "The Central Manager is defined on cm1, but is unusable\n"
            "Alternate Central Manager is serving from cm2\n"
            "\n"
            "All machines on the machine_list are present.\n"
            "\n"
            "The following machine is present, but not on the machine_list.\n"
            "n2\n");
  ResetArchOpsysSummary(&arch);
  free(entry->name);
  free(entry);
  // The active manager is kept outside the test, so it is cleared for whatever runs next.
  setActiveCM(nullptr);
}

}  // namespace
