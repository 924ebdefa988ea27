// A tool that exercises the command-utility module and the query interface end to end:
//   -h hosts (canonical)  -u users  -j ids (also bare words)  -X clusters
//   -C dir: read the central-manager file there   -Q ask the central manager for all jobs
//   -S host: ask that job queue daemon   -M: ask the central manager for its machines   -T s: connect and answer timeouts
//   -e status: record a status   -? usage   -H extended help
// It prints what it collected in fixed columns and ends with the recorded status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/QueryUsage.h"
#include "lib/model/Job.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/query/ApiProcess.h"
#include "zqapi/config/ZqConfigApi.h"
#include "lib/query/ZqQuery.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

// The text travels as an argument and not as the format, so a percent sign in a host or user name
// is printed as it stands.
void line(const string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.data()); }

// A null list and an empty one print alike: the label and its colon with nothing behind them.
void printList(const char* label, char** list) {
  string text(label);
  text += ":";
  for (char** p = list; p && *p; ++p) {
    text += " ";
    text += *p;
  }
  line(text);
}

// A table of two columns (the standard listing's Id and Owner) with its heading and
// underline, widened to its values.
void printTable(const std::vector<std::pair<std::string, std::string>>& rows) {
  // These are the shared records of the default listing, changed in place here, so main has to
  // call init_default_disp_recs before any table is printed.
  DISPLAY_RECORD* id = &dispRecs[0];
  DISPLAY_RECORD* other = &dispRecs[1];
  resize_disp_rec(id, id->heading);
  resize_disp_rec(other, other->heading);
  string cell, head, under;
  print_with_width(cell, id, id->heading, 0);
  head += cell;
  head += " ";
  print_with_width(cell, other, other->heading, 0);
  head += cell;
  print_separator(cell, id, "-");
  under += cell;
  under += " ";
  print_separator(cell, other, "-");
  under += cell;
  line(head);
  line(under);
  for (const auto& [a, b] : rows) {
    string row;
    // The Id column has the positive width 24, which cuts as well as pads: a step id of 30
    // characters shows its first 24.
    print_with_width(cell, id, a.c_str(), 0);
    row += cell;
    row += " ";
    // The last argument 1 sets the value against the right edge, so "user" in a column of 10 gets
    // six blanks before it.
    print_with_width(cell, other, b.c_str(), 1);
    row += cell;
    line(row);
  }
}

// Frees the entries first and then the array that holds them. A null list is accepted, which the
// callers rely on when a collector returned nothing.
void freeList(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = const_cast<char*>("zqtool");
  set_dprintf_command(MyName);
  // The default printer has to stand before the first dprintfx, since even the refusal of
  // non-ASCII arguments below is written through it.
  Printer* out = new ZqPrinter(new PrinterToStdout, D_ALWAYS | 0x2);
  Printer::setDefPrinter(out);
  out->catalog("zorq.cat", MyName, 0);
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
             "character set. Exiting.\n",
             MyName);
    exit(1);
  }
  init_default_disp_recs();
  // Letters marked ^ are read below through opt.list() and may carry several values; those marked
  // with a colon are read through opt.value().
  ZqGetOpt opt(argc, argv, "h^u^j^X^C:QMS:T:e:?HG");
  std::vector<std::pair<std::string, std::string>> rows;
  SimpleVector<string> clusters(0, 5);
  std::string cmdir, schedd;
  bool askCm = false, askMachines = false;
  int timeout = 0;
  char letter;
  while (opt.next(letter) != -1) {
    char** values = opt.list();
    // The collectors move the cursor, while values stays put and still tells afterwards whether
    // the option came with any values.
    char** cursor = values;
    switch (letter) {
      case 'h': {
        char** hosts = GetHosts(&cursor, 1);
        // Null has two meanings: without values it is just an empty list, but with values it means
        // the collector refused one of them, and the run ends with status 1.
        if (hosts == nullptr && values != nullptr) exit(1);
        printList("hosts", hosts);
        freeList(hosts);
        break;
      }
      case 'u': {
        int n = 0;
        char** users = GetStrings2(&cursor, &n);
        if (users == nullptr && values != nullptr) exit(1);
        printList("users", users);
        // The name is copied into the row, so the list can be freed right after.
        for (int i = 0; i < n; ++i) rows.push_back({"user", users[i]});
        freeList(users);
        break;
      }
      case 'j':
      case '@': {
        PROC_ID* ids = nullptr;
        int n = 0;
        // A malformed id is recorded as status 1 but does not end the run; the options after it
        // are still handled, and main exits with that status unless a later one replaces it.
        if (!GetProcs2(&cursor, &ids, &n)) {
          set_rc(1);
          break;
        }
        char **steps = nullptr, **jobs = nullptr;
        int ns = 0, nj = 0;
        // A zero return means that no id was fit for either list. Both lists are then null, which
        // freeList accepts.
        if (CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj)) {
          printList("steps", steps);
          printList("jobs", jobs);
          for (int i = 0; i < ns; ++i) rows.push_back({steps[i], "step"});
          for (int i = 0; i < nj; ++i) rows.push_back({jobs[i], "job"});
        }
        freeList(steps);
        freeList(jobs);
        free(ids);
        break;
      }
      case 'X': {
        // The frame has to exist first, because creating it reads the configuration that
        // this_cluster comes from. Without a local cluster, local stays uninitialised and the word
        // "all" adds nothing.
        ApiProcess::create(0);
        ZqCluster local;
        if (ZqConfig::this_cluster) local.init(ZqConfig::this_cluster);
        GetClusters(&cursor, &local, clusters);
        string text("clusters:");
        for (int i = 0; i < clusters.size(); ++i) {
          text += " ";
          text += clusters[i];
        }
        line(text);
        break;
      }
      case 'C':
        cmdir = opt.value() ? opt.value() : "";
        break;
      case 'G':
        // Which configuration record the frame keeps.
        ApiProcess::create(0);
        line(dynamic_cast<ZqConfigApi*>(ZqNetProcess::theConfig) ? "config: api" : "config: none");
        break;
      case 'Q':
        askCm = true;
        break;
      case 'M':
        askMachines = true;
        break;
      case 'S':
        schedd = opt.value() ? opt.value() : "";
        break;
      case 'T':
        timeout = opt.value() ? atoi(opt.value()) : 0;
        break;
      case 'e':
        // A missing value counts as 1. Only the status is recorded here; the loop goes on to the
        // next option.
        set_rc(opt.value() ? atoi(opt.value()) : 1);
        break;
      case '?':
        usage(0);
        break;
      case 'H':
        // extended_usage ends the process with status 0, so "-H -e 4" exits with 0 and the -e is
        // not looked at.
        extended_usage();
      default:
        usage(1);
    }
    // Releases the list behind values after each option, so whatever a case wants to keep must
    // have been copied by now.
    opt.freelist();
  }
  std::string cm;
  if (!cmdir.empty()) {
    // Null stands for a missing or refused file and is reported as "(none)". A returned name
    // belongs to the caller.
    char* name = ReadCmRec(cmdir.c_str());
    if (name) {
      cm = name;
      free(name);
    }
    line(string(("central manager: " + (cm.empty() ? std::string("(none)") : cm)).c_str()));
  }
  // When both -Q and -S are given, the central manager is asked and the host of -S is ignored.
  if (askCm || !schedd.empty()) {
    ZqQueryJobs* q = nullptr;
    // The constructor throws a pointer to an allocated ZqError when there is no usable
    // configuration, so the handler has to delete it.
    try {
      q = new ZqQueryJobs;
    } catch (ZqError* e) {
      e->explain(1);
      delete e;
      exit(1);
    }
    // This waits until q exists: in a run with just -C and -Q, nothing earlier in main creates the
    // frame that theApiProcess points to. It must also come before firstJob, which sends the
    // query.
    if (!cm.empty()) ApiProcess::theApiProcess->setCentralManager(Machine::get_machine(cm.c_str()));
    if (timeout > 0) q->setTimeouts(timeout, timeout);
    if (q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0) != 0) InternalErrors();
    const int daemon = askCm ? QUERY_CM : QUERY_SCHEDD;
    const char* host = askCm ? nullptr : schedd.c_str();
    int count = 0, rc = 0;
    Job* job = q->firstJob(daemon, host, &count, &rc);
    // QUERY_NOTHING_FOUND is negative too but is no failure. It drops through to the message about
    // an empty listing and leaves the recorded status alone.
    if (rc < 0 && rc != QUERY_NOTHING_FOUND) {
      Machine* cmm = ApiProcess::theApiProcess->centralManager();
      const char* where = askCm ? (cmm ? cmm->name().data() : "") : schedd.c_str();
      dprintfx(0x83, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
               "host %3$s.\n",
               MyName, askCm ? "Zorq_negotiator" : "Zorq_schedd", where);
      set_rc(1);
    } else if (count == 0) {
      dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    }
    // Both texts are copied into the rows before freeObjs releases the jobs they came from.
    for (; job; job = q->nextJob()) rows.push_back({job->name.data(), job->submitHost.data()});
    q->freeObjs();
    delete q;
  }
  if (askMachines) {
    ZqQueryMachines* q = nullptr;
    try {
      q = new ZqQueryMachines;
    } catch (ZqError* e) {
      e->explain(1);
      delete e;
      exit(1);
    }
    if (timeout > 0) q->setTimeouts(timeout, timeout);
    if (q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0) != 0) InternalErrors();
    int count = 0, rc = 0;
    for (ZqMachine* m = q->firstMachine(nullptr, &count, &rc); m; m = q->nextMachine())
      rows.push_back({m->name().data(), "machine"});
    // A failed query gives no first machine, so the loop above is skipped and the failure shows
    // just in the status.
    if (rc < 0 && rc != QUERY_NOTHING_FOUND) set_rc(1);
    delete q;
  }
  // Without rows not even the heading is printed, so runs such as "-C dir" show their own lines
  // and nothing else.
  if (!rows.empty()) printTable(rows);
  exit(get_rc());
}
