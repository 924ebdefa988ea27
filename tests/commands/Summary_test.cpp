// zqsummary over a fixture history: its tables for each report and section word (the whole
// set against golden files), the filters and date ranges with their messages, the long
// listing, files read one after the other, and damaged records reported by file and offset
// and skipped. The date reading on its own, with its limits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/zqsummary/SummaryDates.h"
#include "lib/accounting/Summary.h"
#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/MachineUsage.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/store/History.h"
#include "zqapi/store/RecordBytes.h"

namespace {

using namespace zqtest;

struct StepSpec {
  const char* job;  // host.number
  int number;
  const char* owner;
  const char* group;
  const char* klass;
  const char* account;
  const char* jobName;
  int64_t queued, dispatched, completed;
  int64_t cpu, starterCpu;  // seconds
  std::vector<const char*> machines;
};

// Three jobs: ann's two-step build on m1 and m2, bob's simulation on m2 a day later, and ann's
// job that was removed before it ever ran, a further day on (all times UTC).
const std::vector<StepSpec> kSteps = {
    {"h1.1", 0, "ann", "staff", "batch", "acct1", "build", 1700000000, 1700000060, 1700000660, 120, 2, {"m1", "m2"}},
    {"h1.1", 1, "ann", "staff", "batch", "acct1", "build", 1700000000, 1700000700, 1700000760, 30, 1, {"m1"}},
    {"h2.7", 0, "bob", "dev", "long", "acct2", "sim", 1700090000, 1700090300, 1700093900, 3500, 10, {"m2"}},
    {"h1.2", 0, "ann", "staff", "long", "acct1", "idle", 1700200000, 0, 1700200030, 0, 0, {}},
};

Job* makeJob(const StepSpec& s) {
  Job* job = new Job;
  job->get_ref("test");
  job->name = s.job;
  job->submitHost = "h1";
  job->queueDate = s.queued;
  job->credential().userName = s.owner;
  job->credential().groupName = std::string(s.owner) == "bob" ? "users2" : "users";
  Step* step = new JobStep;
  step->stepId = string(s.job) + "." + string(s.number);
  step->number = s.number;
  step->owner = s.owner;
  step->state = s.dispatched ? Step::COMPLETED : Step::REMOVED;
  step->queueDate = s.queued;
  step->dispatchTime = s.dispatched;
  step->completionDate = s.completed;
  StepVars& v = step->stepVars();
  v.group = s.group;
  v.className = s.klass;
  v.account = s.account;
  v.jobName = s.jobName;
  for (size_t i = 0; i < s.machines.size(); ++i) {
    MachineUsage* m = step->machineUsage(s.machines[i]);
    auto* d = new DispatchUsage;
    // The first machine carries the step's usage.
    if (i == 0) {
      d->stepUserTime = s.cpu * 1000000 * 3 / 4;
      d->stepSystemTime = s.cpu * 1000000 / 4;
      d->starterUserTime = s.starterCpu * 1000000;
    }
    m->addDispatchUsage(d);
  }
  step->recalcUsageTotal();
  job->addStep(step);
  return job;
}

// The history file of the steps, in order; the offsets at which the records start.
std::vector<off_t> writeHistory(const std::string& path, const std::vector<StepSpec>& steps) {
  unlink(path.c_str());
  const int fd = history::open_file(path.c_str(), history::kDefaultMode);
  std::vector<off_t> at;
  for (const StepSpec& s : steps) {
    Job* j = makeJob(s);
    at.push_back(lseek(fd, 0, SEEK_END));
    EXPECT_EQ(history::append_job(fd, *j, *j->findStep((std::string(s.job) + "." + std::to_string(s.number)).c_str())), 0);
    j->rel_ref("test");
  }
  close(fd);
  return at;
}

class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
    // Days, weeks and months are local dates: the tools run in UTC here.
    setenv("TZ", "UTC", 1);
    tzset();
    file = cluster.dir() + "/history";
    writeHistory(file, kSteps);
    // The history fuzz target's seed is this fixture (made on purpose only).
    if (const char* seeds = getenv("ZQ_HISTORY_SEED_DIR")) std::ofstream(std::string(seeds) + "/fixture") << readFile(file);
    conf = cluster.writeConfig("HISTORY = " + file + "\n");
  }
  ToolRun zqsummary(std::vector<std::string> args) {
    return runWithConfig("commands/zqsummary", conf, std::move(args),
                         cluster.dir() + "/run" + std::to_string(++runs) + ".out", 60);
  }
  // The golden text of name; with ZQ_UPDATE_GOLDEN set, made from got (on purpose only).
  static std::string golden(const std::string& name, const std::string& got) {
    const std::string path = std::string(ZQ_GOLDEN_DIR) + "/" + name;
    if (getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(path) << got;
    return readFile(path);
  }

  TestCluster cluster;
  std::string file, conf;
  int runs = 0;
};

TEST_F(Summary, TheDefaultAndTheWholeSetMatchTheirGoldenTables) {
  ToolRun def = zqsummary({file});
  EXPECT_EQ(def.status, 0) << def.out;
  EXPECT_EQ(def.out, golden("zqsummary_default.out", def.out));
  ToolRun all = zqsummary({"-r", "all", "-d", "ALL", file});
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(all.out, golden("zqsummary_all.out", all.out));
  // No file named: the configured history.
  EXPECT_EQ(zqsummary({}).out, def.out);
}

// Each report and section word, alone: the tables it gives and no other.
TEST_F(Summary, EachWordGivesItsTables) {
  struct Word {
    const char* option;
    const char* word;
    std::vector<std::string> titles;
  };
  const std::vector<Word> words = {
      {"-r", "resource", {"Resource usage by User", "Resource usage by Group", "Resource usage by Class", "Resource usage by Account"}},
      {"-r", "avgthroughput", {"Average throughput by User", "Average throughput by Group", "Average throughput by Class", "Average throughput by Account"}},
      {"-r", "maxthroughput", {"Maximum throughput by User", "Maximum throughput by Group", "Maximum throughput by Class", "Maximum throughput by Account"}},
      {"-r", "minthroughput", {"Minimum throughput by User", "Minimum throughput by Group", "Minimum throughput by Class", "Minimum throughput by Account"}},
      {"-d", "user", {"Resource usage by User"}},
      {"-d", "group", {"Resource usage by Group"}},
      {"-d", "class", {"Resource usage by Class"}},
      {"-d", "account", {"Resource usage by Account"}},
      {"-d", "unixgroup", {"Resource usage by Unix Group"}},
      {"-d", "day", {"Resource usage by Day"}},
      {"-d", "week", {"Resource usage by Week"}},
      {"-d", "month", {"Resource usage by Month"}},
      {"-d", "jobid", {"Resource usage by JobID"}},
      {"-d", "jobname", {"Resource usage by JobName"}},
      {"-d", "allocated", {"Resource usage by Allocated"}},
  };
  for (const Word& w : words) {
    ToolRun r = zqsummary({w.option, w.word, file});
    EXPECT_EQ(r.status, 0) << w.word << r.out;
    std::vector<std::string> titles;
    for (size_t at = r.out.find("\n"); at != std::string::npos; at = r.out.find("\n", at + 1)) {
      const size_t end = r.out.find('\n', at + 1);
      const std::string line = r.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      if (line.find(" by ") != std::string::npos) titles.push_back(line);
    }
    EXPECT_EQ(titles, w.titles) << w.word << "\n" << r.out;
  }
  // throughput is the three throughput reports; numeric alone prints seconds in the resource
  // report's place only when resource is asked too.
  ToolRun t = zqsummary({"-r", "throughput", "-d", "user", file});
  EXPECT_NE(t.out.find("Average throughput by User"), std::string::npos);
  EXPECT_NE(t.out.find("Minimum throughput by User"), std::string::npos);
  EXPECT_EQ(t.out.find("Resource usage"), std::string::npos) << t.out;
  ToolRun n = zqsummary({"-r", "numeric", "-d", "user", file});
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(n.out, "") << "numeric alone chooses no table";
  ToolRun both = zqsummary({"-r", "numeric", "-r", "resource", "-d", "user", file});
  EXPECT_NE(both.out.find("bob                        1        1           3500             10      350.0\n"),
            std::string::npos)
      << both.out;
  // Two -d words report those two sections.
  ToolRun two = zqsummary({"-d", "user", "-d", "class", file});
  EXPECT_NE(two.out.find("Resource usage by User"), std::string::npos);
  EXPECT_NE(two.out.find("Resource usage by Class"), std::string::npos);
  EXPECT_EQ(two.out.find("Resource usage by Group"), std::string::npos);
}

TEST_F(Summary, FiltersAndDateRangesSelectTheSteps) {
  // Rows of the user table (the TOTAL line shows how many steps were counted).
  auto total = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", "user"});
    args.push_back(file);
    ToolRun r = zqsummary(args);
    const size_t at = r.out.find("\nTOTAL");
    return r.status == 0 && at != std::string::npos ? r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1)
                                                    : "status " + std::to_string(r.status) + ": " + r.out;
  };
  auto steps = [&](const std::string& line) { return line.empty() ? -1 : atoi(line.substr(29, 8).c_str()); };
  struct Case {
    std::vector<std::string> args;
    int steps;
  };
  const std::vector<Case> cases = {
      {{}, 4},
      {{"-u", "ann"}, 3},
      {{"-c", "long"}, 2},
      {{"-g", "dev"}, 1},
      {{"-G", "users"}, 3},
      {{"-a", "m2"}, 2},
      {{"-j", "h1.1"}, 2},
      {{"-u", "ann", "-c", "long"}, 1},
      // Queued on 11/14/2023 (UTC) and the days after.
      {{"-s", "11/14/2023"}, 4},
      {{"-s", "11/15/2023"}, 2},
      {{"-s", "11/14/2023", "to", "11/14/2023"}, 2},
      {{"-s", "11/14/23", "to", "11/15/23"}, 3},
      {{"-s", "all", "to", "all"}, 4},
      {{"-s", "1700090000"}, 2},
      {{"-e", "11/17/2023", "to", "all"}, 1},
      {{"-u", "nobody"}, 0},
  };
  for (const Case& c : cases) {
    const std::string line = total(c.args);
    EXPECT_EQ(steps(line), c.steps) << (c.args.empty() ? "" : c.args[0]) << " " << line;
  }
  const std::string usage =
      "zqsummary: Usage: zqsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
      "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] "
      "[-c <class>] [-u <user>] [<filelist>]\nDate can be specified as MM/DD/YYYY or as MM/DD/YY.\n";
  struct Bad {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Bad> bad = {
      {{"-s", "01/31/2009", "to", "01/01/2009"}, "zqsummary: 2512-313 The date range specified is not valid.\n" + usage},
      {{"-s", "01/01/2009", "to"}, "zqsummary: 2512-312 Missing date for -s or -e flag\n" + usage},
      {{"-e", "01/01/2009", "to", ""}, "zqsummary: 2512-312 Missing date for -s or -e flag\n" + usage},
      {{"-s", "02/30/2009"}, "zqsummary: 2512-125 Unable to convert \"date = 02/30/2009\" to a valid date/time format.\n" + usage},
      {{"-s", "yesterday"}, usage},
      {{"-r", "fast"}, "zqsummary: 2512-311 fast is not a valid option for the -r flag.\nValid options are: all, resource, "
                       "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
      {{"-d", "year"}, "zqsummary: 2512-318 year is not a valid option for the -d flag.\nValid options are: all, user, "
                       "group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
      {{"-q"}, usage},
  };
  for (const Bad& b : bad) {
    ToolRun r = zqsummary(b.args);
    EXPECT_EQ(r.status, 1) << b.args[0] << " " << b.args[1 % b.args.size()];
    EXPECT_EQ(r.out, b.out) << b.args[0] << " " << b.args[1 % b.args.size()];
  }
  EXPECT_EQ(zqsummary({"-?"}).status, 0);
}

TEST_F(Summary, TheLongListingPrintsEveryJobOfEachFileAndAMissingFileStopsTheRun) {
  const std::string second = cluster.dir() + "/second";
  writeHistory(second, {kSteps[2]});
  ToolRun l = zqsummary({"-l", "-u", "bob", file, second});
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_EQ(l.out.find("Resource usage"), std::string::npos) << "no tables with -l";
  size_t listings = 0;
  for (size_t at = l.out.find("Job Step Id: h2.7.0\n"); at != std::string::npos; at = l.out.find("Job Step Id: h2.7.0\n", at + 1))
    ++listings;
  EXPECT_EQ(listings, 2u) << l.out;
  EXPECT_NE(l.out.find("  Allocated Hosts: m2\n  Queued: 00:05:00\n  Run: 01:00:00\n  Job Cpu: 00:58:20\n  Starter Cpu: 00:00:10\n"),
            std::string::npos)
      << l.out;
  EXPECT_EQ(l.out.find("Step Usage"), std::string::npos);
  ToolRun x = zqsummary({"-l", "-x", "-j", "h2.7", file});
  EXPECT_NE(x.out.find("  Step Usage: user 2625.000000 s, system 875.000000 s, max rss 0\n"), std::string::npos) << x.out;
  // A file that is not there ends the run before the next one is read.
  ToolRun missing = zqsummary({"-l", cluster.dir() + "/missing", second});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "zqsummary: 2512-005 Open failed for file " + cluster.dir() + "/missing, errno = 2\n");
}

// A record torn by a crash and followed by later ones, a record whose body is no job, and a
// torn end: each is named by file and offset, and every whole record around them counts.
TEST_F(Summary, DamagedRecordsAreReportedByOffsetAndSkipped) {
  const std::vector<off_t> at = writeHistory(file, kSteps);
  std::string bytes = readFile(file);
  const std::string first(bytes.substr(0, at[1])), second(bytes.substr(at[1], at[2] - at[1])),
      rest(bytes.substr(at[2]));
  // The second record cut in half, then the rest; junk framed as a record; the first record
  // again, and the start of it once more.
  const char junk[] = {char(0x80), 0, 0, 4, 1, 2, 3, 4};
  const std::string damaged = first + second.substr(0, second.size() / 2) + rest + std::string(junk, 8) + first +
                              first.substr(0, 40);
  std::ofstream(file, std::ios::trunc) << damaged;
  ToolRun r = zqsummary({"-d", "jobid", file});
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t tornAt = at[1], junkAt = at[1] + second.size() / 2 + rest.size(), endAt = junkAt + 8 + first.size();
  // The torn record's length reaches into the records after it: none of them is lost.
  const std::string torn = "zqsummary: " + file + ": record at offset " + std::to_string(tornAt) + " ";
  const size_t line = r.out.find(torn);
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("; ", line), r.out.find('\n', line) - r.out.find("; ", line)),
            "; the reading goes on at offset " + std::to_string(tornAt + second.size() / 2))
      << r.out;
  EXPECT_NE(r.out.find("zqsummary: " + file + ": record at offset " + std::to_string(junkAt) +
                       " is skipped: record does not decode; the reading goes on at offset " +
                       std::to_string(junkAt + 8) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("zqsummary: " + file + ": record at offset " + std::to_string(endAt) +
                       " is truncated or damaged; no whole record follows it\n"),
            std::string::npos)
      << r.out;
  // Four steps of three jobs: the torn one is the only one lost.
  EXPECT_NE(r.out.find("\nTOTAL                      3        4 "), std::string::npos) << r.out;
}

// Records decoded ahead on worker threads give what one thread gives, damage included: a
// torn record across the end of a batch of decoded records and junk inside the next one.
TEST(SummaryReader, ThreadsReadWhatOneThreadReads) {
  register_shared_records();
  std::string bytes;
  std::vector<size_t> at;
  for (int k = 0; k < 2200; ++k) {
    StepSpec s = kSteps[k % kSteps.size()];
    const std::string id = "h" + std::to_string(k) + ".1";
    s.job = id.c_str();
    s.number = 0;
    Job* j = makeJob(s);
    at.push_back(bytes.size());
    bytes += record_bytes::encode(*j, Step::HISTORY_ROUTE);
    j->rel_ref("test");
  }
  // Record 2046 torn in half (its length reaches over the ones after it); junk in place of
  // the first bytes of record 2100.
  const size_t tornLength = at[2047] - at[2046];
  std::string damaged = bytes.substr(0, at[2046]) + bytes.substr(at[2046], tornLength / 2) + bytes.substr(at[2047]);
  const size_t junkAt = at[2100] - tornLength + tornLength / 2;
  for (size_t k = 0; k < 9; ++k) damaged[junkAt + 4 + k] = char(0xee);
  auto read = [&](int threads, std::string& report) {
    std::vector<std::string> names;
    const int n = history::scan_jobs(damaged, "f", [&](Job* j) {
      names.emplace_back(j->name.data());
      j->rel_ref("spool");
      return 0;
    }, &report, threads);
    EXPECT_EQ(n, static_cast<int>(names.size()));
    return names;
  };
  std::string one, four;
  const std::vector<std::string> alone = read(1, one), shared = read(4, four);
  EXPECT_EQ(alone.size(), 2198u) << one;
  EXPECT_TRUE(alone == shared) << alone.size() << " " << shared.size();
  EXPECT_EQ(one, four);
  EXPECT_NE(one.find("f: record at offset " + std::to_string(at[2046]) + " "), std::string::npos) << one;
  EXPECT_NE(one.find("f: record at offset " + std::to_string(junkAt) + " "), std::string::npos) << one;
}

TEST(SummaryDates, FormsLimitsAndBounds) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* text;
    bool end;
    int rc;
    int64_t t;
  };
  const std::vector<Case> cases = {
      {"01/01/1970", false, DATE_OK, 0},
      {"01/01/1970", true, DATE_OK, 86399},
      {"11/14/2023", false, DATE_OK, 1699920000},
      {"11/14/23", false, DATE_OK, 1699920000},
      {"01/01/70", false, DATE_OK, 0},
      {"12/31/69", false, DATE_OK, 3155673600},  // 2069: two digits below 70 are the 2000s
      {"02/29/2024", false, DATE_OK, 1709164800},
      {"02/29/2023", false, DATE_INVALID, 0},
      {"13/01/2023", false, DATE_INVALID, 0},
      {"00/10/2023", false, DATE_INVALID, 0},
      {"01/32/2023", false, DATE_INVALID, 0},
      {"12/31/1969", false, DATE_INVALID, 0},
      // Past 2038: times are 64-bit.
      {"01/01/2100", false, DATE_OK, 4102444800},
      {"1700000000", false, DATE_OK, 1700000000},
      {"999999999999999999", false, DATE_OK, 999999999999999999},
      {"9999999999999999999", false, DATE_INVALID, 0},
      {"1/2/2023", false, DATE_OK, 1672617600},
      {"01/02/203", false, DATE_SYNTAX, 0},
      {"01-02-2023", false, DATE_SYNTAX, 0},
      {"01/02/2023/", false, DATE_SYNTAX, 0},
      {"a1/02/2023", false, DATE_SYNTAX, 0},
      {"", false, DATE_SYNTAX, 0},
  };
  for (const Case& c : cases) {
    int64_t t = -7;
    EXPECT_EQ(parse_summary_date(c.text, c.end, &t), c.rc) << c.text;
    if (c.rc == DATE_OK) { EXPECT_EQ(t, c.t) << c.text; }
  }
}

}  // namespace
