/*
 * Tests a keyed record store that lives in two files, a journal (P.dir) and a data file (P.pag),
 * through normal use, killed processes and deliberate damage. Many tests fill a store, end it by
 * its destructor or in a forked child that skips it, alter the files directly, then open the store
 * again and compare its contents with a map of expected bodies. openReport() tells damage from a
 * mere unclean end, being null for the latter. A second open of a path in use is refused, so one
 * store object has to be gone before the next opens the same path.
 */
#include "zqapi/store/SpoolStore.h"

#include <sys/wait.h>

#include <functional>
#include <vector>

#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/store/StoreTestUtil.h"
#include "zqapi/util/Durable.h"

namespace {

// For opens that may create the files. Reopening uses plain O_RDWR, so that a missing store is an
// error and not a new empty one.
constexpr int kFlags = O_RDWR | O_CREAT;

// Runs fn in a child process that ends without running any destructor, as a killed
// daemon would.
void inChild(const std::function<void()>& fn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // fn works on the child's copy of memory: neither a changed variable nor a failed gtest check
    // reaches the parent. It must report failure by calling _exit with a value other than 0, which
    // the parent checks below.
    fn();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Takes ownership of the error and deletes it, so a catch block may call this once and must not
// touch e afterwards.
std::string errorText(ZqError* e) {
  string out;
  e->explain(out);
  delete e;
  return std::string(out.data() ? out.data() : "");
}

// Builds the same bytes for the same arguments, so expected values can be made again instead of
// kept. body("k17", 2, 900) starts with the 12 characters BODY-k17-v2- and goes on with letters
// that depend on position and version, the first being i, as (12 * 7 + 2) % 26 is 8. A len shorter
// than the prefix cuts the prefix.
std::string body(const std::string& key, int version, size_t len) {
  std::string b = "BODY-" + key + "-v" + std::to_string(version) + "-";
  while (b.size() < len) b += char('a' + (b.size() * 7 + version) % 26);
  b.resize(len);
  return b;
}

}  // namespace

using SpoolStoreTest = SpoolDir;

TEST_F(SpoolStoreTest, StoreFetchRemoveScan) {
  SpoolStore s(base.c_str(), kFlags, 0660, noSync());
  EXPECT_EQ(s.store("b", 1, "two"), 0);
  EXPECT_EQ(s.store("a", 30, "one"), 0);
  EXPECT_EQ(s.store("c", 100, ""), 0);
  // Storing under a key in use replaces both the kind and the body, and the count does not grow.
  EXPECT_EQ(s.store("a", 31, "one again"), 0);
  StoreRecord r;
  ASSERT_EQ(s.fetch("a", r), 1);
  EXPECT_EQ(r.kind, 31u);
  EXPECT_EQ(r.body, "one again");
  ASSERT_EQ(s.fetch("c", r), 1);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(s.fetch("zz", r), 0);
  EXPECT_EQ(s.remove("b"), 1);
  EXPECT_EQ(s.remove("b"), 0);
  EXPECT_EQ(s.fetch("b", r), 0);
  EXPECT_EQ(s.count(), 2);

  std::vector<std::string> keys;
  EXPECT_EQ(s.scan([&](std::string_view k, const StoreRecord&) {
    keys.emplace_back(k);
    return 0;
  }), 2);
  // The keys were stored as b, a, c and are scanned in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  // A callback result other than 0 ends the scan, and the record it was called for is counted: 1
  // of the 2 records here.
  EXPECT_EQ(s.scan([](std::string_view, const StoreRecord&) { return 1; }), 1);
}

TEST_F(SpoolStoreTest, RefusesKeysAndBodiesBeyondTheLimits) {
  SpoolStore s(base.c_str(), kFlags, 0660, noSync());
  EXPECT_EQ(s.store("", 1, "x"), -1);
  EXPECT_EQ(s.store(std::string(SpoolStore::kMaxKey + 1, 'k'), 1, "x"), -1);
  // The limit itself is allowed and one byte more is not. This is the one store that succeeds,
  // hence the count of 1 below.
  EXPECT_EQ(s.store(std::string(SpoolStore::kMaxKey, 'k'), 1, "x"), 0);
  EXPECT_EQ(s.store("big", 1, std::string(SpoolStore::kMaxBody + 1, 'b')), -1);
  EXPECT_EQ(s.count(), 1);
}

TEST_F(SpoolStoreTest, CreatesBothFilesWithTheModeAndReopens) {
  mode_t old = umask(022);
  // With no bits masked, the mode given to the constructor must appear on both files unchanged.
  // The first umask call was needed for the old value, which is put back after the store has
  // closed.
  umask(0);
  {
    SpoolStore s(base.c_str(), kFlags, 0660);
    EXPECT_EQ(s.store("k", 1, "v"), 0);
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((base + ".dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat((base + ".pag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  SpoolStore s(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(s.openReport(), nullptr);
  StoreRecord r;
  ASSERT_EQ(s.fetch("k", r), 1);
  EXPECT_EQ(r.body, "v");
}

TEST_F(SpoolStoreTest, OpenFailuresAreErrorsNamingTheFile) {
  std::string missing = dir + "/missing";
  try {
    SpoolStore s(missing.c_str(), O_RDWR, 0);
    FAIL() << "opened a store that does not exist";
  } catch (ZqError* e) {
    EXPECT_NE(errorText(e).find(missing + ".dir"), std::string::npos);
  }

  // A link planted at the path is refused, and nothing is created where it points.
  std::string target = dir + "/elsewhere";
  // The target does not exist, so a store that followed the link would create it. The access check
  // below would then succeed.
  ASSERT_EQ(symlink(target.c_str(), (base + ".dir").c_str()), 0);
  try {
    SpoolStore s(base.c_str(), kFlags, 0660);
    FAIL() << "followed a symbolic link";
  } catch (ZqError* e) {
    EXPECT_NE(errorText(e).find("symbolic link"), std::string::npos);
  }
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  unlink((base + ".dir").c_str());

  // This object has to stay alive during the second attempt. The refusal holds within one process
  // too, although its message speaks of another.
  SpoolStore first(base.c_str(), kFlags, 0660);
  try {
    SpoolStore second(base.c_str(), kFlags, 0660);
    FAIL() << "a store was opened twice";
  } catch (ZqError* e) {
    EXPECT_NE(errorText(e).find("open in another process"), std::string::npos);
  }
}

TEST_F(SpoolStoreTest, UncleanEndLosesNothingAndIsNoDamage) {
  std::map<std::string, std::string> expect;
  for (int i = 0; i < 50; ++i) expect["k" + std::to_string(i)] = body("k" + std::to_string(i), 1, 100 + i * 37);
  inChild([&] {
    SpoolStore s(base.c_str(), kFlags, 0660, noSync());
    for (auto& [k, v] : expect)
      if (s.store(k, 1, v) != 0) _exit(1);
    // Removes k0, k5 and so on up to k45, ten keys of the fifty. The parent repeats these removals
    // on its own map below, because the child's memory is separate.
    for (int i = 0; i < 50; i += 5)
      if (s.remove("k" + std::to_string(i)) != 1) _exit(1);
  });
  for (int i = 0; i < 50; i += 5) expect.erase("k" + std::to_string(i));
  SpoolStore s(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(s.openReport(), nullptr) << reportText(s);
  EXPECT_EQ(contents(s), expect);
}

TEST_F(SpoolStoreTest, ChangeCutOffWhileWritingTheJournalLeavesTheOldValue) {
  // A process killed inside its journal write leaves part of an entry at the end of the
  // journal, and P.pag untouched by that change.
  std::string old_value = body("rv", 1, 5000);
  // In the files a record's key has an r in front, so the record "v" is written as "rv". This is
  // the complete entry that a replacement of "v" would have journaled; the loop appends just its
  // first bytes.
  std::string entry = store_format::entry(store_format::Op::Store, 1000, "rv",
                                          store_format::frame("rv", 1, 1000, body("rv", 2, 5000)));
  // The entry is a head of 28 bytes, a key of 2, a frame head of 24 and then the body, which
  // starts at 54. So 27, 28 and 29 fall around the end of the head, 60 is six bytes into the body,
  // and the last cut lacks one byte.
  const size_t cuts[] = {1, 4, 27, 28, 29, 60, entry.size() / 2, entry.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    std::string b = dir + "/cut" + std::to_string(cut);
    inChild([&] {
      SpoolStore s(b.c_str(), kFlags, 0660, noSync());
      if (s.store("v", 1, old_value) != 0 || s.store("w", 1, "other") != 0) _exit(1);
    });
    int fd = open((b + ".dir").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, entry.data(), cut), ssize_t(cut));
    close(fd);
    {
      SpoolStore s(b.c_str(), O_RDWR, 0, noSync());
      EXPECT_EQ(s.openReport(), nullptr) << reportText(s);
      EXPECT_EQ(contents(s), (std::map<std::string, std::string>{{"v", old_value}, {"w", "other"}}));
      // This change is journaled after the partial entry was found. If those leftover bytes were
      // still in front of it, the next open could not read it.
      ASSERT_EQ(s.store("v", 1, "new"), 0);
    }
    SpoolStore s(b.c_str(), O_RDWR, 0, noSync());
    StoreRecord r;
    ASSERT_EQ(s.fetch("v", r), 1);
    EXPECT_EQ(r.body, "new");
  }
}

TEST_F(SpoolStoreTest, CompressKeepsEveryRecordAndShrinksTheFile) {
  std::map<std::string, std::string> expect;
  int64_t before = 0, data_before = 0;
  {
    SpoolStore s(base.c_str(), kFlags, 0660, noSync());
    for (int i = 0; i < 300; ++i) ASSERT_EQ(s.store("k" + std::to_string(i), 1, body("k", i, 2000)), 0);
    for (int i = 0; i < 300; ++i) {
      // Every tenth record is kept, so 30 of 300 stay and most of the file is space that compress
      // can give back.
      if (i % 10 == 0) {
        expect["k" + std::to_string(i)] = body("k", i, 2000);
        continue;
      }
      ASSERT_EQ(s.remove("k" + std::to_string(i)), 1);
    }
    before = s.fileSize();
    data_before = s.dataSize();
    int eff_before = s.efficiency();
    struct stat st;
    ASSERT_EQ(stat((base + ".pag").c_str(), &st), 0);
    mode_t mode = st.st_mode;
    ASSERT_EQ(s.compress(), 0);
    // The rewritten files take the old ones' place, mode included.
    ASSERT_EQ(stat((base + ".pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, mode);
    ASSERT_EQ(stat((base + ".dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, mode);
    EXPECT_EQ(contents(s), expect);
    EXPECT_LT(s.fileSize(), before);
    EXPECT_GT(s.efficiency(), eff_before);
    // dataSize measures the records held and not the file, so rewriting the files must leave it as
    // it was.
    EXPECT_EQ(s.dataSize(), data_before);
  }
  SpoolStore s(base.c_str(), O_RDWR, 0);
  EXPECT_EQ(s.openReport(), nullptr) << reportText(s);
  EXPECT_EQ(contents(s), expect);
  EXPECT_EQ(s.dataSize(), data_before);
}

TEST_F(SpoolStoreTest, JournalStaysBoundedUnderRewrites) {
  {
    SpoolStore s(base.c_str(), kFlags, 0660, noSync());
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(s.store("same", 1, body("same", i, 1000)), 0);
  }
  // The bodies alone come to 4000 * 1000 = 4000000 bytes, while the bound is 2097152. A journal
  // that kept each old value would fail here.
  EXPECT_LT(fileSize(base + ".dir"), 2 << 20);
  SpoolStore s(base.c_str(), O_RDWR, 0);
  StoreRecord r;
  ASSERT_EQ(s.fetch("same", r), 1);
  EXPECT_EQ(r.body, body("same", 3999, 1000));
}

TEST_F(SpoolStoreTest, DamagedValueInPagIsReadFromTheJournalAndRepaired) {
  SpoolStore s(base.c_str(), kFlags, 0660, noSync());
  std::string v = body("victim", 1, 3000);
  ASSERT_EQ(s.store("victim", 1, v), 0);
  ASSERT_EQ(s.store("other", 1, "fine"), 0);
  std::string pag = readFile(base + ".pag");
  size_t at = pag.find(v);
  ASSERT_NE(at, std::string::npos);
  // The store is open while its file is changed behind it. Offset 100 is past the 15-character
  // prefix, where the body has lowercase letters, so the # is sure to change a byte.
  writeAt(base + ".pag", off_t(at + 100), "#");

  StoreRecord r;
  ASSERT_EQ(s.fetch("victim", r), 1);
  EXPECT_EQ(r.body, v);
  // The fetch rebuilt P.pag: it holds the whole value again.
  EXPECT_NE(readFile(base + ".pag").find(v), std::string::npos);
  EXPECT_EQ(contents(s).size(), 2u);
}

namespace {

// One way of harming a closed store. damage gets the store's base path and the newest body of k17,
// which it can search for in the files since bodies are kept there byte for byte.
struct DamageCase {
  const char* name;
  std::function<void(const std::string& base, const std::string& victim)> damage;
  const char* file;  // the file the report must name
  bool victim_old;  // only the victim's older value can be recovered
};

size_t findIn(const std::string& path, const std::string& what) {
  std::string s = SpoolDir::readFile(path);
  size_t at = s.find(what);
  // gtest's ASSERT macros need a function returning void, so a missing text is recorded as a
  // failure and npos is still returned.
  EXPECT_NE(at, std::string::npos);
  return at;
}

}  // namespace

TEST_F(SpoolStoreTest, DamageIsReportedAndReadableRecordsKept) {
  const DamageCase cases[] = {
      {"pag truncated", [](auto& b, auto&) { ASSERT_EQ(truncate((b + ".pag").c_str(), 5000), 0); },
       ".pag", false},
      {"pag overwritten",
       [](auto& b, auto&) { writeAt(b + ".pag", fileSize(b + ".pag") / 2, std::string(700, '\xaa')); },
       ".pag", false},
      {"pag removed", [](auto& b, auto&) { unlink((b + ".pag").c_str()); }, ".pag", false},
      {"journal value overwritten",
       [](auto& b, auto& v) { writeAt(b + ".dir", off_t(findIn(b + ".dir", v) + 10), "XXXX"); },
       ".dir", false},
      {"journal length field huge",
       [](auto& b, auto& v) {
         // The value length field of the victim's entry: entry head (28), key "rk17", frame (24).
         writeAt(b + ".dir", off_t(findIn(b + ".dir", v) - 24 - 4 - 28 + 12), "\xff\xff\xff\x7f");
       },
       ".dir", false},
      {"journal head overwritten", [](auto& b, auto&) { writeAt(b + ".dir", 0, "garbage!"); },
       ".dir", false},
      {"journal cut short",
       [](auto& b, auto&) { ASSERT_EQ(truncate((b + ".dir").c_str(), fileSize(b + ".dir") * 6 / 10), 0); },
       ".dir", false},
      {"journal emptied", [](auto& b, auto&) { ASSERT_EQ(truncate((b + ".dir").c_str(), 0), 0); },
       ".dir", false},
      {"both files damaged",
       [](auto& b, auto& v) {
         // With the newest journal copy spoiled and P.pag emptied, no good copy of that value is
         // left. The older journal entry for the same key has to be used instead.
         writeAt(b + ".dir", off_t(findIn(b + ".dir", v) + 10), "XXXX");
         ASSERT_EQ(truncate((b + ".pag").c_str(), 0), 0);
       },
       ".dir", true},
  };
  int n = 0;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = dir + "/store" + std::to_string(n++);
    std::map<std::string, std::string> expect;
    std::string victim = body("k17", 2, 900);
    {
      SpoolStore s(b.c_str(), kFlags, 0660, noSync());
      for (int i = 0; i < 40; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(s.store(k, 1, body(k, 1, 300 + 20 * i)), 0);
      }
      // Rewrites k0, k3 and so on up to k39, so the journal holds an old and a new value for these
      // keys. k17 is not among them, and its own rewrite below makes it the last record stored.
      for (int i = 0; i < 40; i += 3) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(s.store(k, 1, body(k, 2, 900)), 0);
      }
      ASSERT_EQ(s.store("k17", 1, victim), 0);
      // The expected contents are read before the damage and from the store itself, so they hold
      // the newest value of each key.
      expect = contents(s);
    }
    c.damage(b, victim);
    // The first value of k17 was 300 + 20 * 17 = 640 bytes long, and it is built again here with
    // version 1.
    if (c.victim_old) expect["k17"] = body("k17", 1, 300 + 20 * 17);
    {
      SpoolStore s(b.c_str(), O_RDWR, 0);
      ASSERT_NE(s.openReport(), nullptr);
      std::string text = reportText(s);
      EXPECT_NE(text.find(b + c.file), std::string::npos) << text;
      EXPECT_EQ(contents(s), expect) << text;
      // Repair has to leave a store that takes changes, not just one that can be read.
      ASSERT_EQ(s.store("after", 1, "repair"), 0);
    }
    // The repair is lasting: the next open finds a whole store.
    expect["after"] = "repair";
    SpoolStore s(b.c_str(), O_RDWR, 0);
    EXPECT_EQ(s.openReport(), nullptr) << reportText(s);
    EXPECT_EQ(contents(s), expect);
  }
}

// A change journaled after the last clean close (a process that reopened the store and was
// killed before it closed again, its P.pag write never made) is replayed: P.pag, which still
// matches the close summary, is not trusted over the journal.
TEST_F(SpoolStoreTest, JournalEntriesAfterTheLastCloseAreReplayed) {
  {
    SpoolStore s(base.c_str(), kFlags, 0660, noSync());
    ASSERT_EQ(s.store("v", 1, "old"), 0);
    ASSERT_EQ(s.store("w", 1, "gone"), 0);
  }
  // A replacement keeps the count of records the close summary holds.
  std::string later = store_format::entry(store_format::Op::Store, 1000, "rv",
                                          store_format::frame("rv", 1, 1000, "new"));
  // The bytes are appended directly, so P.pag and the close summary still agree with each other
  // and only the journal knows the new value.
  int fd = open((base + ".dir").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, later.data(), later.size()), ssize_t(later.size()));
  close(fd);
  // The data file is rebuilt at the open: no read finds it stale afterwards.
  auto* out = new CaptureObj;
  auto* printer = new Printer(out, D_ALWAYS);
  // The test's own reference keeps the printer, and with it the captured lines, until they have
  // been searched. It is dropped last, after the default printer has been reset.
  printer->get_ref();
  Printer::setDefPrinter(printer);
  {
    SpoolStore s(base.c_str(), O_RDWR, 0, noSync());
    EXPECT_EQ(contents(s), (std::map<std::string, std::string>{{"v", "new"}, {"w", "gone"}}));
  }
  Printer::setDefPrinter(nullptr);
  // This text would show that a read found P.pag out of date. Contents alone cannot prove the
  // rebuild, since a read that falls back on the journal gives the same values.
  EXPECT_FALSE(contains(out->lines, "reading it from the journal"));
  printer->rel_ref();
}

// With the sync option on, every change is synced before it is acknowledged; with it off,
// none is (a SIGKILL test cannot see the difference: the page cache survives a kill).
TEST_F(SpoolStoreTest, EveryAcknowledgedChangeIsSyncedOnlyWhenAsked) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync on" : "sync off");
    std::string b = dir + (sync ? "/on" : "/off");
    SpoolStore::Options o;
    o.sync = sync;
    SpoolStore s(b.c_str(), kFlags, 0660, o);
    int synced = 0;
    // The observer is set after the store was opened, so syncs made by the open are not counted.
    // Directory syncs are left out, as they do not show that the change itself reached the disk.
    durable::setObserver([&](durable::Kind k, int) { synced += k != durable::Kind::Directory; });
    const struct {
      const char* what;
      std::function<int()> change;
      int acknowledged;  // what the change answers when done
    } changes[] = {
        {"store", [&] { return s.store("a", 1, "one"); }, 0},
        {"replace", [&] { return s.store("a", 1, "two"); }, 0},
        {"store another", [&] { return s.store("b", 1, "x"); }, 0},
        {"remove", [&] { return s.remove("a"); }, 1},
    };
    for (const auto& c : changes) {
      // The count starts again for each change, so a sync made for one cannot pass for the next.
      synced = 0;
      ASSERT_EQ(c.change(), c.acknowledged) << c.what;
      // With sync on at least one sync must have happened by the time the change returns, and with
      // it off there must be none. The exact number is left open.
      EXPECT_EQ(synced > 0, sync) << c.what;
    }
    // The observer refers to synced, a local of this loop pass, so it must be removed before the
    // pass ends.
    durable::setObserver(nullptr);
  }
}
