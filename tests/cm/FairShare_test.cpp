// The negotiator's fair-share table: how the job queue daemons' tables (153) add up into it,
// the shares its usage is worth and the six values a step's SYSPRIO sees; the save file's
// writer and reader; and, on an in-process negotiator with fake job queue daemons, the
// exchange (153), the administrators' query (154) and their save, restore and reset orders
// (155), with every answer code.
#include "cm/trans/FairShareCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmFairShare.h"
#include "lib/model/AdminParms.h"
#include "lib/model/FairShare.h"
#include "lib/model/QueryParms.h"
#include "lib/thread/Clock.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"

namespace {

using zqtest::CommandFixture;
using zqtest::Order;

// Records get their stamps relative to this, and FairShareTable sets the fake wall clock to the
// same instant, so a record of age 0 is stamped exactly now.
constexpr int64_t kNow = 1800000000;  // seconds: the fake clock's time

// A record as a job queue daemon sends it: stamped age seconds before now (ahead of it when
// negative).
struct Rec {
  std::string name;
  // 0 files the record under a key starting with USER_, 1 under one starting with GROUP_; the
  // tests look records up by these keys, such as USER_alice.
  int type;
  double cpu;
  double gxu = 0;
  // Subtracted from now to make the stamp: 60 gives a record one minute old, -3600 one an hour
  // ahead of the clock.
  int64_t age = 0;
};

// Builds a table the caller owns, so the tests put it in a unique_ptr. The name matters on the 153
// path: the default one stands for a daemon's whole table, which replaces its part, while the
// tests use "ended" for usage that is added.
FairShareHashtable* tableOf(const std::vector<Rec>& recs, int64_t now = kNow,
                            const char* name = FairShare::SCHEDD_TABLE_NAME) {
  auto* t = new FairShareHashtable(name);
  for (const Rec& r : recs)
    t->do_insert(new FairShareData(string(r.name.c_str()), r.cpu, now - r.age, r.type, -1, r.gxu), "test");
  return t;
}

// The aggregate usage of a key; 0 when the table has no record of it.
double usageOf(FairShareHashtable& t, const char* key) {
  // do_find gives null for an unknown key, so a test that must tell a missing record from one with
  // zero usage has to call do_find itself.
  FairShareData* r = t.do_find(string(key));
  return r ? r->cpu() : 0;
}

// Every byte before each newline shifted by the save file's addend.
std::string scrambled(const std::string& plain) {
  // Newlines stay as they are, since they separate the lines of the file; the other bytes wrap at
  // 256. This lets the tests write file contents as plain text and feed the reader what it
  // expects.
  std::string out;
  for (char c : plain)
    out.push_back(c == '\n' ? c : static_cast<char>((static_cast<unsigned char>(c) + cmFairShareHashtable::SCRAMBLE) & 0xff));
  return out;
}

// Runs the file reader over bytes in memory. The stream reads straight from the string's buffer,
// so it is closed before returning; the const_cast only satisfies fmemopen, as mode "r" does not
// write. The caller owns the table, and null means the contents were refused.
FairShareHashtable* restoreText(const std::string& bytes, int64_t now = kNow) {
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (f == nullptr) return nullptr;
  FairShareHashtable* t = cmFairShareHashtable::restoreFromFile(f, string("restored"), now);
  fclose(f);
  return t;
}

// The settings the share arithmetic reads, put back when the test ends.
class FairShareSettings {
 public:
  // These are globals shared by the tests in the process, so the values found at construction are
  // kept and written back by the destructor.
  FairShareSettings()
      : on_(FairShare::isOn.load()),
        interval_(FairShare::fair_share_interval.load()),
        total_(FairShare::fair_share_total_shares.load()),
        cpus_(cmFairShare::number_of_processors),
        cnodes_(cmFairShare::number_of_GX_cnodes) {}
  ~FairShareSettings() {
    FairShare::isOn = on_;
    FairShare::fair_share_interval = interval_;
    FairShare::fair_share_total_shares = total_;
    cmFairShare::number_of_processors = cpus_;
    cmFairShare::number_of_GX_cnodes = cnodes_;
    // What one share is worth is derived from the values above, so it is computed again once they
    // are back; otherwise the next test would count with this test's share.
    cmFairShare::computePerShare("test");
  }
  // Fair share on with total shares over processors and cnodes for interval hours.
  static void set(int total, int processors, int cnodes = 0, int interval = 24) {
    FairShare::isOn = true;
    FairShare::fair_share_interval = interval;
    FairShare::fair_share_total_shares = total;
    cmFairShare::number_of_processors = processors;
    cmFairShare::number_of_GX_cnodes = cnodes;
    // Has to come last, because it works from the totals, the interval and the machine counts just
    // stored.
    cmFairShare::computePerShare("test");
  }

 private:
  bool on_;
  int interval_, total_, cpus_, cnodes_;
};

// Fixture for tests on the table alone, without a negotiator. The fake clock is uninstalled in
// TearDown, before the member it points to is destroyed.
class FairShareTable : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  void TearDown() override { Clock::install(nullptr); }
  // The second value is the wall time in milliseconds, hence kNow times 1000.
  FakeClock clock_{1000000, kNow * 1000};
  FairShareSettings settings_;
};

// The cases build on each other, because one table lives through the loop: each expected sum
// includes what earlier cases left. After the first two, alice has 100 from d1 and 50 from d2, so
// 150; d1's newer 70 replaces its 100 and gives 120. Reordering, removing or inserting a case
// changes the sums after it.
TEST_F(FairShareTable, EachDaemonsContributionIsKeptApartAndTheirSumIsTheRecord) {
  struct Case {
    const char* name;
    const char* daemon;
    std::vector<Rec> table;
    double alice, staff;
  } cases[] = {
      {"the first daemon", "d1", {{"alice", 0, 100}}, 100, 0},
      {"a second daemon, the same user", "d2", {{"alice", 0, 50}, {"staff", 1, 20}}, 150, 20},
      {"a newer table of the first replaces its part only", "d1", {{"alice", 0, 70}}, 120, 20},
      {"an older table than the one held is outdated", "d1", {{"alice", 0, 999, 0, 60}}, 120, 20},
      {"a key left out keeps its contribution", "d2", {{"staff", 1, 30}}, 120, 30},
      {"a time stamp ahead of the clock counts as now", "d1", {{"alice", 0, 80, 0, -3600}}, 130, 30},
      // Kept ahead, it would make every later table of that daemon outdated.
      {"so the daemon's next table is not outdated", "d1", {{"alice", 0, 90}}, 140, 30},
      {"usage that is not a number is refused", "d2",
       {{"alice", 0, std::nan("")}, {"staff", 1, std::numeric_limits<double>::infinity()}}, 140, 30},
      {"negative usage is refused", "d2", {{"alice", 0, -5}, {"staff", 1, 0, -1}}, 140, 30},
  };
  cmFairShareHashtable global("globalCMFairShareHashtable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FairShareHashtable> t(tableOf(c.table));
    // REPLACE swaps only the sending daemon's part of each key it names. In the fifth case d2
    // sends staff alone, so its 50 for alice stays and her sum remains 120.
    global.receiveNewData(string(c.daemon), t.get(), "test", cmFairShareData::REPLACE);
    EXPECT_DOUBLE_EQ(usageOf(global, "USER_alice"), c.alice);
    EXPECT_DOUBLE_EQ(usageOf(global, "GROUP_staff"), c.staff);
  }
  // do_find returns the base record type; the parts by daemon exist only in cmFairShareData, so
  // the cast also checks that the global table files records of that kind.
  auto* alice = dynamic_cast<cmFairShareData*>(global.do_find(string("USER_alice")));
  ASSERT_NE(alice, nullptr);
  // The two parts behind the last sum: d1's 90 and d2's 50 make 140. The refused NaN and negative
  // tables left d2's part alone.
  EXPECT_DOUBLE_EQ(alice->contribution(string("d1"))->cpu(), 90);
  EXPECT_DOUBLE_EQ(alice->contribution(string("d2"))->cpu(), 50);
  // One of d1's tables was stamped an hour ahead; the record must not have kept that stamp.
  EXPECT_LE(alice->timeStamp(), kNow);
  // One entry for each daemon that has sent usage, however many tables it sent; the test also
  // expects d1 before d2.
  const auto daemons = global.contributingSchedds();
  ASSERT_EQ(daemons.size(), 2u);
  EXPECT_EQ(std::string(daemons[0].first.data()), "d1");
  EXPECT_EQ(std::string(daemons[1].first.data()), "d2");

  // A table of the usage of steps that just ended adds to the daemon's part.
  std::unique_ptr<FairShareHashtable> ended(tableOf({{"alice", 0, 5}}, kNow, "ended"));
  global.receiveNewData(string("d2"), ended.get(), "test", cmFairShareData::ADD);
  // ADD raises d2's part from 50 to 55 and the sum from 140 to 145. The alice pointer taken before
  // the merge is read again afterwards, so the test also relies on the record being updated in
  // place.
  EXPECT_DOUBLE_EQ(usageOf(global, "USER_alice"), 145);
  EXPECT_DOUBLE_EQ(alice->contribution(string("d2"))->cpu(), 55);

  // Names a save file could not hold are not filed.
  std::unique_ptr<FairShareHashtable> odd(
      tableOf({{"two words", 0, 1}, {"tab\there", 0, 1}, {std::string(300, 'x'), 0, 1}}));
  global.receiveNewData(string("d1"), odd.get(), "test", cmFairShareData::REPLACE);
  // Still just alice and staff: the names with a blank, with a tab and with 300 characters each
  // made no record.
  EXPECT_EQ(global.size(), 2u);
}

// Usage is divided by the worth of one share and rounded down. In the first case 2304 + 1151 is
// 3455 seconds, and 3455 / 1152 is just under 3, so 2 shares are used. For Grallix the 2 cnodes
// take the place of the 4 processors: 2 x 24 x 1200 / 100 is 576 seconds a share, so 576 x 3 is 3
// shares.
TEST_F(FairShareTable, UsedSharesAreTheUsageOverWhatOneShareIsWorth) {
  struct Case {
    const char* name;
    int total, processors, cnodes;
    double cpu, gxu;
    int used, used_gx;
  } cases[] = {
      // 4 processors x 24 hours x 1200 / 100 shares: 1152 seconds a share.
      {"two shares and a part", 100, 4, 0, 2304 + 1151, 0, 2, 0},
      {"under one share", 100, 4, 0, 1151, 0, 0, 0},
      {"Grallix cnode seconds alike", 100, 4, 2, 0, 576 * 3, 0, 3},
      {"no shares at all: nothing is used", 0, 4, 2, 1e9, 1e9, 0, 0},
      {"more shares than an int holds: held at its largest", 1000000, 1, 0, 1e300, 0,
       std::numeric_limits<int>::max(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The worth of a share is set before the usage is asked for. With a total of 0 there is
    // nothing to divide by, and the answer must be 0 used rather than an overflow.
    FairShareSettings::set(c.total, c.processors, c.cnodes);
    cmFairShareHashtable global("globalCMFairShareHashtable");
    std::unique_ptr<FairShareHashtable> t(tableOf({{"alice", 0, c.cpu, c.gxu}}));
    global.receiveNewData(string("d1"), t.get(), "test", cmFairShareData::REPLACE);
    // Starts at a value that is no valid answer, so the check on it fails if the call does not
    // write it.
    int gx = -1;
    EXPECT_EQ(global.get_used_shares(string("USER_alice"), gx), c.used);
    EXPECT_EQ(gx, c.used_gx);
    // A key without a record must also write 0 to gx. In the Grallix case gx still holds 3 from
    // the call before, so an untouched argument would show.
    EXPECT_EQ(global.get_used_shares(string("USER_nobody"), gx), 0);
    EXPECT_EQ(gx, 0);
  }
}

// Round trip through the save file. The usages are chosen to be awkward: 1/3 has no exact decimal
// form, 3600.125 and 12.5 have fractions, and bob has 0, which must still be saved as a record.
TEST_F(FairShareTable, ASavedTableReadsBackTheSame) {
  FairShareSettings::set(100, 4);
  cmFairShareHashtable global("globalCMFairShareHashtable");
  std::unique_ptr<FairShareHashtable> t(
      tableOf({{"alice", 0, 3600.125, 12.5}, {"staff", 1, 1.0 / 3}, {"bob", 0, 0}}));
  global.receiveNewData(string("d1"), t.get(), "test", cmFairShareData::REPLACE);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(global.saveToFile(f), 0);
  EXPECT_EQ(global.saveToFile(nullptr), -1);
  rewind(f);
  // Read one second later than the save, because the reader refuses a file whose time is not
  // before now.
  std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromFile(f, string("back"), kNow + 1));
  fclose(f);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->size(), 3u);
  for (const char* key : {"USER_alice", "GROUP_staff", "USER_bob"}) {
    SCOPED_TRACE(key);
    FairShareData* was = global.do_find(string(key));
    FairShareData* is = back->do_find(string(key));
    ASSERT_NE(is, nullptr);
    // Compared with EXPECT_EQ rather than EXPECT_DOUBLE_EQ, so the text must carry enough digits
    // to give back the identical double, 1/3 included.
    EXPECT_EQ(is->cpu(), was->cpu()) << "exactly";
    EXPECT_EQ(is->gxu(), was->gxu());
    EXPECT_EQ(is->kind(), was->kind());
    // The restored stamp is kNow, the time of the save, and not the kNow + 1 given to the reader,
    // so the age of the usage is not lost.
    EXPECT_EQ(is->timeStamp(), kNow);
  }
  // No line holds a plain newline or NUL, and none is readable as it stands.
  FILE* g = tmpfile();
  global.saveToFile(g);
  rewind(g);
  std::string raw;
  // c is an int so that a byte of 0xff, possible after the shift, is not taken for EOF.
  for (int c; (c = fgetc(g)) != EOF;) raw.push_back(static_cast<char>(c));
  fclose(g);
  EXPECT_EQ(raw.find("alice"), std::string::npos);
  EXPECT_EQ(raw.find('\0'), std::string::npos);
  // One line for the time and one for each of the three records. A fifth newline would mean that a
  // shifted byte had turned into one and split a line.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 4);
}

// Each text is a time line followed by lines of name, type, cpu and an optional Grallix value. A
// single bad line makes the reader return null for the whole file, so a partly read table is never
// handed back.
TEST_F(FairShareTable, TheReaderTakesAWholeWellFormedFileOrNothing) {
  // A save time 100 seconds in the past, which the reader accepts; cases built on it are refused
  // for their later lines, not for the time.
  const std::string stamp = std::to_string(kNow - 100) + "\n";
  struct Case {
    const char* name;
    std::string plain;
    // Since 0 already means refused, a file that is accepted but holds no records is written as
    // 100, and the check takes the value modulo 100. Counts given here must therefore stay below
    // 100.
    size_t records;  // 0: refused
  } cases[] = {
      {"two records", stamp + "alice 0 3600 1.5\nstaff 1 20 0\n", 2},
      {"no Grallix value: 0", stamp + "alice 0 3600\n", 1},
      {"a line starting with a blank: an empty name", stamp + " 0 5 0\n", 1},
      {"a later line of a key replaces an earlier", stamp + "alice 0 1 0\nalice 0 2 0\n", 1},
      {"no records", stamp, 0 + 100},
      {"saved this second", std::to_string(kNow) + "\nalice 0 1 0\n", 0},
      {"saved later", std::to_string(kNow + 10) + "\n", 0},
      {"saved at 0", "0\n", 0},
      {"a first line that is no time", "12ab\n", 0},
      {"an empty file", "", 0},
      {"a type of two digits", stamp + "alice 10 5 0\n", 0},
      {"a type of two digits starting with 0", stamp + "alice 01 5 0\n", 0},
      {"a type past 1", stamp + "alice 2 5 0\n", 0},
      {"a byte below 32 in a name", stamp + "al\x01ice 0 5 0\n", 0},
      {"a byte above 126 in a name", stamp + "al\x7fice 0 5 0\n", 0},
      {"no blank", stamp + "alice\n", 0},
      {"nothing after the type", stamp + "alice 0\n", 0},
      {"nan", stamp + "alice 0 nan 0\n", 0},
      {"inf", stamp + "alice 0 inf 0\n", 0},
      {"a Grallix value of inf", stamp + "alice 0 1 inf\n", 0},
      {"negative usage", stamp + "alice 0 -1 0\n", 0},
      {"a line longer than the reader takes", stamp + "alice 0 1 " + std::string(1100, '0') + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FairShareHashtable> t(restoreText(scrambled(c.plain)));
    if (c.records == 0) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    // 2 % 100 is 2 and 100 % 100 is 0, so the same check serves ordinary files and the accepted
    // empty table.
    EXPECT_EQ(t->size(), c.records % 100);
  }
  std::unique_ptr<FairShareHashtable> t(restoreText(scrambled(stamp + "alice 0 1 0\nalice 0 2 0\n")));
  // The count alone cannot tell which of two lines for one key won; the usage can: 2 from the
  // later line, neither 1 nor the sum 3.
  EXPECT_DOUBLE_EQ(usageOf(*t, "USER_alice"), 2);
  t.reset(restoreText(scrambled(stamp + " 0 5 0\n")));
  // With an empty name the key is just the prefix.
  EXPECT_DOUBLE_EQ(usageOf(*t, "USER_"), 5);
  // A bad line is logged by its number: a file an administrator names may hold anything.
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(restoreText(scrambled(stamp + "alice 0 1 0\nsecret-text 7 1 0\n")), nullptr);
  // The time line counts as the first, so the second record is on the third. The message must give
  // that number and, as checked next, none of the text found there.
  EXPECT_EQ(log.count("line 3"), 1);
  EXPECT_EQ(log.count("secret-text"), 0);
}

// ---------------------------------------------------------------------------------------------
// The transactions on an in-process negotiator.

class FairShareCommands : public CommandFixture {
 protected:
  static void SetUpTestSuite() { startCommandDaemon("test_cm_fairshare"); }
  void SetUp() override {
    CommandFixture::SetUp();
    // A fresh table for each test: the contributing daemons are never forgotten.
    was_ = daemon->fair_share_table;
    fresh_ = std::make_unique<cmFairShareHashtable>("globalCMFairShareHashtable");
    // The daemon and the model each hold a pointer to the table, and both must point to the same
    // one, or a test could fill one table while the code reads the other.
    daemon->fair_share_table = cmModel::the().fair_share_table = fresh_.get();
    // 100 shares over 4 processors for 24 hours, so 1152 seconds a share; usages in the tests
    // below are written as multiples of that.
    FairShareSettings::set(100, 4);
    // Queries and orders are answered with FS_NOT_SUPPORTED under the default scheduler, so tests
    // that expect more need this one.
    cmModel::the().scheduler_type = ZqCluster::SCHED_BACKFILL;
    // A reset or restore is refused while a contributing daemon is down, so the local one is
    // marked up here and down again in TearDown.
    local->schedd_state = ZqMachine::SCHEDD_AVAIL;
    // A writable array, because mkdtemp fills in the X characters in place. The directory it makes
    // is open to its owner only, which the save tests need: a directory anybody may write is
    // refused.
    char dir[] = "/tmp/zq_fs_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The pointers go back before fresh_ is destroyed with the fixture; otherwise the daemon would
    // be left pointing to a freed table.
    daemon->fair_share_table = cmModel::the().fair_share_table = was_;
    cmModel::the().scheduler_type = ZqCluster::SCHED_DEFAULT;
    local->schedd_state = ZqMachine::SCHEDD_DOWN;
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    CommandFixture::TearDown();
  }

  // 153 from machine m: the table's name and records (or only the first sent of them,
  // the count still saying all); the integer answered.
  int send153(Machine* m, const std::vector<Rec>& recs, int sent = -1,
              const char* name = FairShare::SCHEDD_TABLE_NAME) {
    // The clock in use here, not kNow, so that the stamps fit the time the transaction itself
    // sees.
    const int64_t now = Clock::current()->wall_s();
    std::unique_ptr<FairShareHashtable> t(tableOf(recs, now, name));
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      string n = name;
      o.route(n);
      // A negative sent writes the whole table as a daemon would. Otherwise the count announces
      // all records but only the first few follow, which to the receiver looks like a connection
      // that ended in the middle of a table.
      if (sent < 0) {
        t->routeFastPath(o, "test");
        return;
      }
      int count = static_cast<int>(recs.size());
      o.route(count);
      int i = 0;
      // Which records are sent follows the table's own order, not the order in recs.
      for (auto& node : t->records())
        if (i++ < sent) node.value->routeFastPath(o);
    });
    // The transaction gets the sending machine as a proven identity, and the usage is filed under
    // that machine, so passing another m is how a test plays another daemon.
    std::vector<char> out =
        zqtest::runInbound<SendFairShareDataInboundTransaction>(153, in, zqtest::provenSender(m, 0), m);
    return firstInt(out);
  }
  // Reads the first integer of an answer. No bytes, or bytes that do not decode, both give
  // NO_REPLY, so a test can tell silence from an answer code.
  static int firstInt(const std::vector<char>& out) {
    if (out.empty()) return NO_REPLY;
    ZqStream r(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    r.decode();
    int v = NO_REPLY;
    return r.skiprecord() && r.route(v) ? v : NO_REPLY;
  }

  struct Query {
    // The number of entries, or the refusal code that is sent in its place.
    int entries = NO_REPLY;
    int total = -1, interval = -1;
    std::vector<std::string> names;
    std::vector<int> types, allocated, used, used_gx;
    // The integer that closes the answer; it stays NO_REPLY when none could be read.
    int ending = NO_REPLY;
  };
  // Sends a 154 as the user who and unpacks the answer. Decoding stops at the first field that
  // fails, leaving the later members at their defaults, so a short answer shows up as NO_REPLY or
  // empty lists.
  Query query(int flags, const std::vector<std::string>& users, const std::vector<std::string>& groups,
              const std::string& who = "opadmin") {
    QueryParms p;
    p.flags = flags;
    setList(p.users, users);
    setList(p.groups, groups);
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &p;
      Element::route_element(o, e);
    });
    ProvenIdentity id = zqtest::provenSender(local, who == "root" ? 0 : 1000);
    id.user = who.c_str();
    std::vector<char> out = zqtest::runInbound<QueryFairShareInboundTransaction>(154, in, id, local);
    Query q;
    if (out.empty()) return q;
    ZqStream r(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    r.decode();
    if (!r.skiprecord() || !r.route(q.entries)) return q;
    // Only a count is followed by the header and the five lists. After a negative code the ending
    // comes directly, so reading lists there would consume it.
    if (q.entries >= 0) {
      int now = 0;
      Vector<string> names(0, 5);
      Vector<int> types(0, 5), allocated(0, 5), used(0, 5), used_gx(0, 5);
      if (!r.route(now) || !r.route(q.total) || !r.route(q.interval) || !names.route(r) || !types.route(r) ||
          !allocated.route(r) || !used.route(r) || !used_gx.route(r))
        return q;
      // The five lists run in parallel: index i in each belongs to the same user or group.
      for (int i = 0; i < names.size(); ++i) q.names.push_back(names[i].data());
      for (int i = 0; i < types.size(); ++i) q.types.push_back(types[i]);
      for (int i = 0; i < allocated.size(); ++i) q.allocated.push_back(allocated[i]);
      for (int i = 0; i < used.size(); ++i) q.used.push_back(used[i]);
      for (int i = 0; i < used_gx.size(); ++i) q.used_gx.push_back(used_gx[i]);
    }
    Element* end = nullptr;
    // The ending is accepted either as an Element, which is freed here after its integer is taken,
    // or as a bare integer.
    if (Element::route_decode(r, end) && end) {
      end->to_int(q.ending);
      Element::free_elem(end);
    } else {
      int v = NO_REPLY;
      if (r.route(v)) q.ending = v;
    }
    return q;
  }

  // Sends a 155 and returns its code. FS_RESTORE covers two orders: with a file name the table is
  // restored from that file, with an empty one it is reset.
  int order(int operation, const std::string& dir, const std::string& file, const std::string& who = "opadmin") {
    ZqFairShareParms p;
    p.operation = operation;
    p.savedir = dir.c_str();
    p.savefile = file.c_str();
    return ask<FairShareOrderInboundTransaction>(155, &p, who);
  }

  double usage(const char* key) { return usageOf(*fresh_, key); }

  // The table used by one test; the daemon and the model only borrow it between SetUp and
  // TearDown.
  std::unique_ptr<cmFairShareHashtable> fresh_;
  cmFairShareHashtable* was_ = nullptr;
  std::string dir_;
  // Constructed with the fixture, so it records the settings before SetUp changes them, and writes
  // them back after TearDown.
  FairShareSettings settings_;
};

TEST_F(FairShareCommands, ADaemonsTableIsFiledUnderItsProvenMachineAndAnswered) {
  const int interval = FairShare::fair_share_interval.load();
  cmMachine* other = machine("127.0.0.2");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(send153(local, {{"alice", 0, 100}, {"staff", 1, 10}}), interval);
  EXPECT_EQ(send153(other, {{"alice", 0, 40}}), interval);
  EXPECT_DOUBLE_EQ(usage("USER_alice"), 140);
  auto* alice = dynamic_cast<cmFairShareData*>(fresh_->do_find(string("USER_alice")));
  ASSERT_NE(alice, nullptr);
  // Parts are keyed by the machine's name, so two daemons sending the same user stay apart: 100
  // and 40 behind the 140.
  EXPECT_DOUBLE_EQ(alice->contribution(string("localhost"))->cpu(), 100);
  EXPECT_DOUBLE_EQ(alice->contribution(string("127.0.0.2"))->cpu(), 40);

  // A table cut short: -1, and the records that came whole are merged.
  EXPECT_EQ(send153(other, {{"carol", 0, 1}, {"dave", 0, 2}, {"erin", 0, 3}}, 2), -1);
  // alice and staff from before, plus the two that arrived whole.
  EXPECT_EQ(fresh_->size(), 4u) << "carol and dave of the three";
  EXPECT_EQ(fresh_->do_find(string("USER_erin")), nullptr);

  // The usage of steps that just ended adds to the daemon's part.
  EXPECT_EQ(send153(local, {{"alice", 0, 5}}, -1, "ended"), interval);
  EXPECT_DOUBLE_EQ(usage("USER_alice"), 145);

  // Fair share off: 0, and nothing merged.
  FairShare::isOn = false;
  EXPECT_EQ(send153(local, {{"alice", 0, 1000}}), 0);
  // Had the table been merged, localhost's 1000 would have replaced its part and given 1040.
  EXPECT_DOUBLE_EQ(usage("USER_alice"), 145);
}

TEST_F(FairShareCommands, AStepSeesItsOwnersAndGroupsShares) {
  // 1152 seconds a share (4 processors, 24 hours, 100 shares).
  send153(local, {{"alice", 0, 1152 * 3}, {"staff", 1, 1152 * 5}, {"crew", 1, 1152 * 9}});
  // The totals come from the administrators' stanzas and the used shares from the table,
  // independently of each other: crew has no stanza, so its total is 0, yet its 1152 x 9 seconds
  // still count as 9 used.
  struct Case {
    const char* name;
    const char* owner;
    const char* group;
    bool on;
    int total;
    std::vector<int> want;  // user total, used, gx; group total, used, gx
  } cases[] = {
      {"both known, both in stanzas", "alice", "staff", true, 100, {30, 3, 0, 7, 5, 0}},
      {"a user the table does not know", "bob", "staff", true, 100, {0, 0, 0, 7, 5, 0}},
      {"a group without a stanza of its own", "alice", "crew", true, 100, {30, 3, 0, 0, 9, 0}},
      {"fair share off", "alice", "staff", false, 100, {0, 0, 0, 0, 0, 0}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // set() turns fair share on, so the case's own on value must be stored after it; in the other
    // order the last case would run with fair share on.
    FairShareSettings::set(c.total, 4);
    FairShare::isOn = c.on;
    // A new job id for each case, so no case meets a job left by an earlier one.
    const std::string id = "localhost." + std::to_string(100 + ++serial);
    cmJob* j = job(id.c_str(), c.owner);
    // The hook gives the step its group while step() builds it. It captures the loop's case by
    // reference and is therefore cleared right after use.
    prepare = [&](cmStep* s) { s->stepVars().group = c.group; };
    cmStep* s = step(j, (id + ".0").c_str());
    prepare = nullptr;
    s->get_fair_share_values();
    // All six values are compared at once. With fair share off they are all 0, although the
    // stanzas and the usage are still there.
    EXPECT_EQ((std::vector<int>{s->UserTotalShares, s->UserUsedShares, s->UserUsedGxShares, s->GroupTotalShares,
                                s->GroupUsedShares, s->GroupUsedGxShares}),
              c.want);
  }
}

TEST_F(FairShareCommands, TheQueryAnswersAdministratorsOnlyWithTheNamedEntries) {
  send153(local, {{"alice", 0, 1152 * 2}, {"staff", 1, 1152 * 4}});
  struct Case {
    const char* name;
    const char* who;
    int sched;
    bool on;
    int entries;
    // A caller who is not an administrator gets 0 here; the other two refusals end with 1, like a
    // successful answer.
    int ending;
  } refusals[] = {
      {"not an administrator", "alice", ZqCluster::SCHED_BACKFILL, true, FS_NO_PERMISSION, 0},
      {"not the backfill scheduler", "opadmin", ZqCluster::SCHED_DEFAULT, true, FS_NOT_SUPPORTED, 1},
      {"fair share off", "opadmin", ZqCluster::SCHED_BACKFILL, false, FS_NOT_ENABLED, 1},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    cmModel::the().scheduler_type = c.sched;
    FairShare::isOn = c.on;
    Query q = query(QueryParms::QUERY_ALL, {}, {}, c.who);
    EXPECT_EQ(q.entries, c.entries);
    EXPECT_EQ(q.ending, c.ending) << "the ending integer follows the number";
  }
  // The loop leaves the settings of its last case, with fair share off, so both are put back
  // before the queries that should succeed.
  cmModel::the().scheduler_type = ZqCluster::SCHED_BACKFILL;
  FairShare::isOn = true;

  // Named users and groups, known to the table or not; an unknown name makes no record.
  Query q = query(QueryParms::QUERY_USER | QueryParms::QUERY_GROUP, {"alice", "zelda"}, {"staff", "crew"});
  EXPECT_EQ(q.entries, 4);
  // Users come first, then groups, each in the order asked; the lists below follow the same order.
  EXPECT_EQ(q.names, (std::vector<std::string>{"alice", "zelda", "staff", "crew"}));
  EXPECT_EQ(q.types, (std::vector<int>{0, 0, 1, 1}));
  // 30 and 7 are the shares in the stanzas of alice and staff. zelda and crew have none, and get 0
  // instead of being left out.
  EXPECT_EQ(q.allocated, (std::vector<int>{30, 0, 7, 0}));
  // 1152 x 2 and 1152 x 4 seconds at 1152 a share.
  EXPECT_EQ(q.used, (std::vector<int>{2, 0, 4, 0}));
  EXPECT_EQ(q.used_gx, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(q.total, 100);
  EXPECT_EQ(q.interval, 24);
  EXPECT_EQ(q.ending, 1);
  // Asking about an unknown name must leave no trace, neither a user in the model nor, as checked
  // next, a record in the table.
  EXPECT_EQ(cmModel::the().userpath.find(const_cast<char*>("zelda")), nullptr);
  EXPECT_EQ(fresh_->size(), 2u);

  // Every record.
  q = query(QueryParms::QUERY_ALL, {}, {});
  EXPECT_EQ(q.entries, 2);
  EXPECT_EQ(q.used.size(), 2u);
  // An empty table: no entries, the header and five empty lists.
  fresh_->clear("test");
  q = query(QueryParms::QUERY_ALL, {}, {});
  EXPECT_EQ(q.entries, 0);
  // The header still carries the settings when there are no entries.
  EXPECT_EQ(q.total, 100);
  EXPECT_TRUE(q.names.empty() && q.types.empty() && q.allocated.empty() && q.used.empty() && q.used_gx.empty());
  EXPECT_EQ(q.ending, 1);
}

TEST_F(FairShareCommands, AnOrderIsRefusedWithItsCodeBeforeAnythingChanges) {
  send153(local, {{"alice", 0, 100}});
  const std::string file = dir_ + "/saved";
  struct Case {
    const char* name;
    const char* who;
    int sched;
    bool on;
    int answer;
  } cases[] = {
      {"not an administrator", "alice", ZqCluster::SCHED_BACKFILL, true, FS_NO_PERMISSION},
      {"not the backfill scheduler", "opadmin", ZqCluster::SCHED_DEFAULT, true, FS_NOT_SUPPORTED},
      {"fair share off", "opadmin", ZqCluster::SCHED_BACKFILL, false, FS_NOT_ENABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmModel::the().scheduler_type = c.sched;
    FairShare::isOn = c.on;
    // A restore without a file would be a reset and empty the table, and a save would create the
    // file, so the two checks below would catch either order being carried out in spite of its
    // refusal.
    for (int op : {ZqFairShareParms::FS_SAVE, ZqFairShareParms::FS_RESTORE})
      EXPECT_EQ(order(op, dir_, op == ZqFairShareParms::FS_SAVE ? file : "", c.who), c.answer);
    EXPECT_DOUBLE_EQ(usage("USER_alice"), 100);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
  }
  cmModel::the().scheduler_type = ZqCluster::SCHED_BACKFILL;
  FairShare::isOn = true;
  Element* notParms = Element::allocate_int(7);
  // The request decodes to an integer instead of the expected parameters, which has a code of its
  // own. The element still belongs to the test, which frees it.
  EXPECT_EQ(ask<FairShareOrderInboundTransaction>(155, notParms, "opadmin"), FS_CANT_TRANSMIT);
  Element::free_elem(notParms);
  // Answered as a success but does nothing: the usage stays at 100 and no daemon is sent an order.
  EXPECT_EQ(order(7, dir_, ""), FS_OK) << "an operation it does not know";
  EXPECT_DOUBLE_EQ(usage("USER_alice"), 100);
  EXPECT_TRUE(deliveredOrders().empty());
}

// Every refused case must leave the file system as it was; only one case is answered with FS_OK.
// The last two cases depend on their order: the first makes the file, and the second finds it
// there and must not overwrite it.
TEST_F(FairShareCommands, ASaveMakesOnlyANewPrivateFileInASafeDirectory) {
  send153(local, {{"alice", 0, 100}});
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the process's umask, so the directory is opened to everybody
  // explicitly.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  // Two traps: link is a name in the directory that leads to an existing file, and dirlink is
  // another way into the directory itself.
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/dirlink").c_str()), 0);
  struct Case {
    const char* name;
    std::string dir, file;
    int answer;
  } cases[] = {
      {"no directory", "", dir_ + "/a", FS_CANT_WRITE_FILE},
      {"no file", dir_, "", FS_CANT_WRITE_FILE},
      {"a file outside the directory", dir_, "/tmp/zq_fs_elsewhere", FS_CANT_WRITE_FILE},
      {"a file under a path that climbs out", dir_, dir_ + "/../zq_fs_up", FS_CANT_WRITE_FILE},
      {"a directory anybody may write", open, open + "/a", FS_CANT_WRITE_FILE},
      {"a directory that does not exist", dir_ + "/none", dir_ + "/none/a", FS_CANT_WRITE_FILE},
      {"a directory reached through a link", dir_ + "/dirlink", dir_ + "/dirlink/a", FS_CANT_WRITE_FILE},
      {"a file there already", dir_, target, FS_CANT_WRITE_FILE},
      {"a link there", dir_, dir_ + "/link", FS_CANT_WRITE_FILE},
      {"a new file", dir_, dir_ + "/saved", FS_OK},
      {"the same name again", dir_, dir_ + "/saved", FS_CANT_WRITE_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order(ZqFairShareParms::FS_SAVE, c.dir, c.file), c.answer);
  }
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  // target was named directly in one case and through link in another; its text shows that neither
  // save reached it.
  EXPECT_EQ(kept, "keep") << "nothing written through the link or over the file";
  EXPECT_NE(access("/tmp/zq_fs_elsewhere", F_OK), 0);
  EXPECT_NE(access((open + "/a").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/saved").c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file: no temporary left beside it.
  std::string ls = "ls -A '" + dir_ + "' | grep -c saved";
  FILE* p = popen(ls.c_str(), "r");
  int n = 0;
  ASSERT_EQ(fscanf(p, "%d", &n), 1);
  pclose(p);
  // grep counts each name containing "saved", so a leftover temporary named after the file would
  // make this 2.
  EXPECT_EQ(n, 1);
}

TEST_F(FairShareCommands, RestoreAndResetGoToTheContributingDaemons) {
  // Three daemons up: localhost and two more loopback addresses on the same port.
  zqtest::FakeDaemon second("127.0.0.2", orders->port());
  // All the fakes share one port and differ only in address, as the negotiator uses a single port
  // for the daemons on its machines.
  zqtest::FakeDaemon third("127.0.0.3", orders->port());
  ASSERT_TRUE(second.ready() && third.ready());
  cmMachine* m2 = machine("127.0.0.2");
  cmMachine* m3 = machine("127.0.0.3");
  ASSERT_TRUE(m2 && m3);
  // These two machines are created by the test, so their queues are prepared here to deliver to
  // the fakes.
  for (cmMachine* m : {m2, m3}) {
    m->setLastKnownVersion(ZqStream::CURRENT_VERSION);
    m->scheddQueue()->setRetryPolicy({10, 600, 600});
  }

  // No daemon known: 0, and the table stays as it is.
  fresh_->writeLock("test");
  // Put straight into the table instead of through a 153, so there is usage but no contributing
  // daemon to send an order to. The insert is done under the table's write lock.
  fresh_->do_insert(new FairShareData(string("zoe"), 5, Clock::current()->wall_s(), 0, -1, 0), "test");
  fresh_->releaseLock("test");
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, dir_, ""), FS_OK);
  EXPECT_DOUBLE_EQ(usage("USER_zoe"), 5);
  fresh_->clear("test");

  // From here on three daemons count as contributors, and the table holds four records.
  send153(local, {{"alice", 0, 3600}, {"staff", 1, 7200.5, 3}});
  send153(m2, {{"bob", 0, 10}});
  send153(m3, {{"carol", 0, 20}});
  // A file saved a while ago (a save made this second is not restored before the next).
  const std::string file = dir_ + "/saved";
  // The temporary stream is closed at the end of the statement, so the file is complete before an
  // order reads it.
  std::ofstream(file) << scrambled(std::to_string(Clock::current()->wall_s() - 100) +
                                   "\nalice 0 3600 0\nstaff 1 7200.5 3\nbob 0 10 0\ncarol 0 20 0\n");

  // One daemon down: -38 and nothing changes.
  m3->schedd_state = ZqMachine::SCHEDD_DOWN;
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, dir_, ""), FS_SCHEDD_DOWN);
  // The check for daemons that are down comes before the table is touched: the four records are
  // still there.
  EXPECT_EQ(fresh_->size(), 4u);
  // With the daemons up, the refusals that follow can only come from the files.
  m3->schedd_state = ZqMachine::SCHEDD_AVAIL;
  m2->schedd_state = ZqMachine::SCHEDD_AVAIL;

  // Files that cannot be restored: -42, and the table is kept.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string future = dir_ + "/future";
  std::ofstream(future) << scrambled(std::to_string(Clock::current()->wall_s() + 3600) + "\nalice 0 1 0\n");
  // A file that does not exist, a link to a good file, a directory, and a well-formed file whose
  // save time is still to come.
  for (const std::string& bad : {dir_ + "/missing", link, dir_, future}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, dir_, bad), FS_CANT_READ_FILE);
    EXPECT_EQ(fresh_->size(), 4u);
  }
  // None of the refused orders sent anything to a daemon.
  EXPECT_TRUE(deliveredOrders().empty());

  // Restore: the table goes to the first daemon, RESET to the others; the table is emptied
  // at once and refilled from the first's answer.
  ASSERT_EQ(order(ZqFairShareParms::FS_RESTORE, dir_, file), FS_OK);
  // Orders are delivered from each machine's queue; draining them first means the fakes have been
  // contacted before their records are examined.
  for (cmMachine* m : {local, m2, m3}) m->scheddQueue()->drain();
  ASSERT_TRUE(orders->waitOrders(155, 1));
  ASSERT_TRUE(second.waitOrders(155, 1) && third.waitOrders(155, 1));
  std::vector<Order> first = orders->orders(155);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].fields.size(), 6u) << "the order, the table's name and four records";
  EXPECT_EQ(first[0].fields[0], std::to_string(FairShare::RESTORE));
  // The table sent to the first daemon is named after the file it was read from.
  EXPECT_EQ(first[0].fields[1], "FairShareHashtableWithDataRestoredFrom" + file);
  std::vector<std::string> names;
  // Fields 0 and 1 are the order and the table's name. Each later field is a record whose name
  // ends at the first colon.
  for (size_t i = 2; i < first[0].fields.size(); ++i) names.push_back(first[0].fields[i].substr(0, first[0].fields[i].find(':')));
  // Sorted so that the check does not depend on the order in which records were sent.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol", "staff"}));
  for (zqtest::FakeDaemon* d : {&second, &third}) {
    std::vector<Order> got = d->orders(155);
    ASSERT_EQ(got.size(), 1u);
    // The other daemons get the RESET code alone, with no table; otherwise the same usage would be
    // counted once for each daemon.
    EXPECT_EQ(got[0].fields, std::vector<std::string>{std::to_string(FairShare::RESET)});
  }
  // The first daemon took it: the restored usage (decayed over the file's 100 seconds) is its
  // contribution now.
  ASSERT_TRUE(zqtest::within(20, [&] { return fresh_->size() == 4; }));
  // The margin is one percent, 36 of 3600, which leaves room for the decay.
  EXPECT_NEAR(usage("USER_alice"), 3600, 36);
  EXPECT_NEAR(usage("USER_bob"), 10, 0.1);
  auto* staff = dynamic_cast<cmFairShareData*>(fresh_->do_find(string("GROUP_staff")));
  ASSERT_NE(staff, nullptr);
  EXPECT_NE(staff->contribution(string("localhost")), nullptr);
  // The whole restored table now belongs to localhost, the daemon it was sent to; no part is filed
  // under another one.
  EXPECT_EQ(staff->contribution(string("127.0.0.2")), nullptr);
  EXPECT_NEAR(staff->gxu(), 3, 0.03);

  // Reset: emptied, RESET to every daemon.
  orders->clear();
  // The fakes still hold the orders of the restore; without clearing them the waits below would be
  // satisfied at once by the old ones.
  second.clear();
  third.clear();
  EXPECT_EQ(order(ZqFairShareParms::FS_RESTORE, dir_, ""), FS_OK);
  // Checked before the queues are drained: the negotiator empties its own table without waiting
  // for the daemons.
  EXPECT_EQ(fresh_->size(), 0u);
  for (cmMachine* m : {local, m2, m3}) m->scheddQueue()->drain();
  // All three are told, although after the restore only localhost had usage in the table: a daemon
  // that once contributed stays on the list when the table is emptied.
  for (zqtest::FakeDaemon* d : {orders, &second, &third}) {
    ASSERT_TRUE(d->waitOrders(155, 1));
    EXPECT_EQ(d->orders(155)[0].fields, std::vector<std::string>{std::to_string(FairShare::RESET)});
  }
  // second and third go away with this test while the machines stay in the model, so their queued
  // work is cancelled and they are marked down. TearDown does the marking for local.
  for (cmMachine* m : {m2, m3}) {
    m->scheddQueue()->cancelTransactions();
    m->schedd_state = ZqMachine::SCHEDD_DOWN;
  }
}

}  // namespace
