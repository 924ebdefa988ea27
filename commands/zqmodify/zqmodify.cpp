// zqmodify: changes one attribute of one queued job step through the central manager: its
// consumable CPUs or memory, its wall clock limits, class, account, system priority,
// preemptability, or one of a fixed set of job command file keywords. With -X the request goes
// to each cluster named, one call each.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/UsagePieces.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/expr/ExprStmtContext.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/Version.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// The command line is read twice with getopt: a first pass only answers -H and -v, and a second
// fills one Change and collects the clusters named with -X. The checking helpers either return a
// usable value or end the run, so a Change that reaches the request has passed its checks. main
// then points a ZqModifyParm at the storage inside that Change and calls zq_modify once per
// cluster, passing the cluster through the environment variable ZQ_CLUSTER_LIST. A refusal is
// remembered while the loop goes on; any other failure ends the run there.
char cmdName[] = "zqmodify";

using namespace usage_piece;
// Each piece holds a message number, a text and, where it is given, a message set. The usage line
// and most help headings share these pieces, so a change here shows up in both.
constexpr UsagePiece QUIET{65, " -q"}, X_OPT{30, " -X cluster_name", 38},
    C_OPT{14, " -c consumable_cpus", 38}, M_OPT{15, " -m consumable_real_memory", 38},
    W_OPT{20, " -W wclimit_add_min", 38}, CLASS_OPT{21, " -C job_class", 38},
    A_OPT{22, " -a account_no", 38}, S_OPT{28, " -s q_sysprio", 38},
    P_OPT{26, " -p {preempt|nopreempt}", 38}, K_OPT{32, " -k keyword=value", 38},
    JOBSTEP{69, " jobstep"};

// Used for a malformed command line; a bad value goes through invalid and notSent instead, which
// print no usage text.
[[noreturn]] void usage(int status) {
  print_usage_pieces(cmdName, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, QUIET,
                               CLOSE, OPEN, X_OPT, CLOSE, OPEN_BRACE, C_OPT, BAR, M_OPT, BAR,
                               W_OPT, BAR, CLASS_OPT, BAR, A_OPT, BAR, S_OPT, BAR, P_OPT, BAR,
                               K_OPT, CLOSE_BRACE, JOBSTEP, CLOSE_BRACE});
  exit(status);
}

void text(int set, int number, const char* t) { dprintfx(0x83, set, number, "%s", t); }
void lines(const char* t) { dprintfx(3, "%s", t); }

#define INDENT "\t        "

// Prints everything and exits with 0, so callers need no code after it.
[[noreturn]] void help() {
  print_usage_pieces(cmdName, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, QUIET,
                               CLOSE, OPEN, X_OPT, CLOSE, OPEN_BRACE, C_OPT, BAR, M_OPT, BAR,
                               W_OPT, BAR, CLASS_OPT, BAR, A_OPT, BAR, S_OPT, BAR, P_OPT, BAR,
                               K_OPT, CLOSE_BRACE, JOBSTEP, CLOSE_BRACE});
  lines("\n");
  text(1, 61, "Options:");
  lines("\n\n");
  text(1, 63, HELP_QUESTION.text);
  lines("\n\n");
  text(1, 62, HELP_HELP.text);
  lines("\n\n");
  text(1, 119, HELP_VERSION.text);
  lines("\n\n");
  text(1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
  lines("\n\n");
  // The heading brings its own message set, while the number belongs to the body, which the loop
  // below prints from set 38.
  struct Paragraph {
    UsagePiece heading;
    int number;
    const char* body;
  };
  const Paragraph paragraphs[] = {
      {X_OPT, 31,
       "     Indicates that the job step specified by jobstep should be modified\n"
       "     in the remote cluster specified by cluster_name.\n\n"},
      {C_OPT, 17,
       "     Specifies the consumable cpu value.\n\n"
       INDENT "Allows the CPU resource requirement to be reset to the specified value.\n"
       INDENT "This value can be any integer equal or greater than zero (0) and should\n"
       INDENT "follow the rules for the resources keyword in the job command file.\n\n"},
      {M_OPT, 18,
       "     Specifies the consumable real memory value.\n\n"
       INDENT "Allows the real memory requirement to be reset to the specified value.\n"
       INDENT "No units should be specified, as megabytes (MB) is assumed.\n"
       INDENT "This value can be any integer greater than zero (0) and should\n"
       INDENT "follow the rules for the resources keyword in the job command file.\n\n"},
      {W_OPT, 23,
       "     Specifies the additional time in minutes to add to the wall clock limits.\n\n"
       INDENT "Both the hard and soft limits will be increased by the specified value.\n"
       INDENT "This value can be any integer greater than 0.\n\n"
       INDENT "The increase will only be effective if a limit is originally set and\n"
       INDENT "not already exceeded. Please avoid making this modification right before\n"
       INDENT "a limit is going to expire. Due to the inter-daemon communication delays,\n"
       INDENT "a last minute modification may not succeed, even when it appears to be successful.\n\n"},
      {CLASS_OPT, 24,
       "     Specifies the job class name.\n\n"
       INDENT "Allows the job class name to be reset to the specified value.\n\n"},
      {A_OPT, 25,
       "     Specifies the account number.\n\n"
       INDENT "Allows the account number to be reset to the specified value.\n\n"},
      {S_OPT, 29,
       "     For Backfill scheduling only, specifies the system priority.\n\n"
       "Allows the system priority of the step to be modified.\n\n"},
      {{26, " -p preempt|nopreempt", 38}, 27,
       "     For Backfill scheduling only, specifies if the job step is preemptable.\n\n"
       "Allows the job step to be marked as preemptable or non preemptable.\n\n"},
      {{32, " -k keyword=value ..", 38}, 33,
       "     Allows an arbitrary JCF keyword to be changed.\n\n"
       "     Valid values for 'keyword' are:\n"
       "          account_no\n          gx_connection\n          gx_partition\n"
       "          gx_rotate\n          gx_shape\n          gx_size\n          gx_requirements\n"
       "          class\n          cluster_option\n          consumableCpus\n"
       "          consumableMemory\n          node_resources\n          preemptable\n"
       "          resources\n          sysprio\n          wclimit_add\n          dstg_resources\n"},
  };
  for (const Paragraph& p : paragraphs) {
    text(p.heading.set, p.heading.number, p.heading.text);
    lines("\n\n");
    text(38, p.number, p.body);
  }
  text(38, 19,
       " jobstep\n\n"
       "Is the name of a job step to be modified using the form host.jobid.stepid\n"
       "host   : the name of machine to which the job was submitted.\n"
       "The default is the local machine.\n"
       "jobid  : the job ID assigned to the job when it was submitted\n"
       "using the zqsubmit command. jobid is required.\n"
       "stepid : the step ID assigned to the job when it was submitted\n"
       "using the zqsubmit command. stepid is required.\n");
  exit(0);
}

// The common way out for requests given up before or during sending, always with status 1.
[[noreturn]] void notSent() {
  dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorqen.\n", cmdName);
  exit(1);
}

// Never returns, which lets the helpers below call it in the middle of a check and carry on as if
// the value were good.
[[noreturn]] void invalid(const char* value, const char* name) {
  dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
           cmdName, value, name);
  notSent();
}

// The change: its kind and its value in the tool's own storage.
struct Change {
  // Selects the attribute and also which of the three members below holds the value. The numbers
  // are assigned in keywordChange and in the option switch of main, and the two must agree:
  // consumable CPUs, for example, are 1 in both.
  int kind = 0;
  int number = 0;
  int64_t wide = 0;
  std::string text;
  // Returns a pointer into this object, so the Change must outlive the request and stay unmodified
  // while it is in use. Text kinds give the string, kind 2 gives the 64-bit member and the rest
  // give the int. A new kind with a wide value would need its own case here.
  void* value() {
    if (zq_modify_kind_is_text(kind)) return const_cast<char*>(text.c_str());
    return kind == 2 ? static_cast<void*>(&wide) : static_cast<void*>(&number);
  }
};

// Digits only, within 32 bits (above 0 when positive is set).
int digits32(const char* value, const char* name, bool positive = false) {
  // Text with anything but digits sets err without being converted, so one test below covers bad
  // characters and overflow alike. With positive set, 0 is refused as well; without it, 0 is a
  // valid value.
  int err = 0;
  const int n = IsStringOfDigits(value) ? atoi32x(value, &err) : (err = 1, 0);
  if (err != 0 || (positive && n < 1)) invalid(value, name);
  return n;
}

int64_t digits64(const char* value, const char* name) {
  if (!IsStringOfDigits(value)) invalid(value, name);
  // strtoll sets errno on overflow but does not clear it on success, so it has to be zeroed first.
  // For 9223372036854775808, one above the largest value, ERANGE is set and the input is refused.
  errno = 0;
  const long long n = strtoll(value, nullptr, 10);
  if (errno == ERANGE) invalid(value, name);
  return n;
}

// atoi32x takes the number, and after lead (white space and signs the caller allows) only
// digits remain.
int sysprio(const char* value, const char* name, bool keyword) {
  int err = 0;
  const int n = atoi32x(value, &err);
  // Walks over the lead only to check what follows it; the number itself was taken from the full
  // text. With -s, -5 is accepted but +5 is not, because the plus sign is left for the digit test.
  // With -k sysprio=+5 the sign is skipped and 5 is accepted. In both forms 5x fails.
  const char* p = value;
  if (keyword)
    while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-' || (keyword && *p == '+')) ++p;
  if (err != 0 || !IsStringOfDigits(p)) invalid(value, name);
  return n;
}

// A word value of a keyword, compared without regard to case.
int word(const char* value, const char* keyword, std::initializer_list<std::pair<const char*, int>> words) {
  // The number beside the matching word becomes the value; when no word matches, invalid ends the
  // run.
  for (const auto& [w, n] : words)
    if (strcasecmp(value, w) == 0) return n;
  invalid(value, keyword);
}

// The Grallix requirements must mention Memory and evaluate, with Memory 0, to a truth value.
void checkRequirements(const char* value, const char* keyword) {
  // A plain text search in upper or lower case, done before an expression context is built.
  if (strcasestr(value, "memory") == nullptr) invalid(value, keyword);
  CONTEXT* ctx = create_context();
  // Gives Memory a value in the context, so that a requirement which refers to it can be evaluated
  // here.
  EXPR* memory = scan("Memory = 0");
  store_stmt_c(memory, ctx);
  free_expr(memory);
  // Turns the requirement into an assignment, so that evaluating the name DUMMY evaluates the
  // requirement. For (Memory > 1024) the statement is DUMMY = (Memory > 1024), which is false with
  // Memory 0 and still accepted: only the type of the result is tested, not whether it holds.
  const std::string statement = std::string("DUMMY = ") + value;
  EXPR* dummy = scan(statement.c_str());
  // Stays false when the text cannot be scanned, so a syntax error and a result of the wrong type
  // are refused in the same way.
  bool good = false;
  if (dummy != nullptr) {
    store_stmt_c(dummy, ctx);
    free_expr(dummy);
    int err = 0;
    ELEM* result = eval_c("DUMMY", ctx, nullptr, nullptr, &err);
    good = result != nullptr && result->type == 21;
    free_elem(result);
  }
  free_context(ctx);
  if (!good) invalid(value, keyword);
}

void keywordChange(const char* argument, Change& c) {
  string kw, val;
  // Any answer but 1 means that the argument could not be split into keyword and value. That
  // counts as a usage error, while an unknown keyword at the end of this function ends through
  // notSent.
  if (get_keyword_value_pair(argument, &kw, &val) != 1) {
    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", cmdName, argument);
    usage(1);
  }
  // Both pointers refer to the local strings above and are valid only inside this function. Text
  // values survive because assigning them to c.text makes a copy.
  const char* k = kw.data();
  const char* v = val.data();
  // Most keywords are compared without regard to case. resources, node_resources and
  // cluster_option use exact, so Resources=... is reported as an invalid keyword.
  auto is = [&](const char* name) { return strcasecmp(k, name) == 0; };
  auto exact = [&](const char* name) { return strcmp(k, name) == 0; };
  if (is("consumableCpus")) {
    c.kind = 1;
    c.number = digits32(v, k);
  } else if (is("consumableMemory")) {
    c.kind = 2;
    // Limited to 32 bits here, whereas -m accepts 64. The value still goes into the wide member,
    // because that is the one value() hands out for kind 2.
    c.wide = digits32(v, k);
  } else if (is("wclimit_add")) {
    c.kind = 3;
    // Zero is refused here because an added limit must be at least one minute.
    c.number = digits32(v, k, true);
  } else if (is("class")) {
    c.kind = 4;
    c.text = v;
  } else if (is("account_no")) {
    c.kind = 5;
    c.text = v;
  } else if (is("preemptable")) {
    c.kind = 6;
    // Gives the same numbers as -p, where the words are preempt and nopreempt.
    c.number = word(v, k, {{"yes", 1}, {"no", 0}});
  } else if (is("sysprio")) {
    c.kind = 7;
    c.number = sysprio(v, k, true);
  } else if (is("gx_size")) {
    c.kind = 8;
    c.number = digits32(v, k);
  } else if (is("gx_shape")) {
    // The parsed dimensions only prove that there are three of them; what is sent is the text as
    // typed.
    int dims[3] = {0, 0, 0};
    if (parseDimension(v, dims, 3) != 3) invalid(v, k);
    c.kind = 9;
    c.text = v;
  } else if (is("gx_connection")) {
    c.kind = 10;
    c.number = word(v, k, {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}});
  } else if (is("gx_partition_type")) {
    c.kind = 18;
    c.number = word(v, k, {{"HPC", 0}, {"HTC_SMP", 1}, {"HTC_DUAL", 2}, {"HTC_VN", 3}, {"HTC_LINUX_SMP", 4}});
  } else if (is("gx_user_list")) {
    c.kind = 19;
    c.text = v;
  } else if (is("gx_partition")) {
    c.kind = 11;
    c.text = v;
  } else if (is("gx_rotate")) {
    c.kind = 12;
    c.number = word(v, k, {{"true", 1}, {"false", 0}});
  } else if (is("gx_requirements")) {
    // Ends the run if the expression is not acceptable, so the lines after it see only a checked
    // value.
    checkRequirements(v, k);
    c.kind = 13;
    c.text = v;
  } else if (exact("resources")) {
    c.kind = 14;
    c.text = v;
  } else if (is("dstg_resources")) {
    c.kind = 17;
    c.text = v;
  } else if (exact("node_resources")) {
    c.kind = 15;
    c.text = v;
  } else if (exact("cluster_option")) {
    c.kind = 16;
    c.text = v;
  } else {
    dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", cmdName, argument);
    notSent();
  }
}

// -X name: the clusters of the multicluster this one is in.
void addCluster(const char* name, SimpleVector<string>& clusters) {
  // The comparison is exact, so only the lower-case word is caught here.
  if (strcmp(name, "any") == 0) {
    dprintfx(0x83, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
             cmdName, name);
    usage(1);
  }
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  ZqMCluster* mc = local.getMCluster();
  if (mc == nullptr) {
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", cmdName);
    exit(1);
  }
  // The multicluster was needed only to learn that one exists. The reference is given back at once
  // and mc is not used afterwards.
  mc->rel_ref("zqmodify -X");
  char* list[] = {const_cast<char*>(name), nullptr};
  char** cursor = list;
  GetClusters(&cursor, &local, clusters);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = cmdName;
  ToolPrinterForm form;
  form.err = false;
  form.discard = true;
  ToolPrinters printers = tool_printers(cmdName, form);
  tool_check_ascii(argc, argv, cmdName);
  if (tool_asks_usage(argc, argv, 0)) usage(0);
  // -H and -v are answered before the configuration is read, as in every other tool.
  opterr = 0;
  // This pass reacts to two letters and skips the rest, unknown options included; with opterr at 0
  // it also stays silent about them. Its option string must match that of the second pass, or the
  // two would disagree about which words are values: in -a -H the -H is the account number, not a
  // request for help.
  for (int c; (c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1;) {
    if (c == 'v') exit(print_version_line(cmdName) == 0 ? 0 : 1);
    if (c == 'H') help();
  }
  optind = 0;  // the whole reset of glibc's reader, for the pass that reads the options
  ApiProcess* process = nullptr;
  tool_make_or_exit(printers.out, printers.out, [&] { process = ApiProcess::create(1); });
  // Without a configuration there is nothing to send to, so the run stops before the options that
  // depend on one, such as -X, are read.
  if (!process->configured()) {
    zq_print_no_config(cmdName);
    exit(1);
  }

  bool quiet = false;
  // Counts the options that change something; -q and -X are not among them.
  int modifications = 0;
  Change change;
  SimpleVector<string> clusters;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
    // The second change is refused as soon as its letter is read, before its value is checked, and
    // the message names that second option. With -c 2 -m 100 the run stops at -m. Repeating the
    // same option is refused too.
    if (strchr("cmWCaspk", c) != nullptr && ++modifications > 1) {
      dprintfx(0x83, 1, 31,
               "%1$s: 2512-039 The -%2$c option is not compatible with any of the following "
               "options: %3$s.\n",
               cmdName, c, "-x, -c, -m, -W, -C, -a, -s, -p");
      usage(1);
    }
    switch (c) {
      case 'q': quiet = true; break;
      case 'v': exit(print_version_line(cmdName) == 0 ? 0 : 1);
      case 'H': help();
      case 'X': addCluster(optarg, clusters); break;
      case 'c':
        change.kind = 1;
        change.number = digits32(optarg, "ConsumableCpus");
        break;
      case 'm':
        change.kind = 2;
        change.wide = digits64(optarg, "ConsumableMemory");
        break;
      // A number outside the int range is brought to the nearest end, so 5000000000 becomes
      // 2147483647 instead of wrapping. The wclimit_add keyword of -k is stricter and takes only
      // digits from 1 up.
      case 'W':
        change.kind = 3;
        // The text's numeric value, unchecked: the central manager judges the minutes.
        change.number = static_cast<int>(std::clamp<long long>(atoll(optarg), INT32_MIN, INT32_MAX));
        break;
      case 'C':
        change.kind = 4;
        change.text = optarg;
        break;
      case 'a':
        change.kind = 5;
        change.text = optarg;
        break;
      // With the last argument false, leading blanks and a plus sign are refused; a minus sign is
      // allowed.
      case 's':
        change.kind = 7;
        change.number = sysprio(optarg, "q_sysprio", false);
        break;
      case 'p':
        change.kind = 6;
        change.number = word(optarg, "Preemptable", {{"preempt", 1}, {"nopreempt", 0}});
        break;
      case 'k': keywordChange(optarg, change); break;
      default: usage(1);
    }
  }
  // One job step, and one change to make to it.
  if (optind + 1 != argc || modifications == 0) usage(1);

  // Holds only a pointer to the value, which stays in change until the loop is done.
  ZqModifyParm parm;
  parm.kind = change.kind;
  parm.value = change.value();
  // Both arrays end with a null pointer and carry one entry each: one change for one step. glibc's
  // getopt moves the operands behind the options, so the step is found at optind wherever it was
  // typed.
  ZqModifyParm* parms[] = {&parm, nullptr};
  char* steps[] = {argv[optind], nullptr};
  // putenv keeps the pointer it is given instead of copying the text, so both buffers must last as
  // long as the environment does; hence static.
  static char listEmpty[] = "ZQ_CLUSTER_LIST=";
  static std::string listText;
  // Without -X the loop runs once, and that call is made with the environment as the user set it.
  const int passes = clusters.size() > 0 ? clusters.size() : 1;
  bool refused = false;
  for (int i = 0; i < passes; ++i) {
    if (clusters.size() > 0) {
      // Rewriting this string is possible because the previous round ended by putting listEmpty
      // into the environment in its place. Changing it while it was still installed would alter
      // the environment directly.
      listText = std::string("ZQ_CLUSTER_LIST=") + clusters[i].data();
      putenv(listText.data());
    }
    ZqError* error = nullptr;
    const int result = zq_modify(ZQ_API_VERSION, &error, parms, steps);
    // Done before the result is looked at, so that no way out of the loop body leaves the cluster
    // name behind. The variable remains set, with an empty value.
    putenv(listEmpty);
    if (result == 0) {
      if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorqen.\n", cmdName);
      delete error;
      continue;
    }
    // The central manager refused the change: its reasons, each naming the step, are the
    // answer; the other clusters are still asked.
    if (result == ZQ_MODIFY_REFUSED) {
      // Prints the reasons; the returned buffer is the caller's to delete. The run goes on with
      // the next cluster, but its exit status will be 1 even if the others accept the change.
      delete[] zq_error(&error, 1);
      delete error;
      refused = true;
      continue;
    }
    // Any other failure ends the run here, so clusters later in the list are not asked. Requests
    // already sent to earlier clusters stand.
    delete[] zq_error(&error, 1);
    delete error;
    notSent();
  }
  tool_release_printers(printers);
  return refused ? 1 : 0;
}
