// The command-utility module: collectors, id lists, columns and clamps, the central-manager
// file and the cluster list, and the default report columns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/DefaultColumns.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/ZqError.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/util/HostName.h"

namespace {

// argv-like vector of texts, null-terminated, that a collector can walk.
struct Args {
  // v points into the strings of text, so text must not change once v is filled. A copied Args
  // would still point into the strings of the one it was copied from.
  std::vector<std::string> text;
  std::vector<char*> v;
  explicit Args(std::vector<std::string> t) : text(std::move(t)) {
    for (auto& s : text) v.push_back(s.data());
    v.push_back(nullptr);
  }
  char** cursor() { return v.data(); }
  // Turns a cursor back into an index, so that a test can say on which argument a collector
  // stopped.
  int at(char** c) const { return static_cast<int>(c - v.data()); }
};

// A null list and an empty one both give an empty vector; tests that must tell them apart look at
// the pointer itself.
std::vector<std::string> texts(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.push_back(*p);
  return out;
}

void freeList(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

// Knows one name and answers in mixed case, so a result in small letters proves that the caller
// lowered it. For other names it returns 0 and leaves canonical untouched.
int resolve(const char* name, string& canonical) {
  if (strcmp(name, "node1") != 0) return 0;
  canonical = "Node1.Example.COM";
  return 1;
}

TEST(Collectors, HostsStopAtAnOptionAndCanonicaliseOnlyWhenAsked) {
  // The resolver is shared by the whole process, so it is taken out again at the end of the test.
  setHostResolver(resolve);
  Args a({"node1", "other", "-l", "x"});
  char** c = a.cursor();
  // Mode 2 keeps names as typed. "node1" stays although the resolver knows it.
  char** typed = GetHosts(&c, 2);
  EXPECT_EQ(texts(typed), (std::vector<std::string>{"node1", "other"}));
  EXPECT_EQ(a.at(c), 2) << "the cursor stays on -l";
  freeList(typed);

  c = a.cursor();
  // Starting from -1 shows that the count is really written.
  int n = -1;
  char** canon = GetHosts2(&c, &n);
  EXPECT_EQ(n, 2);
  ASSERT_NE(canon, nullptr);
  // The resolver said "Node1.Example.COM"; the collector returns it in small letters.
  EXPECT_STREQ(canon[0], "node1.example.com");
  freeList(canon);

  // On an option first: an allocated empty list; on the end: null.
  char** empty = GetHosts(&c, 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  EXPECT_EQ(a.at(c), 2);
  // The list has no entries, so the array alone is freed.
  free(empty);
  // Four texts put the closing null at index 4, so this cursor starts where there is nothing left
  // to take.
  char** end = a.cursor() + 4;
  EXPECT_EQ(GetStrings(&end), nullptr);
  setHostResolver(nullptr);
}

TEST(Collectors, ManyValuesKeepTheirOrderAndTheListStaysTerminated) {
  std::vector<std::string> names;
  // With 200 values the list has to keep order and terminator well beyond a handful of entries;
  // got[200] is the slot right behind the last one.
  for (int i = 0; i < 200; ++i) names.push_back("u" + std::to_string(i));
  Args a(names);
  char** c = a.cursor();
  int n = 0;
  char** got = GetStrings2(&c, &n);
  EXPECT_EQ(n, 200);
  EXPECT_EQ(texts(got), names);
  EXPECT_EQ(got[200], nullptr);
  freeList(got);
}

TEST(Collectors, AnOverlongValueIsRefused) {
  // One character over the limit refuses the whole call: the good value before it is not returned
  // either.
  Args a({"ok", std::string(ZQ_MAX_WORD + 1, 'h')});
  char** c = a.cursor();
  EXPECT_EQ(GetStrings(&c), nullptr);
}

TEST(Procs, IdFormsAndTheirLists) {
  // Two sources of host names are fixed here: the official name completes the bare "12", and the
  // resolver completes "node1".
  setOfficialHostname("local.example");
  setHostResolver(resolve);
  // A step of -1 stands for an id without a step part, so "node1.12" means the whole job 12.
  struct Case {
    const char* text;
    int job, step;
    const char* host;
  } cases[] = {
      {"node1.12.3", 12, 3, "node1.example.com"},
      {"node1.12", 12, -1, "node1.example.com"},
      {"12", 12, -1, "local.example"},
  };
  for (const Case& k : cases) {
    Args a({k.text});
    char** c = a.cursor();
    PROC_ID* ids = nullptr;
    int n = 0;
    ASSERT_EQ(GetProcs2(&c, &ids, &n), 1) << k.text;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ids[0].job_number, k.job) << k.text;
    EXPECT_EQ(ids[0].step_number, k.step) << k.text;
    EXPECT_STREQ(ids[0].host, k.host) << k.text;
    // The array is closed by an entry with job number 0, which lets callers walk it without the
    // count.
    EXPECT_EQ(ids[1].job_number, 0) << "ended";
    free(ids);
  }
  setHostResolver(nullptr);
}

TEST(Procs, GetProcsTakesOptionsAsIdsGetProcs2StopsThere) {
  Args a({"5", "-l"});
  char** c = a.cursor();
  // A pointer that is neither null nor valid shows that a failing GetProcs resets its output and
  // does not leave the old value behind.
  PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
  // "5" alone would be accepted; the call fails because GetProcs goes on to read "-l" as an id.
  EXPECT_EQ(GetProcs(&c, &ids), 0) << "-l is no id";
  EXPECT_EQ(ids, nullptr);
  // The first call may have moved the cursor, so the second starts again from the front.
  c = a.cursor();
  int n = 0;
  ASSERT_EQ(GetProcs2(&c, &ids, &n), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(a.at(c), 1);
  free(ids);
}

TEST(Procs, StepAndJobListsSkipWhatIsNoId) {
  // The two hosts lie on either side of the length limit: 255 characters are accepted, 256 are
  // dropped.
  std::string h255(255, 'h'), h256(256, 'h');
  char a[] = "hostA", b[] = "hostB";
  // Step -1 makes a job entry and step 0 or more a step entry. The others are skipped one by one:
  // step -2, the overlong host, a negative job number, and a null host. The last entry has job
  // number 0 and ends the array.
  PROC_ID ids[] = {{7, -1, a},         {7, 0, a},          {3, -2, b},
                   {4, 1, h255.data()}, {4, 1, h256.data()}, {-2, 0, a},
                   {9, 0, nullptr},     {0, 0, nullptr}};
  char **steps = nullptr, **jobs = nullptr;
  // The counts start at -1 so that the values 2 and 1 below can only come from the call.
  int ns = -1, nj = -1;
  ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
  EXPECT_EQ(texts(steps), (std::vector<std::string>{"hostA.7.0", h255 + ".4.1"}));
  EXPECT_EQ(texts(jobs), (std::vector<std::string>{"hostA.7"}));
  EXPECT_EQ(ns, 2);
  EXPECT_EQ(nj, 1);
  freeList(steps);
  freeList(jobs);

  PROC_ID none[] = {{0, 0, nullptr}};
  // steps and jobs still hold the addresses freed above, so finding null afterwards proves that
  // the call resets them even when it has nothing to list.
  EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, none), 0);
  EXPECT_EQ(steps, nullptr);
  EXPECT_EQ(jobs, nullptr);
}

TEST(Procs, ListsBeyondTheFirstRoomLoseNothing) {
  std::vector<PROC_ID> ids;
  char h[] = "h";
  // Odd numbers become jobs and even ones steps, which gives 150 of each; the last step is 300 and
  // the last job 299.
  for (int i = 1; i <= 300; ++i) ids.push_back({i, i % 2 ? -1 : 0, h});
  ids.push_back({0, 0, nullptr});
  char **steps = nullptr, **jobs = nullptr;
  int ns = 0, nj = 0;
  ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj), 1);
  ASSERT_EQ(ns, 150);
  ASSERT_EQ(nj, 150);
  EXPECT_EQ(steps[150], nullptr);
  EXPECT_EQ(jobs[150], nullptr);
  EXPECT_STREQ(steps[149], "h.300.0");
  EXPECT_STREQ(jobs[149], "h.299");
  freeList(steps);
  freeList(jobs);
}

TEST(SmallLists, UniqueEntriesExactlyCountPlusOneLong) {
  char a[] = "a", b[] = "b";
  EXPECT_EQ(create_new_list(nullptr), nullptr);
  char** list = create_new_list(a);
  // The list is passed by address because adding an entry may move the array.
  add_string_to_list(&list, b);
  // Remembering the address shows that a duplicate neither adds an entry nor replaces the array.
  char** before = list;
  add_string_to_list(&list, a);
  EXPECT_EQ(list, before) << "a text already present changes nothing";
  // The closing null is not counted: two texts give 2.
  EXPECT_EQ(size_of_list(reinterpret_cast<void**>(list)), 2);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(size_of_list(nullptr), 0);
  freeList(list);
}

TEST(CommandLine, NonAsciiAnywhereIsFound) {
  char p[] = "zqq", ok[] = "-l", bad[] = "caf\xc3\xa9";
  char* argv1[] = {p, ok, nullptr};
  EXPECT_EQ(NLS_CommandLineCheck(2, argv1, p), 0);
  // The text with the bad bytes stands at index 0, so a check that started at the first real
  // argument would miss it.
  char* argv2[] = {bad, nullptr};
  EXPECT_NE(NLS_CommandLineCheck(1, argv2, p), 0) << "the program name counts";
}

TEST(Columns, WidthModesFormatValues) {
  // The sign of the width chooses between cutting and growing: at 10 the 16 letters are cut to 10,
  // at -10 they all stay. Short values are padded to the absolute width either way, and a width of
  // 0 neither pads nor cuts.
  struct Case {
    int width, right;
    const char* value;
    const char* out;
  } cases[] = {
      {10, 0, "abcdefghijklmnop", "abcdefghij"},
      {-10, 0, "abcdefghijklmnop", "abcdefghijklmnop"},
      {10, 0, "ab", "ab        "},
      {5, 1, "ab", "   ab"},
      {-5, 1, "ab", "   ab"},
      {0, 0, "abc", "abc"},
  };
  for (const Case& k : cases) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 14, 1, k.width);
    // The old content must be gone afterwards, since print_with_width replaces its output and does
    // not append to it.
    string out("stale");
    print_with_width(out, &r, k.value, k.right);
    EXPECT_STREQ(out.data(), k.out) << k.width << " " << k.value;
  }
}

TEST(Columns, ResizeKeepsTheSignAndSeparatorsFillTheWidth) {
  // A width grows in size but does not shrink, and it keeps its sign. -11 with a text of 14
  // becomes -14, while 24 with a text of 6 stays 24. For numbers the sign of the request is
  // ignored: 5 asked for -30 becomes 30, and -5 asked for 3 stays -5.
  struct Case {
    int width;
    const char* text;
    int n;
    int want;
  } cases[] = {
      {-11, "fourteen chars", 0, -14}, {24, "Owner!", 0, 24}, {0, "Id", 0, 2},
      {5, nullptr, -30, 30},           {-5, nullptr, 3, -5},
  };
  for (const Case& k : cases) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 14, 1, k.width);
    // resize_disp_rec is overloaded: one form measures a text, the other takes the wanted width
    // directly.
    if (k.text)
      resize_disp_rec(&r, k.text);
    else
      resize_disp_rec(&r, k.n);
    EXPECT_EQ(r.width, k.want) << k.width;
  }
  DISPLAY_RECORD r;
  string out;
  // The sign plays no part in a separator: -6 gives six dashes, and a width of 0 still gives one
  // character.
  set_disp_rec(&r, "H", 14, 1, -6);
  print_separator(out, &r, "-");
  EXPECT_STREQ(out.data(), "------");
  set_disp_rec(&r, "H", 14, 1, 0);
  print_separator(out, &r, "=");
  EXPECT_STREQ(out.data(), "=");
}

TEST(Columns, TruncAndClamps) {
  char abc[] = "abc";
  // A text as long as the limit is already handed back in another buffer; the original pointer
  // comes back just when the text is shorter than the limit or the limit is negative.
  char* r3 = trunc_string(abc, 3);
  EXPECT_NE(r3, abc);
  EXPECT_STREQ(r3, "abc");
  EXPECT_EQ(trunc_string(abc, 4), abc);
  EXPECT_EQ(trunc_string(abc, -1), abc);
  EXPECT_STREQ(trunc_string(abc, 0), "");
  std::string big(5000, 'x');
  // The result is also bounded by the function's own limit: 4800 characters are asked for, the
  // text has 5000, and 4095 arrive.
  EXPECT_EQ(strlen(trunc_string(big.data(), 4800)), 4095u);
  // The two integer clamps differ at the bottom: z_imax turns a negative value into -1, p_imax
  // turns it into 0. Both stop at the given maximum.
  EXPECT_EQ(z_imax(-5, 999), -1);
  EXPECT_EQ(z_imax(12345, 9999), 9999);
  EXPECT_EQ(p_imax(-5, 10), 0);
  EXPECT_EQ(p_imax(7, 10), 7);
  EXPECT_EQ(p_dmax(-0.5, 1.0), 0.0);
  EXPECT_EQ(p_dmax(2.5, 1.0), 1.0);
  EXPECT_EQ(p_dmax(0.5, 1.0), 0.5);
}

TEST(ExitHelpers, FatalOnesEndWithStatusOne) {
  EXPECT_EQ(get_rc(), 0);
  set_rc(1);
  EXPECT_EQ(get_rc(), 1);
  // The recorded status belongs to the process, so it is put back to 0 for the tests that follow.
  set_rc(0);
  MyName = const_cast<char*>("zqtest");
  // EXPECT_EXIT runs the statement in a child process, so the helper's exit ends the child and not
  // this program.
  EXPECT_EXIT(InternalErrors(), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(OutOfMemory(), testing::ExitedWithCode(1), "");
}

class CmFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be an array that can be
    // changed.
    char tmpl[] = "/tmp/zq_cmfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The file goes first because rmdir removes only empty directories. In a test that wrote no
    // file the unlink simply fails.
    unlink((dir + "/Zorq_CM").c_str());
    rmdir(dir.c_str());
  }
  // Writes by size, so NUL bytes inside the text reach the file as well.
  void write(const std::string& bytes) {
    FILE* f = fopen((dir + "/Zorq_CM").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string dir;
};

TEST_F(CmFile, NameUpToNulOrTheFirst256Bytes) {
  // The first case is 300 bytes long, but the name ends at its NUL after 6. The rows from the
  // empty file on are refused; a trailing newline or a leading blank is not trimmed but makes the
  // name invalid.
  struct Case {
    std::string bytes;
    const char* want;  // null: refused
  } cases[] = {
      {std::string("cmhost\0", 7) + std::string(293, 'z'), "cmhost"},
      {"cmhost", "cmhost"},
      {std::string(400, 'a'), nullptr},  // checked below
      {"", nullptr},
      {"cmhost\n", nullptr},
      {" cmhost", nullptr},
  };
  for (Case& k : cases) {
    write(k.bytes);
    char* got = ReadCmRec(dir.c_str());
    // The 400-byte case is recognised by its size: with no NUL in it, the first 256 bytes are the
    // name.
    if (k.bytes.size() == 400) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), std::string(256, 'a'));
    } else if (k.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, k.want);
    } else {
      EXPECT_EQ(got, nullptr) << "refused: [" << k.bytes << "]";
    }
    // The returned name belongs to the caller; for refused cases this frees null, which does
    // nothing.
    free(got);
  }
  EXPECT_EQ(ReadCmRec(nullptr), nullptr);
  EXPECT_EQ(ReadCmRec((dir + "/missing").c_str()), nullptr);
  // A directory name of 5000 characters is answered with null and not cut to fit.
  EXPECT_EQ(OpenCmFile(std::string(5000, 'd').c_str(), "rb"), nullptr);
}

TEST_F(CmFile, OpenedUnderMask022AndTheMaskRestored) {
  // With a mask of 0 the new file would get mode 0666 unless OpenCmFile sets its own mask, which
  // makes the difference visible.
  const mode_t old = umask(0);
  FILE* f = OpenCmFile(dir.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // umask returns the mask it replaces, so this one call checks that 0 is in force again and
  // restores the mask the test started with.
  EXPECT_EQ(umask(old), 0u) << "the process's mask is back";
  struct stat st{};
  ASSERT_EQ(stat((dir + "/Zorq_CM").c_str(), &st), 0);
  // 0666 with the bits of 022 taken away leaves 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

class Clusters : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tc.ready()) << tc.error();
    // c1 is the local cluster, c2 has schedds both ways and c3 just inbound ones. "All" should
    // therefore give c1 and c2.
    std::string admin = tc.writeFile("Zorq_admin",
                                     "c1: type = cluster\n\tinbound_schedds = a\n"
                                     "\toutbound_schedds = a\n"
                                     "c2: type = cluster\n\tinbound_schedds = b\n"
                                     "\toutbound_schedds = b\n"
                                     "c3: type = cluster\n\tinbound_schedds = c\n");
    std::string conf = tc.writeConfig("ADMIN_FILE = " + admin + "\nCLUSTER_NAME = c1\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    // The order matters: loading the configuration sets this_cluster and names the administration
    // file, and the cluster table and the local cluster are built from these.
    ASSERT_EQ(ZqConfig::load("test_cmdutil", &src), 0);
    ZqMCluster::load();
    ASSERT_EQ(local.init(ZqConfig::this_cluster), 1);
  }
  // The known clusters are kept outside the fixture, so they are cleared before the next test
  // loads its own.
  void TearDown() override { ZqMCluster::clear_known(); }
  // Runs GetClusters over the given values and copies the names out. When left is given, it
  // receives the index on which the cursor stopped.
  std::vector<std::string> take(std::vector<std::string> values, int* left = nullptr) {
    Args a(values);
    char** c = a.cursor();
    SimpleVector<string> names(0, 5);
    GetClusters(&c, &local, names);
    if (left) *left = a.at(c);
    std::vector<std::string> out;
    for (int i = 0; i < names.size(); ++i) out.push_back(names[i].data());
    return out;
  }
  zqtest::TestCluster tc;
  ZqCluster local;
};

TEST_F(Clusters, AllStandsForTheLocalClusterAndThoseReachedBothWays) {
  EXPECT_EQ(take({"c1", "c1", "all"}), (std::vector<std::string>{"c1", "c2"}));
  // Blanks around a name are removed, but the reserved word is matched in small letters: " ANY "
  // is taken as a cluster called "ANY".
  EXPECT_EQ(take({" ANY ", "x"}), (std::vector<std::string>{"ANY", "x"}));
  int left = 0;
  EXPECT_EQ(take({"c1", "c2", "-l"}, &left), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(left, 2);
  // This cluster was not initialised, which is the state of a machine without a multicluster.
  ZqCluster alone;
  Args a({"all"});
  char** c = a.cursor();
  SimpleVector<string> names(0, 5);
  GetClusters(&c, &alone, names);
  EXPECT_EQ(names.size(), 0) << "outside a multicluster all adds nothing";
}

TEST_F(Clusters, AnyEndsTheTool) {
  // The leading blank is trimmed before the comparison, so " any" is the reserved word and ends
  // the process; hence the child process.
  EXPECT_EXIT(take({"c1", " any"}), testing::ExitedWithCode(1), "");
}

TEST(DefaultColumns, EveryCycleStartsFromTheDefaults) {
  init_default_disp_recs();
  EXPECT_STREQ(dispRecs[1].heading, "Owner");
  // Widens Owner from 10 to 14, so the second call of init_default_disp_recs has something to
  // undo.
  resize_disp_rec(&dispRecs[1], 14);
  EXPECT_EQ(dispRecs[1].width, 14);
  init_default_disp_recs();
  EXPECT_EQ(dispRecs[1].width, 10);
  const DISPLAY_RECORD& r35 = dispRecs[35];
  EXPECT_EQ(r35.heading, nullptr);
  // The sum is a short way to see that set, number and width are all zero in this row without a
  // heading.
  EXPECT_EQ(r35.msg_set + r35.msg_number + r35.width, 0);
  // A few rows spread over the table are compared. A negative width, such as -11 for "Running On",
  // marks a column that does not cut long values.
  struct Row {
    int row;
    const char* heading;
    int number, width;
  } rows[] = {{0, "Id", 757, 24},         {6, "Running On", 763, -11}, {28, "Job Name", 147, 20},
              {36, "Comp. Date", 154, 11}, {59, "Size", 769, -6}};
  for (const Row& r : rows) {
    EXPECT_STREQ(dispRecs[r.row].heading, r.heading);
    EXPECT_EQ(dispRecs[r.row].msg_set, 14);
    EXPECT_EQ(dispRecs[r.row].msg_number, r.number);
    EXPECT_EQ(dispRecs[r.row].width, r.width);
  }
}

// The process's one frame is made once: run in a process of its own, so that a frame another
// test of this program made first cannot stand in for it.
TEST(Frame, ACommandProcessWithoutConfigurationCannotQuery) {
  // In this style gtest starts the program again for the child and does not just fork it, so the
  // child does not inherit a frame that already exists here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed gtest assertion inside the child would not reach the parent. The checks therefore
  // collect their complaints in a text, and the child reports through its exit status and the line
  // on stderr, both of which are matched at the end.
  EXPECT_EXIT(
      {
        setenv("ZORQ_CONFIG", "/nonexistent/Zorq_config", 1);
        std::string wrong;
        auto check = [&](bool held, const char* what) {
          if (!held) wrong += std::string(what) + "; ";
        };
        ApiProcess* p = ApiProcess::create(0);
        check(p != nullptr, "no frame");
        if (p) {
          // A second create must return the same object and not replace it.
          check(ApiProcess::create(0) == p, "one frame per process");
          // The frame is made even though the configuration is missing; it answers 0 here, and the
          // refusal follows when a query is built on it.
          check(p->configured() == 0, "configured");
          check(p->get_max_log_size() == 65536, "log size");
          check(p->statusUpdateAck(5, nullptr) == 5, "status update answer");
          check(std::string(p->myDebugName()) == "zqnetprocess_debug", "debug name");
          check(p->netprocessStreamPort() == 0, "stream port");
        }
        ZqError* err = nullptr;
        try {
          // The constructor itself refuses, so no request is ever set up; the thrown pointer is
          // kept in err, checked for its message number and then deleted.
          ZqQueryJobs q;
        } catch (ZqError* e) {
          err = e;
        }
        check(err != nullptr && std::string(err->text().data()).find("2512-023") != std::string::npos,
              "a query without configuration is refused with 2512-023");
        delete err;
        fprintf(stderr, "%s\n", wrong.empty() ? "frame as expected" : wrong.c_str());
        exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "frame as expected");
}

}  // namespace
