// zqstatus: the state of a cluster's machines as the central manager sees them. One run reads
// its options, asks the central manager for the cluster record and the machine records, turns
// each machine into a status record and prints one listing: the standard table with its
// summary, the long listing, user-chosen columns (-f, -r), consumable resources (-R),
// multi-chip modules (-M), adapters (-a) or floating resources (-F); with -X once per cluster.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/cmdutil/ToolStart.h"
#include "commands/zqstatus/MachStatus.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqResource.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqQuery.h"
#include "lib/query/ZqQueryCluster.h"
#include "zqapi/log/ZqError.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// What the run lists. STANDARD holds until an option picks another mode. Where two mode options
// are allowed together the later one wins: -a -l gives LONG, -l -a gives ADAPTERS.
enum Mode { STANDARD, LONG, FORMAT, RAW, ADAPTERS, RESOURCES, MCMS, FLOATING };

// One row per option letter. Only the row of the letter being read is consulted, so a pair is
// refused in both orders only when each row names the other: -l -f is caught by the row of f, -f
// -l by the row of l. The text repeats the letters of after for the message, so the two must be
// changed together.
struct Incompatible {
  char letter;
  const char* after;  // letters that, seen before, refuse this one
  const char* text;
};
const Incompatible kIncompatible[] = {
    {'l', "frRFMCBP", "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'a', "frRFMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'R', "frlaFMCbBP", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "frlaFCbBP", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "frlaRMCbBP", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'r', "FflRMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
    {'f', "FrlaRMCbBP", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'C', "FflRMbBP", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "RFMaCBPfrh", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "RFMaCbPfrhl", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "RFMaCbBfrhl", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

[[noreturn]] void flagIncompatibility(char letter, const char* list) {
  dprintfx(0x83, 1, 31,
           "%1$s: 2512-039 The -%2$c option is not compatible with any of the following "
           "options: %3$s.\n",
           MyName, letter, list);
  usage(1);
}

// Runs before the letter is entered in seen. No row names its own letter, so repeating an option
// is not refused here. The first conflict found ends the program through flagIncompatibility.
void checkIncompatible(char letter, const std::map<char, int>& seen) {
  for (const Incompatible& row : kIncompatible) {
    if (row.letter != letter) continue;
    for (const char* p = row.after; *p; ++p) {
      auto it = seen.find(*p);
      if (it != seen.end() && it->second) flagIncompatibility(letter, row.text);
    }
  }
}

// Frees a null-ended array and its strings, which must all come from malloc. A null list is
// accepted, so callers need not test for one.
void freeList(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

// Gives an empty string, not null, when there is no process or no central manager, so main can
// test the first character directly.
const char* cmHostName() {
  ApiProcess* p = ApiProcess::theApiProcess;
  Machine* cm = p ? p->centralManager() : nullptr;
  return cm ? cm->name().data() : "";
}

// The floating consumable resources of the cluster record (-F); 0 when a resource record was
// not readable.
void ProcessClusterResourceInfo(ZqCluster* cluster) {
  schedule_by_resources_list = &cluster->schedule_by_resources;
  struct Row {
    string name;
    uint64_t total, available;
  };
  // Rows are gathered in full before anything is printed. A record without a name therefore ends
  // the listing with only the error message and no half-finished table.
  std::vector<Row> rows;
  bool footnote = false;
  ContextList<ZqResource>::cursor_t cursor = nullptr;
  for (ZqResource* r = cluster->resources.list.next(cursor); r;
       r = cluster->resources.list.next(cursor)) {
    if (r->name.length() == 0) {
      dprintfx(0x83, 15, 109,
               "%1$s: 2512-300 Program encountered an error while processing data received "
               "from the central manager.\n",
               MyName);
      set_rc(1);
      return;
    }
    int listed = 0;
    for (int i = 0; i < cluster->schedule_by_resources.size(); ++i)
      if (CmpNoCase(cluster->schedule_by_resources[i], r->name) == 0) listed = 1;
    string shown;
    // Without -W both branches keep the shown name within 30 characters. Unlisted: 29 characters
    // plus "*" make 30, and a name of 30 is cut to 28 plus "-*". Listed: a name of 30 stays whole,
    // and one of 31 is cut to 29 plus "-".
    if (!listed) {
      footnote = true;
      shown = W_option || r->name.length() <= 29 ? r->name + "*" : r->name.substr(0, 28) + "-*";
    } else {
      shown = !W_option && r->name.length() >= 31 ? r->name.substr(0, 29) + "-" : r->name;
    }
    // The switch is set while gathering, so it is settled before the display records are
    // initialised and the columns printed. A total of exactly 10000000000000 does not set it.
    if (r->initial > 10000000000000ULL) F_resource_larger = 1;
    rows.push_back({shown, r->initial, r->available()});
  }
  if (rows.empty()) {
    dprintfx(0x83, 15, 106, "%1$s: No floating consumable resource is defined in this Zorqen cluster.\n",
             MyName);
    return;
  }
  // Orders by the shown text, marks and cuts included, and by byte value, so upper case sorts
  // before lower case.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return strcmp(a.name.data(), b.name.data()) < 0; });
  init_default_disp_recs();
  if (W_option)
    for (const Row& r : rows) resize_disp_rec(&dispRecs[17], r.name.data());
  auto emit = [](const string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.data()); };
  string head, rule, cell;
  // Records 17, 18 and 19 are the name, available and total columns. Heading and rule are built
  // side by side, with one blank between columns, as in the rows below.
  for (int i = 17; i <= 19; ++i) {
    resize_disp_rec(&dispRecs[i], dispRecs[i].heading);
    print_with_width(cell, &dispRecs[i], dispRecs[i].heading, 0);
    if (i > 17) head += " ";
    head += cell;
    print_separator(cell, &dispRecs[i], "-");
    if (i > 17) rule += " ";
    rule += cell;
  }
  emit(head);
  emit(rule);
  // The largest 64-bit value has 20 digits, so 32 bytes hold it with its terminator.
  char a[32], t[32];
  for (const Row& r : rows) {
    snprintf(a, sizeof a, "%llu", static_cast<unsigned long long>(r.available));
    snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(r.total));
    string row;
    print_with_width(cell, &dispRecs[17], r.name.data(), 0);
    row += cell;
    print_with_width(cell, &dispRecs[18], a, 0);
    row += " ";
    row += cell;
    print_with_width(cell, &dispRecs[19], t, 0);
    row += " ";
    row += cell;
    emit(row);
  }
  if (footnote) {
    NewLine();
    dprintfx(0x83, 15, 110,
             "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
             "list.\n");
  }
}

const char* trueFalse(int v) { return v ? "True" : "False"; }

// Called for what zq_error does with the pending error; the text it hands back belongs to the
// caller and is only released here.
void printLibraryError() {
  ZqError* none = nullptr;
  delete[] zq_error(&none, 1);
}

// One cluster's multicluster settings as the answering job queue daemon reports them.
void printMCluster(const ZqMCluster& c) {
  if (c.name.length())
    dprintfx(0x83, 15, 138, "%1$s: type = cluster\n", c.name.data());
  dprintfx(0x83, 15, 148, "\tLocal = %1$s\n", trueFalse(c.local));
  dprintfx(0x83, 15, 139, "\tinbound_schedd_port = %1$d\n", c.inbound_schedd_port);
  dprintfx(0x83, 15, 158, "\tsecure_schedd_port = %1$d\n", c.secure_schedd_port);
  dprintfx(0x83, 15, 159, "\tmulticluster_security = %1$s\n", c.multicluster_security.data());
  dprintfx(0x83, 15, 160, "\tssl_cipher_list = %1$s\n", c.ssl_cipher_list.data());
  // Pairs each message number with its text and value. The values are references into c, so
  // nothing is copied and the table must not outlive the record. Settings that are empty are left
  // out of the listing.
  struct Line {
    int number;
    const char* text;
    const string& value;
  } lines[] = {{140, "\tinbound_hosts = %1$s\n", c.inbound_hosts},
               {141, "\toutbound_hosts = %1$s\n", c.outbound_hosts},
               {142, "\tinclude_users = %1$s\n", c.include_users},
               {143, "\texclude_users = %1$s\n", c.exclude_users},
               {144, "\tinclude_groups = %1$s\n", c.include_groups},
               {145, "\texclude_groups = %1$s\n", c.exclude_groups},
               {146, "\tinclude_classes = %1$s\n", c.include_classes},
               {147, "\texclude_classes = %1$s\n", c.exclude_classes}};
  for (const Line& l : lines) {
    if (l.value.length() == 0) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The format comes from the table, so the compiler cannot check it, and the warnings are
    // turned off for this one call. Each text in the table must take exactly one string.
    dprintfx(0x83, 15, l.number, l.text, l.value.data());
#pragma GCC diagnostic pop
  }
  dprintfx(0x83, 15, 242, "\tmain_scale_across_cluster  = %1$s\n",
           trueFalse(c.flags & ZqMCluster::MAIN_CLUSTER));
  dprintfx(0x83, 15, 243, "\tallow_scale_across_jobs = %1$s\n",
           trueFalse(c.flags & ZqMCluster::LOCAL_CLUSTER));
}

// The job queue daemons to ask when no host is given: another cluster's inbound daemons, or
// this cluster's outbound daemons and, when this machine is not one of them, this machine.
std::vector<string> derivedSchedds(const string& target, bool remote) {
  std::vector<string> hosts;
  ZqMCluster* c = ZqMCluster::find(target.data());
  // An unknown cluster gives an empty list, which ProcessClusterInfo reports as no Schedd host
  // found.
  if (c == nullptr) return hosts;
  const Vector<string>& list = remote ? c->inbound_schedds : c->outbound_schedds;
  for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]);
  // This machine goes last, so it is asked only after the outbound daemons have failed to answer.
  if (!remote && !c->isOutboundSchedd(localOfficialHostname()))
    hosts.push_back(localOfficialHostname());
  // find() handed over a counted reference. The names were copied into hosts, so they stay valid
  // after the release.
  c->rel_ref("derivedSchedds");
  return hosts;
}

// -C: the multicluster settings of the clusters as the job queue daemons report them. Every
// given host is asked; of a derived list only the first daemon that answers.
void ProcessClusterInfo(char** hosts, ZqCluster& local) {
  ZqMCluster* localMc = local.getMCluster();
  if (localMc == nullptr) {
    // Nothing can be listed: that is a failure of the command, not a result.
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    set_rc(1);
    return;
  }
  // main sets this variable for each pass: empty for the local cluster, the cluster's name under
  // -X. A non-empty value is what makes the request remote.
  const char* env = getenv("ZQ_CLUSTER_LIST");
  const bool remote = env && *env;
  const string target = remote ? string(env) : localMc->name;
  // The name has been copied into target by now, so the reference can be given back before the
  // queries start.
  localMc->rel_ref("ProcessClusterInfo");
  ZqQueryMCluster* query = nullptr;
  try {
    query = new ZqQueryMCluster;
  } catch (ZqError* e) {
    delete e;
    InternalErrors();
  }
  const bool given = hosts && hosts[0];
  const std::vector<string> derived = given ? std::vector<string>() : derivedSchedds(target, remote);
  bool taken = false;
  // The loop ends either on last or on an empty host. With two derived daemons that both fail,
  // turns 0 and 1 each report an error and continue, and turn 2 finds no host and leaves. Reading
  // hosts[turn + 1] stays inside the null-ended array because last ends the loop at its final
  // name.
  for (size_t turn = 0;; ++turn) {
    string host;
    bool last = false;
    if (given) {
      host = hosts[turn];
      last = hosts[turn + 1] == nullptr;
    } else if (turn < derived.size()) {
      host = derived[turn];
    }
    if (host.length() == 0) {
      // An empty host on the first turn means there was nobody to ask. Later it only means that
      // the derived list has run out, and the failures were already reported.
      if (!taken) {
        dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName,
                 target.data());
        // Nobody was asked: nothing was listed.
        set_rc(1);
      }
      break;
    }
    taken = true;
    dprintfx(0x83, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n",
             MyName, host.data(), target.data());
    // The query object serves every turn, so the records of the previous answer are dropped before
    // the next request.
    query->freeObjs();
    if (query->setRequest(1, nullptr, 0, 0) != 0) InternalErrors();
    int count = 0, error = 0;
    ZqMCluster* record = query->firstMCluster(host.data(), &count, &error);
    // QUERY_NOTHING_FOUND is an answer, not a failure to reach the daemon, so it falls through to
    // the "no multicluster" message and also stops the search through a derived list.
    if (record == nullptr && error < 0 && error != QUERY_NOTHING_FOUND) {
      dprintfx(0x83, 15, 135,
               "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd "
               "\"%2$s\" in cluster \"%3$s\".\n",
               MyName, host.data(), target.data());
      set_rc(1);
      printLibraryError();
      if (last) break;
      continue;
    }
    // From here on the daemon has answered, so a derived list needs no further host, even when the
    // answer turns out empty or comes from another cluster.
    if (!given) last = true;
    if (record == nullptr || count == 0) {
      dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
      printLibraryError();
    } else if (remote && record->local && record->name != target) {
      // A first record marked local tells which cluster the daemon itself belongs to. If that is
      // not the target, its records are not printed, as they would describe the view of the wrong
      // cluster.
      dprintfx(0x83, 15, 157,
               "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster "
               "\"%4$s\".\n\n",
               MyName, host.data(), record->name.data(), target.data());
    } else {
      for (; record; record = query->nextMCluster()) {
        printMCluster(*record);
        NewLine();
      }
      if (remote && query->version().length()) {
        dprintfx(0x83, 15, 233, "\n%1$s schedd gateway Version:\n", target.data());
        dprintfx(0x83, 15, 234, "%1$s:   %2$s\n", host.data(), query->version().data());
      }
    }
    query->freeObjs();
    if (last) break;
  }
  delete query;
}

}  // namespace

// Sets up the printers and the process, reads all options, then makes one pass per cluster.
// Failures inside a pass are noted with set_rc and mostly let the next pass run; fatal ones exit
// at once.
int main(int argc, char** argv) {
  ToolPrinterForm form;
  form.zq = true;
  form.err_mask = 0x80000000ULL;
  const ToolPrinters printers = tool_start(argc, argv, "zqstatus", form);
  Printer* out = printers.out;
  Printer* err = printers.err;
  // The option string parsed further down has no ?, H or v, so the two help functions are handed
  // over here instead.
  tool_first_pass(argc, argv, {usage, extended_usage, nullptr});

  // Library start-up messages go to standard error.
  Printer::setDefPrinter(err);
  ApiProcess* process = nullptr;
  try {
    process = ApiProcess::create(0);
  } catch (ZqError* e) {
    // The throw skips the matching call after the try block, so the normal printer has to be put
    // back on this path too, before the error is explained.
    Printer::setDefPrinter(out);
    e->explain(1);
    delete e;
    exit(1);
  }
  Printer::setDefPrinter(out);
  if (process == nullptr) InternalErrors();
  if (ZqConfig::this_cluster == nullptr || !process->configured()) {
    zq_print_no_config(MyName);
    exit(1);
  }
  {
    SimpleVector<string> cms;
    ZqConfig::this_cluster->get_list("CENTRAL_MANAGER_LIST", cms);
    // The first configured name is only provisional: each pass replaces activeCM once the cluster
    // record tells which manager serves. Blanks are stripped before the length test so that a
    // blank entry counts as undefined.
    if (cms.size() > 0) CentralManager = cms[0];
    CentralManager.strip();
    setActiveCM(CentralManager.data());
    if (CentralManager.length() == 0) {
      dprintfx(0x83, 15, 86,
               "%1$s: 2512-294 The central manager is not defined in the Zorqen administration "
               "file.\n",
               MyName);
      exit(1);
    }
  }

  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  // Null when no multicluster environment is configured, which makes -X fail below. Otherwise it
  // is a counted reference, held until the end of main.
  ZqMCluster* localMc = local.getMCluster();

  Mode mode = STANDARD;
  std::map<char, int> seen;
  int gxFlags = 0;
  std::vector<std::string> gxNames;
  int codes[32] = {0};
  int ncodes = 0;
  char** hosts = nullptr;         // canonical names
  char** hostsWritten = nullptr;  // as written
  bool hOption = false;
  SimpleVector<string> clusters(0, 5);
  {
    ZqGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    char letter;
    while (opt.next(letter) != -1) {
      // The values last only until freelist() at the foot of the loop, so whatever is needed later
      // has to be copied in the cases below.
      char** values = opt.list();
      // The letter '@' stands for a bare host list. It and -D, -W and -X go with every other
      // option.
      if (letter != '@' && letter != 'D' && letter != 'W' && letter != 'X')
        checkIncompatible(letter, seen);
      switch (letter) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'l': mode = LONG; break;
        case 'a': mode = ADAPTERS; break;
        case 'R': mode = RESOURCES; break;
        case 'M': mode = MCMS; break;
        case 'F': mode = FLOATING; break;
        case 'r':
        case 'f': {
          mode = letter == 'r' ? RAW : FORMAT;
          char** cursor = values;
          const int rc = values ? GetUserFormatList(&cursor, codes, &ncodes) : -1;
          // A -1 with some codes accepted means that part of the list was bad and goes straight to
          // the usage text. With no code accepted, the message about an invalid category comes
          // first.
          if (rc == -1 && ncodes > 0) usage(1);
          if (ncodes == 0) {
            dprintfx(0x83, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has "
                     "been specified.\n",
                     MyName);
            usage(1);
          }
          break;
        }
        case 'h': {
          // -h replaces whatever host list was read before, bare or from an earlier -h, so the old
          // arrays are released first.
          freeList(hosts);
          freeList(hostsWritten);
          // The same values are read twice, for canonical names and for names as written. Each
          // call gets its own cursor so that neither can move the starting point of the other.
          char** c1 = values;
          char** c2 = values;
          hosts = values ? GetHosts(&c1, 1) : nullptr;
          hostsWritten = values ? GetHosts(&c2, 0) : nullptr;
          if (values && (hosts == nullptr || hostsWritten == nullptr)) exit(1);
          hOption = true;
          break;
        }
        case '@': {
          // After -h a bare list is ignored. Without -h a second bare list is refused, because
          // hosts is already set.
          if (hOption) break;
          if (hosts) usage(1);
          char** c1 = values;
          char** c2 = values;
          hosts = values ? GetHosts(&c1, 1) : nullptr;
          hostsWritten = values ? GetHosts(&c2, 0) : nullptr;
          if (values && (hosts == nullptr || hostsWritten == nullptr)) exit(1);
          break;
        }
        case 'X': {
          char** cursor = values;
          GetClusters(&cursor, &local, clusters);
          if (localMc == nullptr) {
            // Nothing was listed: that is a failure of the command, not a result.
            dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            exit(1);
          }
          break;
        }
        case 'C': break;
        case 'b': gxFlags = 1; break;
        case 'B':
        case 'P':
          gxFlags = letter == 'B' ? 0x4000 : 0x8000;
          if (values == nullptr || values[0] == nullptr) {
            const bool base = letter == 'B';
            dprintfx(0x83, 43, 3,
                     "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s "
                     "option.\n",
                     MyName, base ? "base partition list" : "partition list",
                     base ? "A base partition list" : "A partition list", base ? "-B" : "-P");
            usage(1);
          }
          // Copies the names, since the option values are released at the end of this turn. A
          // repeated option starts the list afresh.
          gxNames.clear();
          for (char** v = values; *v; ++v) gxNames.push_back(*v);
          break;
        default: usage(1);
      }
      if (letter != '@') seen[letter] = 1;
      opt.freelist();
    }
  }
  const bool clusterInfo = seen['C'] != 0;
  const bool grallix = gxFlags != 0;
  const bool xOption = seen['X'] != 0;
  // Under -X the names go out as written, not as this machine resolves them. This waits until all
  // options are read, because -X may follow the hosts. The array changes owner, and hostsWritten
  // is cleared so that the final freeList does not free it twice.
  if (xOption) {
    freeList(hosts);
    hosts = hostsWritten;
    hostsWritten = nullptr;
  }
  const bool haveHosts = hosts && hosts[0];

  string localMcName;
  string clusterName;
  if (localMc) {
    localMcName = localMc->name;
    clusterName = localMc->name;
  }

  MACH_STATUS_SUMMARY** summary = nullptr;
  ARCH_OPSYS_SUMMARY** archSummary = nullptr;
  // Both records start zeroed and are refilled for each machine, so the cleanup after the loop
  // works on null pointers when neither was used.
  MACH_STATUS_LONG longRecord{};
  ADAPTER_STATUS_LONG adapterRecord{};
  // An -X that leaves no cluster in the list still gets one pass, over the local cluster.
  const int passes = xOption && clusters.size() > 0 ? clusters.size() : 1;
  for (int pass = 0; pass < passes; ++pass) {
    // Cleared first, then set for a named cluster, so a pass never inherits the previous target.
    // This must come before the requests, since ProcessClusterInfo reads the variable.
    setenv("ZQ_CLUSTER_LIST", "", 1);
    cluster_is_remote = 0;
    if (xOption && clusters.size() > 0) {
      clusterName = clusters[pass];
      setenv("ZQ_CLUSTER_LIST", clusterName.data(), 1);
      cluster_is_remote = 1;
    }
    if (xOption)
      dprintfx(0x83, 1, 135, "=================== Cluster %1$s ====================================\n\n",
               clusterName.data());
    // Done at the top of the pass because many paths leave the body early with continue and would
    // skip a reset at the bottom.
    ResetArchOpsysSummary(&archSummary);

    // -C gets its data from the job queue daemons, so it branches off before the central manager
    // is asked.
    if (clusterInfo) {
      ProcessClusterInfo(hosts, local);
      continue;
    }

    ZqQueryCluster clusterQuery;
    if (clusterQuery.setRequest(1, nullptr, 0, 0) != 0) InternalErrors();
    int count = 0, rc = 0;
    ZqCluster* cluster = clusterQuery.firstCluster(nullptr, &count, &rc);
    if (cluster == nullptr) {
      if (rc == QUERY_NOT_AUTHORIZED)
        dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                 MyName, MyName);
      else if (xOption && clusterName != localMcName) {
        dprintfx(0x83, 15, 154,
                 "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in "
                 "cluster %3$s.\n",
                 MyName, "Zorq_negotiator", clusterName.data());
        // What the other cluster's daemons said of it.
        printLibraryError();
      } else
        dprintfx(0x83, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 MyName, "Zorq_negotiator", cmHostName());
      set_rc(1);
      continue;
    }
    // The request is for one cluster record, so another count means the data cannot be relied on.
    // Unlike a cluster that does not answer, this ends the remaining passes, but the break still
    // reaches the cleanup below.
    if (count != 1) {
      dprintfx(0x83, 15, 109,
               "%1$s: 2512-300 Program encountered an error while processing data received from "
               "the central manager.\n",
               MyName);
      set_rc(1);
      break;
    }
    negotiatorIntervalDisabled = cluster->negotiator_interval <= 0 ? 1 : 0;
    // The serving manager named in the record comes first, then the one the process knows. With
    // neither, activeCM keeps its earlier value.
    if (cluster->active_cm.length()) {
      if (cluster->central_managers.size() > 0) CentralManager = cluster->central_managers[0];
      setActiveCM(cluster->active_cm.data());
    } else if (cmHostName()[0]) {
      setActiveCM(cmHostName());
    }

    if (mode == FLOATING) {
      // Tested only now because the hosts may come after -F on the command line.
      if (haveHosts) {
        dprintfx(0x83, 15, 108,
                 "%1$s: 2512-299 If -F option is specified then a host list can not be "
                 "specified.\n",
                 MyName);
        usage(1);
      }
      ProcessClusterResourceInfo(cluster);
      continue;
    }
    if (grallix) {
      if (cluster->grallix_enabled == 0) {
        dprintfx(0x83, 15, 155, "%1$s: 2512-305 Support for Grallix is not enabled.\n", MyName);
        set_rc(1);
      } else if (cluster->grallix_active == 0) {
        dprintfx(0x83, 15, 156, "%1$s: 2512-306 The Grallix system is not active.\n", MyName);
        set_rc(1);
      } else {
        // The -B or -P names as given ("all" among them, passed on like any name).
        std::vector<char*> names;
        for (std::string& n : gxNames) names.push_back(n.data());
        names.push_back(nullptr);
        // -b passes no names. For -B and -P the array is null-ended and points into gxNames, which
        // outlives the call. LONG can only come from -l together with -b, as the other two refuse
        // -l.
        ProcessGrallixResourceInfo(gxFlags == 1 ? nullptr : names.data(), gxFlags, mode == LONG ? 1 : 0);
      }
      continue;
    }

    // The global points at a vector that lives for this pass only, so it has to be set back to
    // null on each way out of the pass from here on. The vector is filled just for the long,
    // adapter and resource listings.
    Vector<string> scheduleBy(0, 5);
    schedule_by_resources_list = &scheduleBy;
    // The summary describes the whole cluster, so it is dropped as soon as single hosts are asked
    // for.
    const bool summaryOn = (mode == STANDARD || mode == FORMAT) && !haveHosts;
    if (summaryOn) {
      FreeMachStatusSummary(summary);
      summary = CreateMachStatusSummary(cluster);
    }
    const bool full = mode == LONG || mode == ADAPTERS || mode == RESOURCES;
    if (full)
      for (int i = 0; i < cluster->schedule_by_resources.size(); ++i)
        scheduleBy.insert(cluster->schedule_by_resources[i]);
    ZqQueryMachines machineQuery;
    // Request 64 goes with the host array, request 1 with no filter.
    if (machineQuery.setRequest(haveHosts ? 64 : 1, haveHosts ? hosts : nullptr, full ? 0 : 1, 0) <
        0) {
      if (Cmd_Debug) dprintfx(3, "ZqQueryMachines::setRequest() failed. error code = %d\n", -1);
      InternalErrors();
    }
    int mcount = 0, mrc = 0;
    ZqMachine* machine = machineQuery.firstMachine(nullptr, &mcount, &mrc);
    if (machine == nullptr || mcount == 0) {
      // An answer without machines is a valid result: it is reported, but the exit status stays
      // untouched.
      if (mrc >= 0 || mrc == QUERY_NOTHING_FOUND) {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
      } else {
        if (mrc == QUERY_NOT_AUTHORIZED)
          dprintfx(0x83, 1, 158,
                   "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName,
                   MyName);
        else
          dprintfx(0x83, 15, 112,
                   "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon "
                   "on host %3$s.\n",
                   MyName, "Zorq_negotiator", activeCM ? activeCM : "");
        set_rc(1);
      }
      schedule_by_resources_list = nullptr;
      continue;
    }

    Vector<string> unlisted(0, 5);
    // One zeroed slot more than the machines announced keeps the array null-ended, as the listing
    // functions expect. With three machines, slots 0 to 2 are filled and slot 3 stays null.
    auto** records =
        static_cast<MACH_STATUS_SHORT**>(calloc(static_cast<size_t>(mcount + 1), sizeof(void*)));
    if (records == nullptr) OutOfMemory();
    int n = 0;
    for (; machine; machine = machineQuery.nextMachine()) {
      // Long and adapter listings print each machine as it arrives, in the order of the answer.
      // Nothing is added to records, so n stays 0 and the freeing loop below has nothing to do.
      if (mode == LONG) {
        DisplayLongFormat(nullptr);
        CreateMachStatusLong(machine, &longRecord, clusterName, cluster);
        DisplayLongFormat(&longRecord);
        continue;
      }
      if (mode == ADAPTERS) {
        DisplayAdapterLongFormat(nullptr);
        CreateAdapterStatusLong(machine, &adapterRecord);
        DisplayAdapterLongFormat(&adapterRecord);
        continue;
      }
      // Guards the array, and its null end, in case more machines arrive than the count announced.
      if (n >= mcount) break;
      auto* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
      if (r == nullptr) OutOfMemory();
      CreateMachStatusShort(machine, r, clusterName);
      records[n++] = r;
      if (summaryOn) {
        UpdateMachStatusSummary(r, summary, unlisted);
        if (AppendToArchOpsysSummary(machine, &archSummary) != 0) {
          if (Cmd_Debug) dprintfx(3, "Error encountered in creating zqstatus summary table. Exiting\n");
          InternalErrors();
        }
      }
    }
    if (mode != LONG && mode != ADAPTERS) {
      // The elements sorted are pointers, so Name_Comp receives pointers to record pointers.
      qsort(records, static_cast<size_t>(n), sizeof(MACH_STATUS_SHORT*), Name_Comp);
      switch (mode) {
        case STANDARD: ListStandard(records, n); break;
        case FORMAT: ListUserFormat(records, n, codes, ncodes); break;
        case RAW: ListRawFormat(records, n, codes, ncodes); break;
        case RESOURCES: ListResources(records, n); break;
        case MCMS: ListMCMs(records, n); break;
        default: break;
      }
    }
    if (summaryOn) {
      NewLine();
      DisplaySummary(summary, archSummary, unlisted, clusterName, cluster);
    }
    for (int i = 0; i < n; ++i) {
      // Releases what the record's fields own; the record was allocated separately and needs its
      // own free.
      FreeMachStatusShort(records[i]);
      free(records[i]);
    }
    free(records);
    schedule_by_resources_list = nullptr;
  }

  FreeMachStatusSummary(summary);
  ResetArchOpsysSummary(&archSummary);
  FreeMachStatusLong(&longRecord);
  free(adapterRecord.machine_name);
  free(adapterRecord.adapter_text);
  freeList(hosts);
  freeList(hostsWritten);
  if (localMc) localMc->rel_ref("zqstatus main");
  fflush(stdout);
  // The default printer is detached before the two references are given back, so it cannot point
  // at a released printer.
  Printer::setDefPrinter(nullptr);
  out->rel_ref();
  err->rel_ref();
  return get_rc();
}
