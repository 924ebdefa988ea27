// zqq, the job query tool: reads its command line in two passes, checks the combination of
// options, builds the lists of jobs, steps, hosts, users, classes and reservations, and runs
// one query cycle per cluster, handing every answer to the report dispatch. Ends with the
// recorded exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/Analysis.h"
#include "commands/zqq/CustomFormats.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/KdxStat.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryUsage.h"
#include "commands/zqq/ReportDispatch.h"
#include "commands/zqq/ScheddQuery.h"
#include "commands/zqq/StepStatus.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqClusterAttribute.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqQuery.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// main holds a reference on each of the three printers and gives it back at the end. The default
// printer moves between the error and output ones in newQuery, and the discarding one is handed on
// to the job queue daemon queries.
Printer* null_printer = nullptr;
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;
char* LogDir = nullptr;
// The central manager that firstJob is given. It can stay null when neither the record nor the
// configuration names one; cmHost then falls back to the library's answer.
char* activeCM = nullptr;
SimpleVector<string> cluster_list(0, 5);
// The position in cluster_list of the next cluster to ask; the list stays empty without -X.
int cluster_index = 0;
string cluster_name;
string local_cluster_name;
// Kept outside main's loop because putenv stores the pointer and not a copy: the text must live,
// and stay unchanged, as long as the environment refers to it.
string env_string;
int keep_looping = 1;

// The options read so far, by letter.
struct Seen {
  // Indexed by the letter's ASCII code. Letters are recorded after their case has run, so a case
  // sees only the options typed before its own.
  bool on[128] = {};
  // Set once a job list has been read and accepted. The checks ask this flag and not the letter,
  // since a list can also arrive under '@'.
  bool jobList = false;
  bool operator[](char c) const { return on[static_cast<unsigned char>(c)]; }
  void set(char c) { on[static_cast<unsigned char>(c)] = true; }
};

void message38(char now, const char* earlier) {
  char opt[3] = {'-', now, '\0'};
  dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
           MyName, opt, earlier);
}

// The first option of list given earlier refuses option now with 2512-038 and the usage.
void refuseAny(const Seen& seen, char now, const char* list) {
  // The order of the letters in list decides which option the message names: with -b and -u both
  // given earlier and a list starting "bu", it is -b.
  for (const char* p = list; *p; ++p) {
    if (!seen[*p]) continue;
    char earlier[3] = {'-', *p, '\0'};
    message38(now, earlier);
    usage(1);
  }
}

[[noreturn]] void endWith(int status) {
  Printer::setDefPrinter(nullptr);
  exit(status);
}

// A catalogued message of set 14 with the tool's name; then the usage (status 1) or, with
// no usage, the end of the tool with 1.
void refuse14(int number, const char* text, bool with_usage) {
  // Only MyName is passed, so the text may use no other argument than %1$s. Messages that also
  // name an option are printed directly by their callers.
  dprintfx(0x83, 14, number, text, MyName);
  if (with_usage) usage(1);
  endWith(1);
}

ZqQueryJobs* newQuery() {
  // While the query is built, only severe lines get through. Both ways out of the try must put the
  // output printer back, or the tool's later messages would go to standard error under the severe
  // mask.
  Printer::setDefPrinter(severe_printer);
  ZqQueryJobs* q = nullptr;
  try {
    q = new ZqQueryJobs;
  } catch (ZqError* e) {
    Printer::setDefPrinter(out_printer);
    // The error is thrown as a pointer, so the catcher owns it and deletes it once it has been
    // explained.
    e->explain(1);
    delete e;
    endWith(1);
  }
  Printer::setDefPrinter(out_printer);
  if (q == nullptr) InternalErrors();
  return q;
}

// Takes the pointer by reference and clears it, so a second call does nothing. main counts on
// this: its last call also runs after a cycle that has already released the query.
void releaseQuery(ZqQueryJobs*& q) {
  if (q == nullptr) return;
  q->freeObjs();
  delete q;
  q = nullptr;
}

// The name of the central manager the run asks, for its messages.
const char* cmHost() {
  // The answer is never null, so it can go straight into a message. It may be activeCM itself and
  // must not be freed.
  if (activeCM) return activeCM;
  Machine* cm = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManager() : nullptr;
  return cm ? cm->name().data() : "";
}

}  // namespace

// The switch only reads and records the options. Query cycles start after the whole line has been
// checked, so a refused combination never prints part of an answer.
int main(int argc, char** argv) {
  {
    // Standard output and the discarding printer take D_ALWAYS; standard error, the default
    // while the library builds a query, only severe lines. A tool's lines carry no log header.
    ToolPrinterForm form;
    form.zq = true;
    form.out_mask = D_ALWAYS | D_NOHEADER;
    form.err_mask = D_SEVERE | D_NOHEADER;
    form.discard = true;
    const ToolPrinters printers = tool_start(argc, argv, "zqq", form);
    null_printer = printers.discard;
    out_printer = printers.out;
    severe_printer = printers.err;
  }
  // A step's cluster records in a reply decode into the library's class.
  context_factory().add_context_allocator(KIND_ZqClusterAttribute, ZqClusterAttribute::createNew);
  // First pass: help and version only.
  tool_first_pass(argc, argv, {usage, extended_usage, endWith});

  // The first cycle uses this query. A cycle that completes and is not the last releases its own
  // and makes a new one for the next.
  ZqQueryJobs* query = newQuery();
  if (!ApiProcess::theApiProcess->configured())
    zq_print_no_config(MyName);
  // Everything below uses this_cluster without testing it again.
  if (ZqConfig::this_cluster == nullptr) endWith(1);
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  {
    string cms = ZqConfig::this_cluster->get_text("CENTRAL_MANAGER_LIST");
    string first_cm = cms.token(" \t,");
    if (ZqConfig::local_machine) {
      string dir = ZqConfig::local_machine->get_text("LOG");
      if (dir.length() > 0) LogDir = strdup(dir.data());
    }
    // The recorded central manager comes before the first one in the configured list. LogDir may
    // still be null here, when there is no local machine or its LOG is empty.
    activeCM = ReadCmRec(LogDir);
    if (activeCM == nullptr && first_cm.length() > 0) activeCM = strdup(first_cm.data());
  }

  // Two numbers carry the choice through the run. query_options says what is asked: 1 by default,
  // 2 for -x, 4 for -s, 64 for -w, 128 for -b, 256 for -p. report_mode says how it is shown: 1
  // long, 2 standard, 4 for -f, 8 for -r, 64 for -d.
  int query_options = 0, report_mode = 0;
  Seen seen;
  char **job_ids = nullptr, **step_ids = nullptr, **hosts = nullptr, **typed_hosts = nullptr,
       **users = nullptr, **classes = nullptr, **reservations = nullptr;
  int job_count = 0, step_count = 0, host_count = 0, user_count = 0, class_count = 0,
      reservation_count = 0;
  ZqMCluster* mcluster = nullptr;
  int codes[MAX_USER_FORMATS] = {};
  int ncodes = 0;

  // A letter added here also needs a case in the switch below, or it ends in the default, the
  // usage.
  ZqGetOpt opt(argc, argv, "DX^j^h^u^c^xdspblr!%f!%wR^W");
  opt.check_valid_optlist();
  char letter;
  while (opt.next(letter) != -1) {
    char** values = opt.list();
    // The list parsers take the cursor's address and may move it, so values keeps the start of the
    // list for the null tests and for the second reading under -h.
    char** cursor = values;
    if (letter == '@') letter = 'j';
    // Each case can refuse only what was typed before it, so a conflict has to be tested under
    // both letters to be caught in either order. Checks that need the whole line, such as -d
    // without -x, wait until after the loop.
    switch (letter) {
      case 'D':
        Cmd_Debug = 1;
        break;
      case 'W':
        W_option = 1;
        break;
      case 'X':
        X_option = 1;
        GetClusters(&cursor, &local, cluster_list);
        // This reference is kept through all the cycles and given back after the loop.
        mcluster = local.getMCluster();
        if (mcluster == nullptr) {
          // Asked for other clusters where there are none: a failure, not an empty answer.
          dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
          endWith(1);
        }
        break;
      case 'j': {
        if (seen.jobList)
          refuse14(333, "%1$s: 2512-273 A job list can be specified only once.\n", true);
        if (seen['u'])
          refuse14(334,
                   "%1$s: 2512-274 A job list can not be specified when a user list has also "
                   "been specified.\n",
                   false);
        for (const char* o : {"-c", "-R"}) {
          if (!seen[o[1]]) continue;
          dprintfx(0x83, 14, 632,
                   "%1$s: 2512-254 The %2$s option can not be used when a job list is also "
                   "specified.\n",
                   MyName, o);
          usage(1);
        }
        PROC_ID* ids = nullptr;
        int n = 0;
        const char* bad =
            "%1$s: 2512-275 An error was detected while processing the list of job names.\n";
        // An empty list is refused like a faulty one, so past this case a job list holds at least
        // one job or step.
        if (!GetProcs2(&cursor, &ids, &n) || n == 0) refuse14(335, bad, false);
        // Sorts the ids into two lists, whole jobs and single steps, because the query takes them
        // as separate requests. The parsed ids are not needed after that and are freed.
        if (!CreateSteplistJoblist2(&step_ids, &job_ids, ids, &step_count, &job_count) ||
            (step_count == 0 && job_count == 0))
          refuse14(335, bad, false);
        free(ids);
        seen.jobList = true;
        break;
      }
      case 'h':
        if (values == nullptr)
          refuse14(317,
                   "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                   "option.\n",
                   true);
        {
          // The same list is read twice, with a cursor of its own for each reading: once through
          // GetHosts2 and once through GetHosts. Which result is used depends on -X, which may
          // come later on the line, so both are kept until the loop is over.
          char** again = values;
          hosts = GetHosts2(&cursor, &host_count);
          typed_hosts = GetHosts(&again, 0);
        }
        if (host_count < 1)
          refuse14(322,
                   "%1$s: 2512-262 Encountered one or more errors while processing the list of "
                   "host names.\n",
                   false);
        break;
      case 'u':
        if (seen['s'])
          refuse14(319, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n",
                   true);
        if (seen['p'])
          refuse14(338, "%1$s: 2512-285 The -u option and the -p option are incompatible.\n",
                   true);
        refuseAny(seen, 'u', "w");
        if (seen.jobList)
          refuse14(321,
                   "%1$s: 2512-261 The -u option can not be used when a job list has already "
                   "been specified.\n",
                   true);
        if (values == nullptr)
          refuse14(318,
                   "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u "
                   "option.\n",
                   true);
        users = GetStrings2(&cursor, &user_count);
        if (user_count < 1)
          refuse14(323,
                   "%1$s: 2512-263 Encountered one or more errors while processing the list of "
                   "user names.\n",
                   false);
        break;
      case 'c':
        if (seen['s'])
          refuse14(324, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n",
                   true);
        if (seen['p'])
          refuse14(339, "%1$s: 2512-286 The -c option and the -p option are incompatible.\n",
                   true);
        refuseAny(seen, 'c', "wd");
        if (seen.jobList) {
          dprintfx(0x83, 14, 632,
                   "%1$s: 2512-254 The %2$s option can not be used when a job list is also "
                   "specified.\n",
                   MyName, "-c");
          usage(1);
        }
        if (values == nullptr)
          refuse14(325,
                   "%1$s: 2512-265 No class list was specified. A class list is required with "
                   "the -c option.\n",
                   true);
        classes = GetStrings2(&cursor, &class_count);
        if (class_count < 1)
          refuse14(326,
                   "%1$s: 2512-266 Encountered one or more errors while processing the list of "
                   "class names.\n",
                   false);
        break;
      case 'x':
        if (seen['s'] || seen['r'] || seen['f'] || seen['p'])
          refuse14(327,
                   "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f "
                   "options.\n",
                   true);
        refuseAny(seen, 'x', "w");
        query_options |= 2;
        break;
      case 'd':
        refuseAny(seen, 'd', "b");
        // The first conflict found prints the full list of options, whichever one it was. These
        // letters, with b tested above, must match the list in the message.
        for (const char* p = "wlfsrucRp"; *p; ++p) {
          if (!seen[*p]) continue;
          dprintfx(0x83, 1, 31,
                   "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
                   "options: %3$s.\n",
                   MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
          usage(1);
        }
        report_mode |= 64;
        break;
      case 's':
        refuseAny(seen, 's', "buxrfcwdRp");
        query_options |= 4;
        break;
      case 'p':
        refuseAny(seen, 'p', "buxrfcwdRhs");
        query_options |= 256;
        break;
      case 'b':
        refuseAny(seen, 'b', "sprfwdl");
        query_options |= 128;
        break;
      case 'l':
        refuseAny(seen, 'l', "rfwdb");
        report_mode |= 1;
        break;
      case 'r':
      case 'f':
        refuseAny(seen, letter, letter == 'r' ? "lspxfwdb" : "lspxrwd");
        report_mode |= letter == 'r' ? 8 : 4;
        // Reading no format at all is an error too, so with -r or -f the report gets at least one
        // code.
        if (values == nullptr || GetUserFormatList(&cursor, codes, &ncodes) == -1 || ncodes < 1)
          refuse14(331,
                   "%1$s: 2512-271 An error was detected while processing the parameters of the "
                   "-r or -f option.\n",
                   false);
        break;
      case 'w':
        refuseAny(seen, 'w', "lfspxrcRdb");
        query_options = 64;
        break;
      case 'R': {
        refuseAny(seen, 'R', "bspwd");
        if (seen.jobList) {
          dprintfx(0x83, 14, 632,
                   "%1$s: 2512-254 The %2$s option can not be used when a job list is also "
                   "specified.\n",
                   MyName, "-R");
          usage(1);
        }
        if (values == nullptr)
          refuse14(630,
                   "%1$s: 2512-249 No reservation list was specified. A reservation list is "
                   "required with the -R option.\n",
                   true);
        reservations = GetStrings2(&cursor, &reservation_count);
        for (int i = 0; i < reservation_count; ++i) {
          if (Cmd_Debug) dprintfx(3, "relist[%d]=%s ", i, reservations[i]);
          string full(reservations[i]);
          // One reservation that cannot be completed refuses the whole list: the count drops to 0
          // and the check after the loop ends the run.
          if (formFullRid(full) < 0) {
            reservation_count = 0;
            break;
          }
          free(reservations[i]);
          // A heap copy, because full lives only for this turn of the loop. It replaces the text
          // as typed, so the query is sent the completed ids.
          reservations[i] = strdup(full.data());
          if (Cmd_Debug) dprintfx(3, "%s\n", reservations[i]);
        }
        if (reservation_count < 1)
          refuse14(631,
                   "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                   "reservation IDs.\n",
                   false);
        break;
      }
      default:
        usage(1);
    }
    if (letter != 'j' || seen.jobList) seen.set(letter);
    opt.freelist();
  }

  // Checks of the whole command line.
  if (X_option) {
    // With -X the list from GetHosts takes the place of the one from GetHosts2, which is freed
    // entry by entry first. typed_hosts is then cleared, so the list has one owner.
    if (hosts) {
      for (int i = 0; i < host_count; ++i) free(hosts[i]);
      free(hosts);
      hosts = typed_hosts;
      typed_hosts = nullptr;
    }
    if (seen['x'] || seen['w']) {
      dprintfx(0x83, 1, 30,
               "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
               "-X", "-x or -w");
      endWith(1);
    }
  }
  // Any of these options narrows the answer, so the query is no longer for all jobs.
  if (seen['u'] || seen['h'] || seen.jobList || seen['R'] || seen['c']) query_all_jobs = 0;
  // Tested only now because -x may follow -d on the line.
  if (seen['d'] && !seen['x']) {
    dprintfx(0x83, 14, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n",
             MyName, "-d", "-x");
    endWith(1);
  }
  if (query_options == 0) query_options = 1;
  // Without a layout option, -s alone takes the long report and the others the standard one. Plain
  // zqq thus runs with query_options 1 and report_mode 2, and -s with a job list runs with 4 and
  // 1.
  if (report_mode == 0) report_mode = query_options == 4 ? 1 : 2;
  // The cases add their bits with |=, so two layouts together would leave a mixed value such as 4
  // | 8 = 12. Just one of the listed values may go on; the next test holds query_options to the
  // same rule.
  if (report_mode != 1 && report_mode != 2 && report_mode != 4 && report_mode != 8 &&
      report_mode != 64)
    InternalErrors();
  if (query_options != 1 && query_options != 2 && query_options != 4 && query_options != 64 &&
      query_options != 128 && query_options != 256)
    InternalErrors();
  Printer::setDefPrinter(out_printer);
  if (seen['s'] && !seen.jobList)
    refuse14(320, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", true);
  if (seen['p'] && !seen.jobList)
    refuse14(340, "%1$s: 2512-287 A job list must be specified if the -p option is used.\n", true);
  // Also catches -h typed after -p: the test above makes -p bring a job list, and -s cannot stand
  // beside it.
  if (seen.jobList && seen['h'] && !seen['s'] && !seen['w'])
    refuse14(337,
             "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option "
             "is also specified.\n",
             true);
  // Together these tests leave -w with -h exactly one host and one step: the job list is not
  // empty, it holds no whole job, and it has at most one step. ProcessKdxStat is then called with
  // those two lists.
  if (seen['w']) {
    const char* no_step =
        "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n";
    if (seen['h'] && !seen.jobList) refuse14(451, no_step, true);
    if (host_count > 1)
      refuse14(452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", true);
    if (seen['h'] && job_count > 0) refuse14(451, no_step, true);
    if (seen['h'] && step_count > 1)
      refuse14(453,
               "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
               true);
  }
  // The local names are copied before the reference is given back. cluster_name starts as the
  // local cluster, and a run with -X replaces it in each cycle.
  if (ZqMCluster* m = local.getMCluster()) {
    local_cluster_name = m->name;
    cluster_name = m->name;
    if (local.scale_across && m->isMain()) query_main = 1;
    m->rel_ref(nullptr);
  }
  // Without -X the analysis is a single run that ends here with status 0. The tests of -s inside
  // the loop below therefore concern only runs with -X.
  if (seen['s'] && !X_option) {
    Process_ZQQDS_Query(job_ids, job_count, step_ids, step_count, seen['l'] ? 1 : 0, &local,
                        cmHost());
    endWith(0);
  }
  if (seen['x']) schedd_query = 1;

  // Query cycles, one per cluster.
  while (keep_looping == 1) {
    init_default_disp_recs();
    first_trip = 1;
    // The environment holds the texts it is given: the empty setting replaces env_string's
    // before env_string changes.
    static char no_cluster[] = "ZQ_CLUSTER_LIST=";
    // Clears the setting of the cycle before, and any value inherited from the caller's
    // environment, for a run without a cluster list.
    putenv(no_cluster);
    if (cluster_list.size() > 0) {
      cluster_name = cluster_list[cluster_index++];
      env_string = string("ZQ_CLUSTER_LIST=") + cluster_name;
      putenv(const_cast<char*>(env_string.data()));
      // Cleared before the last cluster is asked, so that a continue further down also ends the
      // loop. With two clusters the index is 1 after the first and 2 after the second, which
      // reaches the size.
      if (cluster_index >= cluster_list.size()) keep_looping = 0;
    } else {
      keep_looping = 0;
    }
    if (X_option) {
      dprintfx(0x83, 1, 135, "===== Cluster %1$s =====\n\n", cluster_name.data());
      // The analysis is asked of the cluster's central manager.
      if (query_options == 4) query_options = 1;
      // Decided anew for each cluster, so the value set for the local one before the loop does not
      // carry over. An unknown cluster counts as not main.
      ZqMCluster* found = ZqMCluster::find(cluster_name.data());
      query_main = found && found->isMain() ? 1 : 0;
      if (found) found->rel_ref(nullptr);
    }

    if (query_options == 2) {
      // Each job queue daemon is asked for its own jobs.
      SCHEDD_RECORD** records = nullptr;
      if (seen.jobList) {
        // The daemons come from the job and step ids here, from the hosts with -h, and otherwise
        // from the list of active ones. An empty id list is passed as null.
        records = CreateScheddRecords(job_count ? job_ids : nullptr,
                                      step_count ? step_ids : nullptr, nullptr, cmHost());
      } else if (seen['h']) {
        records = CreateScheddRecords(nullptr, nullptr, hosts, cmHost());
      } else {
        Vector<string> active(0, 5);
        if (getActiveScheddList(active, cmHost()) < 0 || active.size() == 0) {
          dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
          // No active daemon and a failed request for the list are answered alike, with the
          // no-status line and status 0.
          endWith(0);
        }
        char** list = create_new_list(const_cast<char*>(active[0].data()));
        for (int i = 1; i < active.size(); ++i)
          add_string_to_list(&list, const_cast<char*>(active[i].data()));
        records = CreateScheddRecords(nullptr, nullptr, list, cmHost());
      }
      // The daemons are asked through the records, so the central manager's query is given up
      // first. The release after the loop then finds null.
      releaseQuery(query);
      ScheddLoop loop;
      // A null list means that the option was not given.
      loop.users = seen['u'] ? users : nullptr;
      loop.classes = seen['c'] ? classes : nullptr;
      loop.reservations = seen['R'] ? reservations : nullptr;
      loop.report_mode = report_mode;
      loop.query_options = query_options;
      loop.quiet = null_printer;
      loop.out = out_printer;
      loop.severe = severe_printer;
      RunScheddQueries(records, loop);
      FreeQueryStatusLines();
      // Leaves after one round: -x and -X are refused together, so there is no second cluster to
      // visit.
      break;
    }

    if (query_options == 64) {
      // The statistics are always the only cycle.
      if (!ZqConfig::this_cluster->get_bool("ENFORCE_RESOURCES", 0)) {
        dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n",
                 MyName);
      } else if (seen['h'] && seen.jobList) {
        // The checks on the command line have left one host and one step here.
        if (step_count > 0) ProcessKdxStat(hosts, step_ids);
      } else {
        if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, step_ids, 0, 0);
        if (job_count > 0) query->setRequest(QueryParms::QUERY_JOBID, job_ids, 0, 0);
        // Without a job list the statistics cover all jobs; with one, steps and whole jobs are
        // both added to the same query.
        if (!seen.jobList) query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        ProcessJobsForKdxStat(query, cmHost());
      }
      break;
    }

    if (seen.jobList) {
      if (seen['s']) query->setRequest(QueryParms::QUERY_ANALYSIS, nullptr, 0, 0);
      if (job_count > 0) query->setRequest(QueryParms::QUERY_JOBID, job_ids, 0, 0);
      if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, step_ids, 0, 0);
    } else if (seen['h'] || seen['u'] || seen['c'] || seen['R']) {
      // Each filter given is added to the same query, so -h, -u, -c and -R can be used together.
      if (seen['h']) query->setRequest(QueryParms::QUERY_HOST, hosts, 0, 0);
      if (seen['u']) query->setRequest(QueryParms::QUERY_USER, users, 0, 0);
      if (seen['c']) query->setRequest(QueryParms::QUERY_CLASS, classes, 0, 0);
      if (seen['R']) query->setRequest(QueryParms::QUERY_RESERVATION_ID, reservations, 0, 0);
    } else {
      query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    }
    if (report_mode == 2) {
      static const int fields[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006,
                                   40012, 23004, 42003, 40051, 40052, 40010, 40002, 40048,
                                   40082, 40084, 40085, 40086, 40087, 40088, 40097, 40089,
                                   40090, 42061, 42062, 42063, 42064, 42065, 42066, 42073};
      // Only the standard listing sends a list of wanted fields; the other layouts leave it as it
      // is. It is cleared first, so each cycle sends just these numbers. A new value in that
      // listing may need its field added here.
      Vector<int>& wanted = query->parms().fieldNumbers;
      wanted.clear();
      for (int f : fields) wanted.insert(f);
      // The -p query needs one more field than the plain listing.
      if (query_options == 256) wanted.insert(40128);
    }

    int count = 0, rc = 0;
    Job* job = query->firstJob(QUERY_CM, activeCM, &count, &rc);
    // An empty answer is no failure: QUERY_NOTHING_FOUND, or a null job without a negative rc,
    // goes on to the no-status line below.
    if (job == nullptr && rc < 0 && rc != QUERY_NOTHING_FOUND) {
      const char* cmhost = cmHost();
      if (X_option) {
        ZqError* none = nullptr;
        delete[] zq_error(&none, 1);
      }
      // A failure in the local cluster names the host that was asked; in another cluster only the
      // cluster's name is given.
      if (!X_option || cluster_name == local_cluster_name)
        dprintfx(0x83, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 MyName, "Zorq_negotiator", cmhost);
      else
        dprintfx(0x83, 15, 154,
                 "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in "
                 "cluster %3$s.\n",
                 MyName, "Zorq_negotiator", cluster_name.data());
      // Records the failure and goes on, so one unreachable cluster does not keep the others from
      // being asked. The tool still ends with the recorded status.
      set_rc(1);
      continue;
    }
    if (X_option && seen['s']) {
      // The other cluster's central manager answers the analysis itself; the library reports
      // what it recorded.
      ZqError* none = nullptr;
      delete[] zq_error(&none, 1);
      continue;
    }
    // Both are tested, since the first job is the starting point from which DisplayJobInfo works
    // through the query.
    if (job != nullptr && count > 0)
      DisplayJobInfo(query, job, count, codes, ncodes, report_mode, query_options);
    else
      dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);

    // End of the cycle.
    releaseQuery(query);
    // Follows the display: rows left over from this cluster would otherwise be printed again among
    // those of the next.
    FreeQueryStatusLines();
    // The last cycle stops before a new query is made, which leaves the pointer null for the
    // release below.
    if (keep_looping != 1) break;
    query = newQuery();
    dprintfx(3, "\n\n");
  }
  releaseQuery(query);
  if (mcluster) mcluster->rel_ref(nullptr);

  // The default is cleared before the references go, so that it no longer names a printer main has
  // given back.
  Printer::setDefPrinter(nullptr);
  out_printer->rel_ref();
  null_printer->rel_ref();
  severe_printer->rel_ref();
  exit(get_rc());
}
