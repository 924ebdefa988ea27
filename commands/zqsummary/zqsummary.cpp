// zqsummary: accounting reports from job history files: resource use and throughput per user,
// group, class, account, Unix group, day, week, month, job, job name or machine, or with -l
// every job's long listing.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil/ToolStart.h"
#include "commands/zqsummary/SummaryDates.h"
#include "lib/accounting/Summary.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/Version.h"

namespace {

// Turns the command line into one set of filters, date bounds and bit masks, then runs zqsummary
// with that same set on each history file in turn. Options are read first, and the words getopt
// leaves over become the file list. Report and section names are looked up in two tables of bits,
// and date ranges go through parse_summary_date. A bad option, name or date ends the process with
// status 1 before a file is read, and a negative result from a file ends it before the tables are
// displayed.
const char* const NAME = "zqsummary";

void usage() {
  dprintfx(0x83, 16, 8,
           "%1$s: Usage: zqsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e "
           "<MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r "
           "<report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n",
           NAME);
  dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Callers count on this not returning: after a syntax error read_date would otherwise go on and
// hand back 0, which is also the value for "all".
[[noreturn]] void usage_exit(int status) {
  usage();
  exit(status);
}

void help() {
  dprintfx(0x83, 16, 8,
           "%1$s: Usage: zqsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e "
           "<MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r "
           "<report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n",
           NAME);
  dprintfx(0x83, 15, 6, "%1$s\n", "");
  dprintfx(0x83, 16, 9,
           "Options:\n"
           "  -?  Provides a short usage message.\n"
           "  -H  Provides extended help information.\n"
           "  -v  Outputs the name of the command, release number, service level, service\n"
           "      level date, and operating system used to build the command.\n"
           "  -x  Provides extended information in the long listing. It needs the\n"
           "      accounting detail to have been recorded (ACCT = A_ON A_DETAIL in the\n"
           "      Zorq_config file).\n"
           "  -l  Lists every job in the long form; no summary tables are printed.\n"
           "  -s  Selects the jobs queued in a range of dates.\n"
           "  -e  Selects the jobs completed in a range of dates.\n"
           "      A date is MM/DD/YYYY or a string of digits counting the seconds since\n"
           "      1970; by default all data are reported.\n"
           "  -u user       Selects the jobs of this user.\n"
           "  -c class      Selects the jobs of this class.\n"
           "  -g group      Selects the jobs of this group.\n"
           "  -G unixgroup  Selects the jobs of this Unix group.\n"
           "  -a allocated  Selects the jobs that ran on this machine.\n"
           "  -j jobname    Selects this job (host.jobid).\n"
           "  -r report     Chooses the reports: all, resource, throughput, avgthroughput,\n"
           "                minthroughput, maxthroughput, numeric (default resource).\n"
           "  -d section    Chooses the sections: all, user, group, class, account,\n"
           "                unixgroup, day, week, month, jobid, jobname, allocated\n"
           "                (default user, group, class and account).\n"
           "  filelist      Is a blank delimited list of history files (by default the\n"
           "                local history file). zqacctmrg can merge the history files of\n"
           "                several job queue daemon machines into one.\n");
  dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// One accepted word and the bits it switches on. A word may stand for several bits, and none may
// have the value 0, because word_bits returns 0 for an unknown word.
struct Word {
  const char* name;
  int bits;
};
// The single reports are 1, 2, 4, 8 and 16. "throughput" is the sum of its three kinds, 4 + 8 + 16
// = 28, and "all" is 31, so a new report needs its own bit and a larger "all".
constexpr Word kReports[] = {{"all", 31},           {"resource", 2},       {"throughput", 28},
                             {"avgthroughput", 4},  {"minthroughput", 16}, {"maxthroughput", 8},
                             {"numeric", 1}};
// Eleven sections with one bit each, from 1 to 1024; "all" is their sum, 2047.
constexpr Word kSections[] = {{"all", 2047},  {"user", 1},    {"group", 2},     {"class", 4},
                              {"account", 8}, {"unixgroup", 16}, {"day", 32},   {"week", 64},
                              {"month", 128}, {"jobid", 256}, {"jobname", 512}, {"allocated", 1024}};

template <size_t N>
int word_bits(const Word (&words)[N], const char* text) {
  // The comparison ignores case and needs the whole word, so "User" matches and "us" does not.
  for (const Word& w : words)
    if (stricmp(w.name, text) == 0) return w.bits;
  return 0;
}

// One bound of a date range; exits with the usage when it is no date.
int64_t read_date(const char* text, bool end) {
  // "all" gives 0, the value the bounds have when no date option is given.
  if (stricmp(text, "all") == 0) return 0;
  int64_t t = 0;
  const int rc = parse_summary_date(text, end, &t);
  // Text in none of the date forms gets only the usage. A date of the right form that does not
  // exist, such as 13/01/2009, is first named in a message.
  if (rc == DATE_SYNTAX) usage_exit(1);
  if (rc != DATE_OK) {
    dprintfx(0x83, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
             NAME, "date", text);
    usage_exit(1);
  }
  return t;
}

// -s or -e: the lower bound from the option's value, the upper one after a following "to".
void read_range(int argc, char** argv, int64_t* from, int64_t* to) {
  *from = read_date(optarg, false);
  *to = 0;
  // Without a following "to" the upper bound stays 0, even if an earlier use of the same option
  // had set one.
  if (optind >= argc || strcmp(argv[optind], "to") != 0) return;
  // getopt goes on from optind, so the words used here must be stepped over. In "zqsummary -s
  // 01/02/2009 to 01/05/2009 -l" optind is 3 at "to" and 5 afterwards, which is where -l stands.
  ++optind;
  if (optind >= argc || argv[optind][0] == '\0') {
    dprintfx(0x83, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", NAME);
    usage_exit(1);
  }
  *to = read_date(argv[optind++], true);
  // An upper bound of 0 counts as open and is not compared. The same day twice is a valid range,
  // since the lower bound is its first second and the upper one its last.
  if (*to != 0 && *to < *from) {
    dprintfx(0x83, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", NAME);
    usage_exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // main ends through exit, which does not destroy local objects, so printers lasts until the
  // process ends.
  const ToolPrinters printers = tool_start(argc, argv, NAME, ToolPrinterForm{});
  (void)printers;
  if (tool_asks_usage(argc, argv, 1)) usage_exit(0);
  int extended = 2, longForm = 0, reports = 0, sections = 0;
  std::string group, unixGroup, user, klass, allocated, allocatedDomain, job;
  bool hasGroup = false, hasUnixGroup = false, hasUser = false, hasClass = false, hasAllocated = false,
       hasJob = false;
  int64_t startFrom = 0, startTo = 0, endFrom = 0, endTo = 0;
  // Keeps getopt from printing its own messages; the default case below answers errors with the
  // usage.
  opterr = 0;
  int c;
  // "+": the words after a date's "to" are read in place.
  while ((c = getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
    switch (c) {
      // -H and -v end the process as soon as they are met, so options to their right are not
      // looked at.
      case 'H':
        help();
        exit(0);
      case 'v':
        exit(print_version_line(NAME) == 0 ? 0 : 1);
      case 'x':
        extended = 3;
        break;
      case 'l':
        longForm = 1;
        break;
      case 'g':
        hasGroup = true;
        group = optarg;
        break;
      case 'G':
        hasUnixGroup = true;
        unixGroup = optarg;
        break;
      case 'u':
        hasUser = true;
        user = optarg;
        break;
      case 'c':
        hasClass = true;
        klass = optarg;
        break;
      case 'a': {
        hasAllocated = true;
        allocated = optarg;
        char domain[65] = "";
        // The array has one byte more than the length passed, and that last byte is set to null so
        // that the append below always finds an end. Both the name as typed and the name with the
        // domain are handed on as filters.
        getDomain(domain, 64);
        domain[64] = '\0';
        allocatedDomain = allocated + "." + domain;
        break;
      }
      case 'j':
        hasJob = true;
        job = optarg;
        break;
      case 'r': {
        const int bits = word_bits(kReports, optarg);
        if (bits == 0) {
          dprintfx(0x83, 16, 4,
                   "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: "
                   "all, resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                   NAME, optarg);
          exit(1);
        }
        // Repeated options add up: "-r avgthroughput -r numeric" gives 4 | 1 = 5. The sections
        // below combine in the same way.
        reports |= bits;
        break;
      }
      case 'd': {
        const int bits = word_bits(kSections, optarg);
        if (bits == 0) {
          dprintfx(0x83, 16, 7,
                   "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: "
                   "all, user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, "
                   "allocated.\n",
                   NAME, optarg);
          exit(1);
        }
        sections |= bits;
        break;
      }
      case 's':
        read_range(argc, argv, &startFrom, &startTo);
        break;
      case 'e':
        read_range(argc, argv, &endFrom, &endTo);
        break;
      default:
        // getopt returns '?' for -? itself as well as for errors. An unknown -z leaves 'z' in
        // optopt, and -u without its value leaves 'u', so both exit with 1.
        usage_exit(optopt == '?' ? 0 : 1);
    }
  }
  // The defaults are filled in only after parsing. Had the masks started with them, "-r numeric"
  // would add to the resource report instead of replacing it.
  if (reports == 0) reports = accounting::RESOURCE;
  if (sections == 0) sections = accounting::USER | accounting::GROUP | accounting::CLASS | accounting::ACCOUNT;

  std::vector<std::string> files;
  for (int i = optind; i < argc; ++i) {
    // A list given as one argument is split at its blanks.
    std::string word;
    // The loop has no end condition because the closing null must also store the last word. Runs
    // of blanks and empty arguments add nothing: "a  b" gives two files.
    for (const char* p = argv[i];; ++p) {
      if (*p == '\0' || *p == ' ' || *p == '\t') {
        if (!word.empty()) files.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word += *p;
      }
    }
  }
  // Without an entry the loop below would not run at all.
  if (files.empty()) files.emplace_back("");
  // A null pointer means the option was not given, which differs from an option given with an
  // empty value. The string is taken by reference so that the pointer leads into main's own
  // variable and not into a copy that is gone on return.
  auto opt = [](bool has, const std::string& v) { return has ? v.c_str() : nullptr; };
  for (const std::string& f : files) {
    const int rc = zqsummary(f.c_str(), format, extended, opt(hasGroup, group), opt(hasUnixGroup, unixGroup),
                             opt(hasUser, user), opt(hasClass, klass), opt(hasAllocated, allocated),
                             opt(hasAllocated, allocatedDomain), opt(hasJob, job), reports, sections,
                             startFrom, startTo, endFrom, endTo, 210, longForm);
    if (rc < 0) exit(1);
  }
  // Called once after the last file, not once per file.
  if (!longForm) display_lists();
  exit(0);
}
