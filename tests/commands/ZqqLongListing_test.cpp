// zqq's long listing and its value texts: the adapter, task-instance and requirement texts at
// their length limits, the usage lines with the carry of the total time, the central
// manager's reason for each state and flag, the tree of allocated hosts in fan-out order
// (fan-outs that would exhaust the stack or spin included), the job command files, and lines
// of the long listing and its node section whose values depend on the step.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/LongListing.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "commands/zqq/ValueFormatters.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "tests/commands/Capture.h"
#include "zqapi/util/Format.h"

namespace {

using zqtest::Capture;

// One adapter text to format: the adapter class, the fields of its usage record and the exact text
// they must give.
struct AdapterCase {
  const char* what;
  // 67 is used as well, for ZqSwitchAdapter; adapterOf has no entry for 209, which takes its
  // fall-through to the plain ZqAdapter.
  int kind;  // 209 plain, 94 rCxt, 145 InfiniBand with a usage count
  std::string device;
  // Mode 0 is printed as US and 1 as IP; exclusive 1 is printed as "Not Shared".
  int mode, window, exclusive;
  int64_t memory;
  int blocks, further;
  const char* vip;
  std::string expected;
};

// The caller owns the adapter returned and must delete it.
ZqAdapter* adapterOf(int kind) {
  if (kind == 94) return new ZqRCxtSwitchAdapter;
  if (kind == 145) return new ZqIbUsageSwitchAdapter;
  if (kind == 67) return new ZqSwitchAdapter;
  return new ZqAdapter;
}

TEST(ZqqValueTexts, AdapterRecordsByModeKindAndLength) {
  // The text after the device, "(MPI,US,12,Shared,64M)", has 22 characters, so 106 characters of
  // device give exactly 128, the longest text kept whole, and 107 give 129, the shortest one that
  // is cut. A cut text is 123 + 4 = 127 characters long.
  const std::string dev106(106, 'd'), dev107(107, 'd');
  const int64_t mb64 = int64_t(64) << 20;
  const std::vector<AdapterCase> cases = {
      {"user space", 209, "sn0", 0, 12, 0, mb64, 0, 0, "", "sn0(MPI,US,12,Shared,64M)"},
      {"IP shows no window", 209, "sn0", 1, 12, 0, mb64, 0, 0, "", "sn0(MPI,IP,-1,Shared,64M)"},
      {"not shared", 209, "sn0", 0, 0, 1, mb64, 0, 0, "", "sn0(MPI,US,0,Not Shared,64M)"},
      {"memory rounds down", 209, "sn0", 0, 1, 0, 1048575, 0, 0, "", "sn0(MPI,US,1,Shared,0M)"},
      {"rCxt blocks, no memory", 94, "sn0", 0, 1, 0, mb64, 5, 9, "",
       "sn0(MPI,US,1,Shared,5 rCxt Blks)"},
      {"blocks and the further count", 145, "ib0", 0, 1, 0, mb64, 5, 7, "",
       "ib0(MPI,US,1,Shared,5 rCxt Blks,7)"},
      {"a plain switch adapter shows memory", 67, "sn0", 0, 1, 0, mb64, 5, 7, "",
       "sn0(MPI,US,1,Shared,64M)"},
      {"virtual address", 209, "sn0", 0, 2, 0, mb64, 0, 0, "10.0.0.1",
       "sn0(MPI,US,2,Shared,64M,VIP=10.0.0.1)"},
      {"128 characters stay whole", 209, dev106, 0, 12, 0, mb64, 0, 0, "",
       dev106 + "(MPI,US,12,Shared,64M)"},
      {"129 are cut to 123 and ...)", 209, dev107, 0, 12, 0, mb64, 0, 0, "",
       (dev107 + "(MPI,US,12,Shared,64M)").substr(0, 123) + "...)"},
  };
  for (const AdapterCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZqAdapter* a = adapterOf(c.kind);
    ZqAdapterUsage u;
    u.device = c.device.c_str();
    u.protocol = "MPI";
    u.mode = c.mode;
    u.window = c.window;
    u.exclusive = c.exclusive;
    u.memory = c.memory;
    u.rcxtBlocks = c.blocks;
    u.further = c.further;
    u.virtualAddress = c.vip;
    // The window is given twice, in the usage and in the record. The IP case passes 12 in both and
    // still expects -1, so the formatter itself has to put -1 there.
    ZQQ_ADAPTER r{a, &u, c.window};
    // Copied into a string at once, so the checks do not depend on how long the formatter keeps
    // its text.
    const std::string got = FormatAdapterRecord(&r);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), 128u);
    delete a;
  }
  // A record without adapter and usage gives the same empty text as no record at all.
  ZQQ_ADAPTER none{nullptr, nullptr, -1};
  EXPECT_STREQ(FormatAdapterRecord(&none), "");
  EXPECT_STREQ(FormatAdapterRecord(nullptr), "");
}

TEST(ZqqValueTexts, TaskInstancesAdapterListsAndRequirementLists) {
  ZqAdapter plain;
  ZqAdapterUsage u;
  u.device = "sn0";
  u.protocol = "MPI";
  u.mode = ZqAdapterUsage::MODE_US;
  u.window = 12;
  u.memory = int64_t(64) << 20;
  ZQQ_ADAPTER adapter{&plain, &u, 12};
  // The same adapter is listed twice, but the task instance below counts only one. Its text must
  // show one, so the count ends the list and not the closing nullptr.
  ZQQ_ADAPTER* adapters[] = {&adapter, &adapter, nullptr};
  ZQQ_TASK_CPU cpu{const_cast<char*>("4")};
  ZQQ_TASK_CPU* cpus[] = {&cpu, nullptr};
  ZQQ_MACH node7{};
  node7.name = const_cast<char*>("node7.cluster");
  ZQQ_TASK_INST inst{3, &node7, 1, 1, adapters, cpus};
  // The host is cut at its first dot, so "node7.cluster" becomes "node7"; the task id, the
  // adapters and the cpus follow it.
  EXPECT_STREQ(FormatTaskInstance(&inst), "node7:3:sn0(MPI,US,12,Shared,64M),4");
  // Without a machine the host is "null"; a host of 60 characters without dots keeps 47 and
  // ends in "-".
  ZQQ_TASK_INST alone{3, nullptr, 0, 0, nullptr, nullptr};
  EXPECT_STREQ(FormatTaskInstance(&alone), "null:3");
  const std::string sixty(60, 'h');
  ZQQ_MACH longHost{};
  longHost.name = const_cast<char*>(sixty.c_str());
  // Sixty characters become 47 and the "-", 48 in all, before the colon and the task id.
  ZQQ_TASK_INST far{0, &longHost, 0, 0, nullptr, nullptr};
  EXPECT_EQ(std::string(FormatTaskInstance(&far)), sixty.substr(0, 47) + "-:0");
  EXPECT_STREQ(FormatTaskInstance(nullptr), "");

  // A machine's column: the adapters joined, then each cpu text after a comma.
  string column("old");
  // The two calls treat column differently: FormatAdapterList replaces what it holds, so "old"
  // must be gone, while FormatCpuList appends. In the other order the cpus would be lost.
  FormatAdapterList(adapters, 2, column);
  FormatCpuList(cpus, 1, column);
  EXPECT_STREQ(column.data(), "sn0(MPI,US,12,Shared,64M),sn0(MPI,US,12,Shared,64M),4");

  // Requirements: joined with ","; past 1019 characters cut and ended with "...)".
  AdapterReq a("sn_single", "MPI", AdapterReq::SUBSYSTEM_US, AdapterReq::SHARED, 1, 0);
  // This requirement has 4 rCxt blocks and shows "rcxtblocks=4"; the one before it has 0 and its
  // text leaves the item out.
  AdapterReq b("ethernet", "IP", AdapterReq::SUBSYSTEM_IP, AdapterReq::NOT_SHARED, 2, 4);
  ZQQ_ADAPTER_REQ ra{&a}, rb{&b};
  ZQQ_ADAPTER_REQ* two[] = {&ra, &rb, nullptr};
  EXPECT_STREQ(FormatAdapterReqList(two, 2),
               "(sn_single,MPI,shared,US,instances=1),(ethernet,IP,not_shared,IP,instances=2,"
               "rcxtblocks=4)");
  // One requirement takes 37 characters, so forty of them with 39 commas would need 1519. The
  // result keeps 1019 and adds the four of "...)", which makes 1023. This array has no closing
  // nullptr, so only the count may end the walk.
  std::vector<ZQQ_ADAPTER_REQ*> many(40, &ra);
  const std::string cut = FormatAdapterReqList(many.data(), 40);
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut.substr(1019), "...)");
  // A null list gives an empty text even when the count says 3, and a count of 0 does so even when
  // the list has entries.
  EXPECT_STREQ(FormatAdapterReqList(nullptr, 3), "");
  EXPECT_STREQ(FormatAdapterReqList(two, 0), "");
}

TEST(ZqqValueTexts, TheTotalTimeCarriesItsMicrosecondsAndNeverWraps) {
  // Takes user seconds and microseconds, then system seconds and microseconds, prints the whole
  // usage block and returns its total line alone.
  auto total = [](int64_t us, int64_t uu, int64_t ss, int64_t su) {
    rusage64 r{};
    r.ru_utime_sec = us;
    r.ru_utime_usec = uu;
    r.ru_stime_sec = ss;
    r.ru_stime_usec = su;
    Capture cap;
    display_rusage_step(r);
    std::istringstream in(cap.text());
    std::string line;
    while (std::getline(in, line))
      if (line.find("Total Time") != std::string::npos) return line;
    // With no total line the result is empty, which fails the comparison instead of passing
    // unnoticed.
    return std::string();
  };
  // 600000 + 500000 microseconds make 1100000: one second is carried, 1 + 2 + 1 = 4, and 100000
  // microseconds stay.
  EXPECT_EQ(total(1, 600000, 2, 500000), "    Step Total Time: 00:00:04.100000");
  // The smallest sum that carries: 999999 + 1 is exactly one second, so the microseconds must
  // return to zero and not print as 1000000.
  EXPECT_EQ(total(0, 999999, 0, 1), "    Step Total Time: 00:00:01.000000");
  // Past 32 bits of seconds the sum stays exact.
  EXPECT_EQ(total(2147483647, 0, 1, 0),
            std::string("    Step Total Time: ") + format_time(2147483648.0) + ".000000");
  // The seventeen lines, the counters in 64 bits.
  rusage64 r{};
  // 2 to the power of 40 does not fit in 32 bits, so a counter narrowed on its way to the output
  // would not print as 1099511627776.
  r.ru_maxrss = int64_t(1) << 40;
  Capture cap;
  display_rusage_starter(r);
  const std::string out = cap.text();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 17);
  EXPECT_NE(out.find("     Starter maxrss: 1099511627776\n"), std::string::npos) << out;
}

// A step of a job of owner ann, class c1 and group g1, in state with flags.
struct ReasonStep {
  Job* job;
  Step* step;
  // The job holds the step once addStep has run, so the destructor lets go of the job's reference
  // only. Flags come in unsigned because values such as 0x80000000 do not fit in a positive int.
  ReasonStep(int state, unsigned flags) : job(new Job), step(new Step) {
    job->get_ref("test");
    job->credential().userName = "ann";
    step->state = state;
    step->flags = static_cast<int>(flags);
    step->stepVars().className = "c1";
    step->stepVars().group = "g1";
    job->addStep(step);
  }
  ~ReasonStep() { job->rel_ref("test"); }
  std::string reason() {
    // The message is allocated for the caller, so it is copied into a string and then freed with
    // free, not delete.
    char* r = GetNegotiatorMessage(step);
    std::string text = r;
    free(r);
    return text;
  }
};

// Where a case sets two reason flags, the text expected shows which one wins. With 0x20 and 0x40,
// for example, the user's limit is reported and the group's is not. A new reason needs a case
// together with its neighbour in the order, or its place in the order stays unchecked.
TEST(ZqqValueTexts, TheCentralManagersReasonFollowsItsPrecedence) {
  struct Case {
    int state;
    unsigned flags;
    bool staging;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {19, 0x2000000u | 0x40000000u,  false,
       "The Zorq_schedd daemon of the machine that schedules this job step is down.\n"},
      {19, 0x40000000u | 0x20u, true, "This job step has a dependency which is not yet resolved.\n"},
      {19, 0x20u, true, "This job step has a data staging dependency which is not yet resolved.\n"},
      {19, 0x20u | 0x40u, false,
       "User = ann has reached the maximum number of job steps allowed in the queue.\n"},
      {19, 0x40u, false,
       "Group = g1 has reached the maximum number of job steps allowed in the queue.\n"},
      {19, 0x80u, false,
       "User = ann has reached the maximum number of job steps allowed in the queue for class "
       "c1.\n"},
      {19, 0x20000000u, false,
       "User = ann or Group = g1 has reached the maximum number jobs allowed in the queue.\n"},
      {0, 0x80000000u | 0x4000000u, false,
       "The scheduling machine associated with this job step is at the max_jobs_scheduled "
       "limit.\n"},
      {0, 0x4000000u | 0x8000000u, false,
       "Class = c1 has reached the maximum number jobs allowed running.\n"},
      {0, 0x8000000u, false, "User = ann has reached the maximum number jobs allowed running.\n"},
      {0, 0x10000000u, false, "Group = g1 has reached the maximum number jobs allowed running.\n"},
      {0, 0x2000u | 0x400u, false,
       "User = ann has reached the maximum number of job steps allowed running in class c1.\n"},
      {0, 0x400u, false, "Class = c1 has reached the maximum number of total tasks allowed running.\n"},
      {0, 0x100u, false, "User = ann has reached the maximum number of total tasks allowed running.\n"},
      {0, 0x200u, false, "Group = g1 has reached the maximum number of total tasks allowed running.\n"},
      {0, 0x800u, false,
       "User = ann has reached the maximum number of total tasks allowed running in class c1.\n"},
      // The queue reasons belong to Not Queued, the running limits to Idle.
      {0, 0x20u, false, "\n"},
      {19, 0x8000000u, false, "\n"},
      {3, 0x4000000u, false, "\n"},
      {0, 0, false, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.flags));
    ReasonStep s(c.state, c.flags);
    // Bit 0x20 has two readings. With the staging flag and a staging dependency on the step it is
    // reported as an unresolved staging dependency; without them it is the user's limit of queued
    // steps.
    if (c.staging) {
      s.step->stepVars().flags |= StepVars::DSTG_IN;
      s.step->stepVars().rare.make().dstgDependency = "(s0 == 0)";
    }
    EXPECT_EQ(s.reason(), c.expected);
  }
  // Names are arguments of the message, never its format.
  ReasonStep odd(0, 0x8000000u);
  // Read as a format, this name would ask for arguments that were never passed, and its %n would
  // write through one. It must come out letter for letter.
  odd.job->credential().userName = "%s%n%d";
  EXPECT_EQ(odd.reason(), "User = %s%n%d has reached the maximum number jobs allowed running.\n");
  // Even the answer for no step is allocated and has to be freed.
  char* none = GetNegotiatorMessage(nullptr);
  EXPECT_STREQ(none, "\n");
  free(none);
}

// The host lines the tree of n machines prints with fan-out f.
std::vector<std::string> tree(int n, int f) {
  // Sized once and never grown, because step_all_machines keeps pointers to the elements.
  std::vector<ZQQ_MACH> machines(static_cast<size_t>(n));
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  // All names are in place before the next loop takes pointers to their characters; a vector that
  // grew afterwards could move short strings and leave those pointers stale.
  for (int i = 0; i < n; ++i) names.push_back(std::to_string(i));
  // The walk reads its machines and its fan-out from globals, so whatever an earlier caller left
  // must go first. The order of insertion gives each machine its index in the tree.
  step_all_machines.clear();
  for (int i = 0; i < n; ++i) {
    machines[static_cast<size_t>(i)] = ZQQ_MACH{};
    machines[static_cast<size_t>(i)].name = const_cast<char*>(names[static_cast<size_t>(i)].c_str());
    step_all_machines.insert(&machines[static_cast<size_t>(i)]);
  }
  hic_fan_out = f;
  Capture cap;
  DisplayStepHTreePreorder(0, 0, 1, nullptr);
  // The records die with this function, so the global list must not keep pointers to them.
  step_all_machines.clear();
  std::vector<std::string> lines;
  std::istringstream in(cap.text());
  std::string line;
  // A host line is four blanks, the name and a colon, as these machines have no status. Taking
  // size - 5 characters from position 4 drops both ends: "    12:" has 7 characters and gives
  // "12". The title lines do not begin with four blanks and are passed over.
  while (std::getline(in, line))
    if (line.rfind("    ", 0) == 0) lines.push_back(line.substr(4, line.size() - 5));
  return lines;
}

std::vector<std::string> sequence(std::initializer_list<int> order) {
  std::vector<std::string> out;
  for (int i : order) out.push_back(std::to_string(i));
  return out;
}

TEST(ZqqValueTexts, TheHostTreeIsWalkedInFanOutPreorder) {
  // A machine's children lie k times the width of its level further on, for k from 1 to the
  // fan-out, and the width grows by the fan-out at each level. With 2, machine 0 has 1 and 2; 1
  // has 3 and 5; 2 has 4 and 6; 3, 4 and 5 have 7, 8 and 9. Going down before going sideways gives
  // 0, 1, 3, 7, 5, 9, 2, 4, 8, 6.
  EXPECT_EQ(tree(10, 2), sequence({0, 1, 3, 7, 5, 9, 2, 4, 8, 6}));
  // With 3 the second level is three wide: 1 has 4 and 7, 2 has 5 and 8, 3 has 6 and 9. The next
  // candidate, 1 + 9 = 10, is past the last machine and is left out.
  EXPECT_EQ(tree(10, 3), sequence({0, 1, 4, 7, 2, 5, 8, 3, 6, 9}));
  // With a fan-out of 0 the first machine is still printed but has no children; without machines
  // nothing is printed.
  EXPECT_EQ(tree(10, 0), sequence({0}));
  EXPECT_TRUE(tree(0, 2).empty());
  // A fan-out far above the machine count takes every machine once, at once.
  EXPECT_EQ(tree(10, 2147483647), sequence({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A fan-out of 1 is a chain as long as the machines are many: the walk must not take stack
  // per machine. On a thread with a small stack, a recursion through 5000 machines would not fit.
  std::vector<std::string> chain;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB shared by 5000 nested calls would leave about 52 bytes for each.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t walker;
  // The thread's function captures nothing, as pthread_create takes a plain function pointer; the
  // result goes back through the argument.
  ASSERT_EQ(pthread_create(
                &walker, &attr,
                [](void* out) -> void* {
                  *static_cast<std::vector<std::string>*>(out) = tree(5000, 1);
                  return nullptr;
                },
                &chain),
            0);
  // The walker fills chain and uses the global list and fan-out, so it must have ended before this
  // thread touches any of them.
  pthread_join(walker, nullptr);
  pthread_attr_destroy(&attr);
  // Stops the test here when the walk fell short, because back() on an empty vector is undefined.
  ASSERT_EQ(chain.size(), 5000u);
  EXPECT_EQ(chain.back(), "4999");

  // The title: with the first machine only, with a cluster's name in place of the dashes.
  ZQQ_MACH m{};
  m.name = const_cast<char*>("exec1");
  // This status is printed as "RUNNING", without its first part.
  m.status = const_cast<char*>("SOME_RUNNING");
  step_all_machines.insert(&m);
  hic_fan_out = 2;
  {
    Capture cap;
    DisplayStepHTreePreorder(0, 0, 1, nullptr);
    EXPECT_EQ(cap.text(),
              "Job Step Status on Allocated Hosts \n----------------------------------\n\n"
              "    exec1:RUNNING\n");
  }
  {
    Capture cap;
    // A cluster's title starts with an empty line and has neither the row of dashes nor the empty
    // line before the hosts.
    DisplayStepHTreePreorder(0, 0, 1, "c2");
    EXPECT_EQ(cap.text(), "\nJob Step Status on Allocated Hosts, from cluster c2\n    exec1:RUNNING\n");
  }
  // m lives on this function's stack, so the list must forget it before the test returns.
  step_all_machines.clear();
}

TEST(ZqqValueTexts, JobCommandFilesAreShownWithTheirControlCharactersEscaped) {
  // The name that starts the "no job status" message; it is a global that the test has to set
  // itself.
  MyName = const_cast<char*>("zqq");
  Job j;
  j.name = "h.7";
  // Each call replaces the text of the one job j and returns only what that display printed.
  auto shown = [&](const char* text) {
    j.jcfText = text;
    Capture cap;
    DisplayUsersJCF(&j);
    return cap.text();
  };
  EXPECT_EQ(shown("# @ queue\n"), "================== Job h.7 ==================\n# @ queue\n");
  // An empty command file prints no heading either, just the message that a missing job gets.
  EXPECT_EQ(shown(""), "zqq: There is currently no job status to report.\n");
  // Tabs and line ends stay; what could drive the terminal is written out.
  EXPECT_EQ(shown("# @ comment = a\tb\x1b]0;x\x07\r\x7f\n"),
            "================== Job h.7 ==================\n"
            "# @ comment = a\tb\\x1B]0;x\\x07\\x0D\\x7F\n");
  Capture cap;
  DisplayUsersJCF(nullptr);
  EXPECT_EQ(cap.text(), "zqq: There is currently no job status to report.\n");
}

// A job with one step, in plain records, listed long; the lines that begin with a label.
class LongLines {
 public:
  // The step belongs to the job after addStep, so the destructor releases the job alone. The
  // references that step() and job() hand out are valid as long as this object.
  LongLines() : job_(new Job) {
    job_->get_ref("test");
    job_->name = "h.42";
    job_->number = 42;
    // Shown with -x only, filled up to six digits: 42 becomes 000042. Without -x the line is there
    // with an empty value.
    job_->jobQueueKey = 42;
    job_->credential().userName = "ann";
    step_ = new Step;
    step_->stepId = "h.42.0";
    job_->addStep(step_);
  }
  ~LongLines() { job_->rel_ref("test"); }
  Step& step() { return *step_; }
  Job& job() { return *job_; }
  // The listing with the -x values (query_options 2) or without.
  std::string list(int query_options) {
    // The -x mode is told to the listing in two ways, by this global and by the query_options
    // argument, and both must agree. It is set back to 0 below so that later tests start without
    // it.
    schedd_query = query_options == 2;
    ZQQ_JOB* r = Create_ZQQ_JOB(job_);
    Capture cap;
    DisplayStepLong(4, r->steps[0], query_options, job_);
    // Free_ZQQ_JOB releases what the record holds and free the record itself. Both come after the
    // display, which still reads the step record.
    Free_ZQQ_JOB(r);
    free(r);
    schedd_query = 0;
    return cap.text();
  }
  // Labels stand right-aligned in 19 columns, so the blanks in front are compared too: "q_sysprio"
  // needs ten of them and does not match the line of "Previous q_sysprio", which has one. A label
  // may have at most 19 characters, since 19 - size is unsigned and would wrap.
  static std::string line(const std::string& out, const std::string& label) {
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
      if (l.size() >= 20 && l.compare(0, 19, std::string(19 - label.size(), ' ') + label) == 0)
        return l.substr(19);
    // Tells a line that is missing from a line whose value is empty; the cases below rely on the
    // difference.
    return "(none)";
  }

 private:
  Job* job_;
  Step* step_;
};

TEST(ZqqLongListing, LinesThatDependOnTheStep) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture and change the step
    // only through their argument.
    void (*setup)(LongLines&);
    int query_options;
    std::vector<std::pair<std::string, std::string>> lines;  // label, text after it
  };
  const std::vector<Case> cases = {
      {"a serial step without node or task",
       [](LongLines&) {}, 1,
       {{"Cmd", ": "}, {"Args", ": "}, {"Requirements", ": "}, {"Preferences", ": "},
        {"Min Processors", ": "}, {"Allocated Host", ": "}, {"Reservation ID", ":  "},
        {"Job Queue Key", ": "}, {"Env", ": "}, {"System Priority", ": 0"}}},
      {"with -x", [](LongLines& l) { l.step().stepVars().environment = "A=1"; }, 2,
       {{"System Priority", ":"}, {"q_sysprio", ": "}, {"Previous q_sysprio", ": "},
        {"Job Queue Key", ": 000042"}, {"Env", ": A=1"}}},
      {"a soft reservation",
       [](LongLines& l) {
         l.step().reservationId = "h.3.r";
         // The binding is shown in parentheses after the reservation's id, while the requested
         // reservation stays empty.
         l.step().reservationBinding = Step::BIND_SOFT;
       },
       1, {{"Reservation ID", ": h.3.r (soft)"}, {"Requested Res. ID", ":  "}}},
      {"values outside the tables",
       [](LongLines& l) {
         // Each number has its own fallback: notification 5 gives an empty text, large page 0
         // gives N and smt 2 gives as_is. Job type 3 has no name, so only "(Interactive)" remains,
         // and the Cmd and Min Processors lines are left out altogether.
         l.step().stepVars().notification = 5;
         l.step().stepVars().largePage = 0;
         l.step().stepVars().smt = 2;
         l.step().jobType = 3;
         l.job().interactive = 1;
       },
       1, {{"Notifications", ": "}, {"Large Page", ": N"}, {"SMT required", ": as_is"},
           {"Step Type", ":  (Interactive)"}, {"Cmd", "(none)"}, {"Min Processors", "(none)"}}},
      {"a checkpoint file below its directory",
       [](LongLines& l) {
         // Directory and file are joined with one slash: "/ckpt" and "f" give "/ckpt/f".
         l.step().stepVars().ckptDir = "/ckpt";
         l.step().stepVars().rare.make().ckptFile = "f";
       },
       1, {{"Checkpoint File", ": /ckpt/f"}}},
      {"a checkpoint file named absolutely",
       [](LongLines& l) {
         l.step().stepVars().ckptDir = "/ckpt";
         // A file that begins with a slash is shown as it stands, and the directory is not put in
         // front.
         l.step().stepVars().rare.make().ckptFile = "/abs/f";
       },
       1, {{"Checkpoint File", ": /abs/f"}}},
      {"a Drovane job",
       [](LongLines& l) {
         l.step().stepVars().flags |= StepVars::DROVANE;
         // This directory already ends in a slash, and the joined path must not get a second one.
         // The path also moves to the line "Checkpoint SubDir", and "Checkpoint File" is not
         // printed.
         l.step().stepVars().ckptDir = "/ckpt/";
         l.step().stepVars().rare.make().ckptFile = "f";
         l.step().drovaneJobId = "77";
       },
       1, {{"Checkpoint SubDir", ": /ckpt/f"}, {"Checkpoint File", "(none)"},
           {"Drovane JobID", ": 77"}}},
      {"ended states",
       [](LongLines& l) {
         // The code 3 is set but its line stays empty, because a rejected step has no completion
         // to report; the completed step in the next case shows its code, even a negative one.
         l.step().state = Step::REJECTED;
         l.step().completionCode = 3;
       },
       1, {{"Completion Code", ": "}, {"Status", ": Rejected"}}},
      {"a completed step",
       [](LongLines& l) {
         l.step().state = Step::COMPLETED;
         l.step().completionCode = -4;
       },
       1, {{"Completion Code", ": -4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new job and step, so no setup reaches the next case.
    LongLines l;
    c.setup(l);
    const std::string out = l.list(c.query_options);
    for (const auto& [label, text] : c.lines) EXPECT_EQ(LongLines::line(out, label), text) << label << "\n" << out;
  }
}

// A parallel step's node section: hosts, their adapters and cpus, and the tree.
TEST(ZqqLongListing, TheNodeSectionOfParallelAndPvmSteps) {
  // Builds one node with two machines from local records and returns its printed section. The
  // display gathers pointers to m1 and m2 in step_all_machines, so it must empty that list itself
  // before the records go out of scope.
  auto section = [](int type, const char* blocking, int fanout, bool with_x) {
    ZQQ_MACH m1{}, m2{};
    m1.name = const_cast<char*>("exec1");
    m1.status = const_cast<char*>("Completed");
    m2.name = const_cast<char*>("exec2");
    // Only the second machine gets cpus and only the first a status, so one listing shows both
    // with and without each.
    ZQQ_TASK_CPU c1{const_cast<char*>("0")}, c2{const_cast<char*>("1")};
    ZQQ_TASK_CPU* cpus[] = {&c1, &c2, nullptr};
    m2.cpus = cpus;
    m2.cpu_count = 2;
    ZQQ_MACH* machines[] = {&m1, &m2, nullptr};
    ZQQ_NODE node{};
    node.name = const_cast<char*>("0");
    node.node_min = 2;
    node.node_max = 3;
    node.machine_count = 2;
    node.machines = machines;
    ZQQ_NODE* nodes[] = {&node, nullptr};
    ZQQ_STEP s{};
    s.job_type = type;
    s.blocking = const_cast<char*>(blocking);
    s.node_count = 1;
    s.nodes = nodes;
    s.hic_fanout = fanout;
    // The display reads this global to decide on the status, the blocking lines and the trees.
    schedd_query = with_x;
    Capture cap;
    DisplayNodeSection(&s);
    schedd_query = 0;
    return cap.text();
  };
  const std::string dashes(80, '-');
  // A host line reads name, status, -1 and then the cpus, so the second machine gives
  // "exec2::-1,0,1". The first one's status is set but must stay blank without -x.
  EXPECT_EQ(section(1, "UNSPECIFIED", 2, false),
            dashes + "\nNode\n----\n\n   Name            : 0\n   Requirements    : \n"
                     "   Preferences     : \n   Node minimum    : 2\n   Node maximum    : 3\n"
                     "   Node actual     : 2\n   Allocated Hosts : exec1::-1\n"
                     "                   + exec2::-1,0,1\n" + dashes + "\n");
  // With -x the status and the tree; blocking shows the task total.
  EXPECT_EQ(section(1, "UNLIMITED", 2, true),
            dashes + "\nNode\n----\n\n   Name            : 0\n   Requirements    : \n"
                     "   Preferences     : \n   Blocking        : UNLIMITED\n"
                     "   Total Tasks     : 3\n   Node actual     : 2\n"
                     "   Allocated Hosts : exec1:Completed:-1\n"
                     "                   + exec2::-1,0,1\n" + dashes +
                     "\nJob Step Status on Allocated Hosts \n----------------------------------\n\n"
                     "    exec1:Completed\n    exec2:\n");
  // A fan-out of 0 shows no tree, and the machines collected are let go all the same.
  EXPECT_EQ(section(1, "UNSPECIFIED", 0, true).find("Job Step Status"), std::string::npos);
  // Checked on the path that draws no tree: pointers left in the list would refer to records that
  // no longer exist.
  EXPECT_EQ(step_all_machines.size(), 0);
  // A PVM3 step shows -1 for resources and ends after its nodes.
  const std::string pvm = section(2, "UNSPECIFIED", 2, true);
  // The second machine has cpus 0 and 1, yet a PVM3 step does not list them.
  EXPECT_NE(pvm.find("   Allocated Hosts : exec1:Completed:-1\n                   + exec2::-1\n"),
            std::string::npos)
      << pvm;
  const std::string last = "                   + exec2::-1\n";
  // The last host line must end the text: no closing dashes and no tree follow, although -x and a
  // fan-out of 2 are set.
  EXPECT_EQ(pvm.substr(pvm.size() - last.size()), last) << pvm;
  // A step without nodes prints the separator alone.
  ZQQ_STEP empty{};
  empty.job_type = 1;
  Capture cap;
  DisplayNodeSection(&empty);
  EXPECT_EQ(cap.text(), dashes + "\n");
}

// A scale-across step listed at the main cluster with -x: its Cluster List, then one tree per
// cluster that sent machines, titled with the cluster, and one line naming those that did not.
TEST(ZqqLongListing, AScaleAcrossStepShowsItsClustersAndATreePerCluster) {
  // Comes before get_machine is called, as the machines it returns below have to be ZqMachine
  // objects.
  ZqMachine::register_model_kinds();
  Step step;
  step.stepVars().flags |= StepVars::SCALE_ACROSS;
  StepQueriedClusters& q = step.queriedClusters.make();
  // Clusters and attributes are two lists matched by position. Each has its own cursor and gets
  // one entry per pass of the loop, so the third attribute, for example, belongs to "east".
  ContextList<ZqMCluster>::cursor_t cc = nullptr;
  ContextList<ZqClusterAttribute>::cursor_t ac = nullptr;
  for (const char* name : {"west", "north", "east"}) {
    q.clusters.insert_last(new ZqMCluster(name), cc);
    auto* a = new ZqClusterAttribute;
    // Only west receives machines. The other two still get an attribute entry, left empty, which
    // keeps the lists in step and puts them on the "No hosts received" line.
    if (std::string(name) == "west") {
      for (const char* m : {"w1", "w2"}) {
        auto* machine = dynamic_cast<ZqMachine*>(Machine::get_machine(m));
        ASSERT_NE(machine, nullptr);
        // w2 comes without a status record: the list gives it a new one.
        auto* status = m[1] == '1' ? new Status : nullptr;
        if (status) status->state_code = Status::RUNNING;
        a->machines.associations.insert_last(
            new ZqClusterAttribute::MachineSet::AttributedAssociation(machine, status));
      }
    }
    q.attributes.insert_last(a, ac);
  }
  // The node has no machines of its own, so every host in the trees comes from the clusters'
  // lists.
  ZQQ_NODE node{};
  node.name = const_cast<char*>("0");
  ZQQ_NODE* nodes[] = {&node, nullptr};
  ZQQ_STEP s{};
  s.job_type = 1;
  s.node_count = 1;
  s.nodes = nodes;
  s.hic_fanout = 2;
  s.step = &step;
  schedd_query = 1;
  // A second global beside schedd_query, for a query at the main cluster; both are set back right
  // after the display so that they do not change other tests.
  query_main = 1;
  Capture cap;
  DisplayNodeSection(&s);
  schedd_query = 0;
  query_main = 0;
  const std::string out = cap.text();
  // w2 was added without a status, so its line shows the name of the state that a new record
  // starts with, Status::NONE.
  const std::string trees = "\nJob Step Status on Allocated Hosts, from cluster west\n"
                            "    w1:" + std::string(Status::stateName(Status::RUNNING)) +
                            "\n    w2:" + std::string(Status::stateName(Status::NONE)) + "\n"
                            "\nNo hosts received from the following clusters: north, east\n";
  // The next line subtracts the sizes; if out were shorter, the unsigned result would wrap and
  // substr would throw.
  ASSERT_GE(out.size(), trees.size()) << out;
  EXPECT_EQ(out.substr(out.size() - trees.size()), trees) << out;
  EXPECT_EQ(step_all_machines.size(), 0) << "the trees' records are let go";
}

}  // namespace
