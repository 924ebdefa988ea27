/*
 * Rebuilds the builder's steps from the text of a job command file or NQS script. build_restore
 * reads the file within a size bound and hands the text to restoreText, which holds off directory
 * changes while restoreStatements parses it and walks the statements in order. Simple keywords go
 * through a table of Builder setters, the others through a switch that may check the value and
 * report a refusal. Statements act on the builder's current step, and a queue statement moves on
 * to the next. The script lines come from the same text and go into the first step at the end.
 */
#include "zorq_monitor/builder/JobReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "zqapi/model/JobKeywords.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The position of value among names, ignoring case; -1 when none.
int choice(const std::string& value, std::initializer_list<const char*> names) {
  // Several callers pass the returned position on as the option's code, so the order of the names
  // matters: "yes" among {"no", "yes"} gives 1. The names must be lower case, as value alone is
  // folded.
  int i = 0;
  for (const char* n : names) {
    if (lower(value) == n) return i;
    ++i;
  }
  return -1;
}

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c & 0x80) return false;
  return true;
}

// The whole file, within the parser's bound; 0, or the errno of the failure.
int readBounded(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // The bound is tested after the append, so a text of exactly ZQ_JCF_MAX_BYTES passes, and a
    // longer one overshoots by at most one buffer before it ends with EFBIG.
    if (static_cast<long>(text.size()) > ZQ_JCF_MAX_BYTES) {
      close(fd);
      return EFBIG;
    }
  }
  // errno is taken before close, which may change it. A directory can be opened for reading on
  // Linux but fails in read, so it is returned as an error here.
  const int e = n < 0 ? errno : 0;
  close(fd);
  return e;
}

// The shell lines of a job file's text: not "#" lines, not empty ones.
std::vector<std::string> scriptLines(const std::string& text) {
  std::vector<std::string> out;
  // A last line without a newline runs to the end of the text, and pos then lies past it, which
  // ends the loop. The test below looks at the first character alone: "#!/bin/sh" and "# @ queue"
  // are dropped, while a line with a blank before its "#" is kept.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

using TextSetter = void (Builder::*)(const char*);

struct Plain {
  int id;
  TextSetter set;
};

// Keywords whose text goes to the setter as it stands, with no check in this reader beyond the
// ASCII test. An id listed here does not reach the switch in restoreStatements, so a keyword that
// needs a check or a second setter belongs there instead.
const Plain kPlain[] = {
    {KW_EXECUTABLE, &Builder::cmdSetExecutable}, {KW_ARGUMENTS, &Builder::cmdSetParameters},
    {KW_INPUT, &Builder::cmdSetStdin}, {KW_OUTPUT, &Builder::cmdSetStdout},
    {KW_ERROR, &Builder::cmdSetStderr}, {KW_INITIALDIR, &Builder::cmdSetWorkdir},
    {KW_NOTIFY_USER, &Builder::cmdSetNotifyUser}, {KW_ENVIRONMENT, &Builder::cmdSetEnvironment},
    {KW_SHELL, &Builder::cmdSetShell}, {KW_USER_PRIORITY, &Builder::cmdSetPriority},
    {KW_CLASS, &Builder::cmdSetClass}, {KW_IMAGE_SIZE, &Builder::cmdSetImageSize},
    {KW_CPU_LIMIT, &Builder::cmdSetCpuLimit}, {KW_DATA_LIMIT, &Builder::cmdSetDataLimit},
    {KW_CORE_LIMIT, &Builder::cmdSetCoreLimit}, {KW_FILE_LIMIT, &Builder::cmdSetFileLimit},
    {KW_STACK_LIMIT, &Builder::cmdSetStackLimit}, {KW_RSS_LIMIT, &Builder::cmdSetRssLimit},
    {KW_ACCOUNT_NO, &Builder::cmdSetAccountNo}, {KW_COMMENT, &Builder::cmdSetComment},
    {KW_STEP_NAME, &Builder::cmdSetStepName}, {KW_DEPENDENCY, &Builder::cmdSetDependency},
    {KW_PARALLEL_PATH, &Builder::cmdSetParPath}, {KW_JOB_CPU_LIMIT, &Builder::cmdSetJobCPULimit},
    {KW_WALL_CLOCK_LIMIT, &Builder::cmdSetWallClockLimit}, {KW_NUMBER, &Builder::cmdSetNumber},
    {KW_CKPT_DIR, &Builder::cmdSetCkptDir}, {KW_CKPT_FILE, &Builder::cmdSetCkptFile},
    {KW_CKPT_TIME_LIMIT, &Builder::cmdSetCkptLimit},
    {KW_CKPT_EXECUTE_DIR, &Builder::cmdSetCkptExecDir}, {KW_AS_LIMIT, &Builder::cmdSetAsLimit},
    {KW_NPROC_LIMIT, &Builder::cmdSetNprocLimit}, {KW_MEMLOCK_LIMIT, &Builder::cmdSetMemlockLimit},
    {KW_LOCKS_LIMIT, &Builder::cmdSetLocksLimit}, {KW_NOFILE_LIMIT, &Builder::cmdSetNofileLimit},
    {KW_GROUP, &Builder::cmdSetGroup},
};

// The expression of a requirements or preferences statement; freed with the holder.
struct Scanned {
  // Null when the text does not scan as an expression, so users test it before looking inside.
  // Copying the holder is deleted because two holders would free the same expression.
  EXPR* e;
  explicit Scanned(const std::string& t) : e(scan(t.c_str())) {}
  ~Scanned() { free_expr(e); }
  Scanned(const Scanned&) = delete;
  Scanned& operator=(const Scanned&) = delete;
};

}  // namespace

std::vector<std::string> zqb_text_lines(const std::string& text) {
  std::vector<std::string> out;
  // "a\nb" gives "a\n" and "b\n", so a last line gains the newline it lacks, while a newline at
  // the very end adds no empty line. Blank lines inside the text are kept, unlike in scriptLines.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos) + "\n");
    pos = nl + 1;
  }
  return out;
}

bool cmdViewJob(const char* path, std::vector<std::string>& lines) {
  std::string text;
  if (readBounded(path, text) != 0) return false;
  lines = zqb_text_lines(text);
  // The + 1 leaves room for the newline that zqb_text_lines adds. One line over the bound empties
  // the whole result, while a failed read above leaves lines as the caller passed it.
  for (const std::string& l : lines)
    if (l.size() > static_cast<size_t>(ZQ_JCF_MAX_LINE) + 1) return lines.clear(), false;
  return true;
}

JobReader::JobReader(Builder& builder) : b(builder), expr(builder) {}

int JobReader::cmdGetScript(const char* path) {
  std::string text;
  // The failure is not reported here: the caller learns of it from the 0, and the script setter is
  // not reached.
  if (readBounded(path, text) != 0) return 0;
  b.cmdSetScript(scriptLines(text));
  return 1;
}

int JobReader::build_restore(const char* path, int defaults) {
  std::string text;
  const int err = readBounded(path, text);
  // A file beyond the size bound comes here too, with EFBIG as the number in the message.
  // Statements are not looked at on this path, so the steps stay as they were.
  if (err != 0) {
    b.report(210, zqb_format("2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n",
                             {path, std::to_string(err)}));
    return 0;
  }
  b.report(116, zqb_format("Setting Job Builder fields from %1$s.\n", {path}));
  return restoreText(text, path, defaults);
}

bool JobReader::read_input_file(const char* path) {
  // The fresh job is made before the file is opened, so a failed read does not bring the earlier
  // steps back. keep_fileid changes on success alone and otherwise still holds its former path.
  b.fresh_procs();
  if (build_restore(path, 0)) {
    keep_fileid = path;
    return true;
  }
  b.ui.dialog("error", "builder", 34, 25, zqb_format("Error reading input file, %1$s.", {path}));
  return false;
}

void JobReader::networkStatement(int trux, const std::string& value) {
  // A hook that is set takes over the whole statement, and nothing below is applied.
  if (set_network) return set_network(trux, value);
  const char* proto = trux ? "TRUX" : "MPI";
  b.cmdSetNet(proto);
  std::vector<std::string> parts;
  // Cuts the value at commas and trims the blanks around a part. Empty parts are kept so that
  // parts[0] stays the network name even when the value starts with a comma. A part is pushed
  // before the exit test, so parts[0] exists for an empty value too.
  for (size_t pos = 0;;) {
    const size_t c = value.find(',', pos);
    std::string t = value.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    const size_t s = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
    parts.push_back(s == std::string::npos ? "" : t.substr(s, e - s + 1));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  (b.*(trux ? &Builder::cmdSetTRUXNetType : &Builder::cmdSetMPINetType))(parts[0].c_str());
  const std::string button = std::string("*") + proto + "_";
  // Parts after the first are known by their words, not their place, so a usage left out does not
  // shift the mode. For network.MPI with "net0, shared, us, instances=2" the setters get "net0",
  // "*MPI_shared", "*MPI_US" and "2".
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& t = parts[i];
    if (t.empty()) continue;
    const std::string low = lower(t);
    if (low == "shared" || low == "not_shared") {
      b.cmdSetNetUsage((button + low).c_str());
    } else if (low == "us" || low == "ip") {
      b.cmdSetNetMode((button + (low == "us" ? "US" : "IP")).c_str());
    } else if (low == "low" || low == "average" || low == "high") {
      b.cmdSetNetSClass((button + t).c_str());
    } else if (low.rfind("instances=", 0) == 0) {
      (b.*(trux ? &Builder::cmdSetTruxInstances : &Builder::cmdSetMpiInstances))(t.substr(10).c_str());
    } else if (low.rfind("rcxtblocks=", 0) == 0) {
      (b.*(trux ? &Builder::cmdSetTruxRcxtBlocks : &Builder::cmdSetMpiRcxtBlocks))(t.substr(11).c_str());
    } else {
      b.report(276, zqb_format("2539-142  %1$s is not a valid adapter usage, mode, level, or "
                               "instance. It is ignored.\n",
                               {t}));
    }
  }
}

// The writer joins the Grallix memory item and the free-form part as "(Memory >= m) &&  (rest)"
// and a free-form part alone as " (rest)": read in those forms, each part goes back where it
// came from; any other line is the free-form part whole.
void JobReader::grallixFreeForm(const std::string& v) {
  // Must match the writer's text to the blank, including the two blanks after "&&". In "(Memory >=
  // 512) &&  (a)" the head is 11 characters long and join is found at 14, so mem is "512"; rest
  // starts after the 7 characters of join, at 21, and loses the final bracket, which leaves "a".
  const std::string head = "(Memory >= ", join = ") &&  (";
  if (v.rfind(head, 0) == 0 && v.back() == ')') {
    const size_t j = v.find(join);
    const std::string mem = j == std::string::npos ? "" : v.substr(head.size(), j - head.size());
    if (!mem.empty() && mem.find_first_not_of("0123456789.") == std::string::npos) {
      const std::string rest = v.substr(j + join.size(), v.size() - j - join.size() - 1);
      // Nothing is set until rest has scanned by itself. A line such as "(Memory >= 512) &&  (a)
      // || (b)" has the same head and tail but is cut to "a) || (b"; when that does not scan, the
      // line goes on to the cases below.
      Scanned r(rest);
      if (r.e != nullptr) {
        b.cmdSetGXReqMemory(mem.c_str());
        b.cmdSetGXRequirement(rest.c_str());
        return;
      }
    }
  }
  if (v.size() > 2 && v.front() == '(' && v.back() == ')') {
    // One group around the whole line: its inside, when that is an expression of its own.
    int depth = 0;
    // Ends at the bracket that closes the first one. For "(a) && (b)" that is 2, not the last
    // index 9, so the outer brackets are no pair and the line is kept whole; for "(a && b)" it is
    // 7, the last index, and the brackets may be taken off.
    size_t k = 0;
    for (; k < v.size(); ++k) {
      if (v[k] == '(') ++depth;
      if (v[k] == ')' && --depth == 0) break;
    }
    const std::string inner = v.substr(1, v.size() - 2);
    Scanned r(inner);
    if (k == v.size() - 1 && r.e != nullptr) return b.cmdSetGXRequirement(inner.c_str());
  }
  b.cmdSetGXRequirement(v.c_str());
}

int JobReader::restoreText(const std::string& text, const char* path, int defaults) {
  // A directory named in the file is kept in its step; the program's own stays where it is,
  // so that names the user gives later resolve as before.
  auto chdirWas = b.env.change_directory;
  b.env.change_directory = [](const char*) { return 0; };
  // restoreStatements has more than one return. Calling it from here brings them all back to the
  // line that reinstates the caller's handler.
  const int r = restoreStatements(text, path, defaults);
  b.env.change_directory = chdirWas;
  return r;
}

int JobReader::restoreStatements(const std::string& text, const char* path, int defaults) {
  std::vector<ZqJcfStatement> sts;
  std::string why;
  // An NQS script gives its options under their NQS names; the script itself is the job.
  const bool nqs = zq_job_file_kind(text.data(), text.size()) == ZQ_NQS_FILE;
  if (!(nqs ? zq_nqs_statements(text.data(), text.size(), sts, why)
            : zq_jcf_statements(text.data(), text.size(), sts, why))) {
    b.report(0, zqb_format("%1$s: %2$s.  The file is not read.\n", {path, why}));
    return 0;
  }
  // Clearing waits until the text has parsed, so a text refused above leaves the fields as they
  // were.
  b.Build_Dialogue_Clear();
  // The clear gives restart "no"; a file that names none is read back as naming none.
  b.BuilderProcs->restart.clear();
  b.saw_XEMSG089 = b.saw_XEMSG181 = b.saw_XEMSG182 = b.saw_XEMSG192 = b.saw_XEMSG103 =
      b.saw_XEMSG117 = b.saw_XINFO125 = 1;
  const std::string sched = lower(b.env.scheduler_type);
  const bool defaultSched = sched == "zq_default";
  const bool backfill = sched == "backfill" || sched == "gang";
  // show is true until the first queue statement and restricts job_name and cluster_list to the
  // first step. totalSeen records that a total_tasks statement has been accepted, for minModel
  // below.
  bool show = true, totalSeen = false;
  auto refused = [&](int number, const char* tmpl, const std::string& v) {
    b.report(number, zqb_format(tmpl, {v}));
  };
  auto notBySched = [&](const char* kw) {
    b.report(234, zqb_format("2539-155  The %1$s keyword from your input file is not supported "
                             "by the %2$s scheduler.  It is ignored.\n",
                             {kw, b.env.scheduler_type}));
  };
  // The node model that a node count stands for: 0 under zq_default, else 1, or 2 once total_tasks
  // has been read, so that a single node count after total_tasks does not undo the 2 set there. A
  // maximum count gives 1 even then.
  auto minModel = [&] { return defaultSched ? 0 : totalSeen ? 2 : 1; };
  auto maxModel = [&] { return defaultSched ? 0 : 1; };
  for (size_t i = 0; i < sts.size(); ++i) {
    const ZqJcfStatement& st = sts[i];
    const std::string& v = st.value;
    // Tested before the statement is acted on, so a refused line changes no field. The message
    // writes the line out again from its keyword and value, in the form of its file type.
    if (!ascii(st.keyword) || !ascii(v)) {
      b.report(238, zqb_format("2539-159 The input file contains non-ASCII characters,\n %1$s\n"
                               "This line will be ignored.\n",
                               {nqs ? "#QSUB " + st.keyword + (v.empty() ? "" : " " + v)
                                    : "# @ " + st.keyword + (st.queue ? "" : " = " + v)}));
      continue;
    }
    if (st.queue) {
      if (defaults) break;  // a skeleton file gives its first step only
      show = false;
      // A next step is made only when more statements follow, so a closing queue leaves no empty
      // step behind. A, queue, B, queue gives two steps: the first queue has index 1 of 4 and
      // makes one, the last has index 3 and does not.
      if (i + 1 < sts.size()) b.create_next_proc();
      continue;
    }
    // Both lookups give ids of the same KW_ set, so the table and the switch below serve either
    // file type.
    const int id = nqs ? zq_nqs_keyword_id(st.keyword) : zq_keyword_id(st.keyword);
    bool plain = false;
    for (const Plain& p : kPlain)
      if (p.id == id) {
        (b.*p.set)(v.c_str());
        plain = true;
      }
    if (plain) continue;
    switch (id) {
      case KW_NOTIFICATION: {
        const int c = choice(v, {"always", "complete", "error", "never", "start"});
        if (c < 0) refused(211, "2539-132  %1$s is not a valid notification option. It is ignored.\n", v);
        // The code is the word's place in the list above. An unknown word is reported and then set
        // as 1, complete.
        b.cmdSetNotification(c < 0 ? 1 : c);
        break;
      }
      case KW_CHECKPOINT: {
        int c = choice(v, {"no", "yes", "interval"});
        // Two more words are taken as other names: user_initiated becomes 1, yes, and
        // system_initiated becomes 2, interval. Words still unknown are reported and become 0, so
        // the setter gets a value from 0 to 2.
        if (c < 0 && lower(v) == "user_initiated") {
          b.report(281, "checkpoint = user_initiated is translated to yes.\n");
          c = 1;
        } else if (c < 0 && lower(v) == "system_initiated") {
          b.report(282, "checkpoint = system_initiated is translated to interval.\n");
          c = 2;
        } else if (c < 0) {
          refused(212, "2539-133  %1$s is not a valid checkpoint option. It is ignored.\n", v);
          c = 0;
        }
        b.cmdSetCheckpoint(c);
        break;
      }
      case KW_JOB_NAME:
        if (show) b.cmdSetJobName(v.c_str());
        break;
      case KW_STARTDATE: {
        const size_t blank = v.find(' ');
        if (blank == std::string::npos) break;
        const std::string first = v.substr(0, blank), second = v.substr(blank + 1);
        // Either order is accepted, told apart by a colon in the first part: "14:30 D" and "D
        // 14:30" both give the time 14:30 and the date D.
        const bool timeFirst = first.find(':') != std::string::npos;
        b.cmdSetStartTime((timeFirst ? first : second).c_str());
        b.cmdSetStartDate((timeFirst ? second : first).c_str());
        break;
      }
      case KW_REQUIREMENTS:
      case KW_PREFERENCES: {
        const bool req = id == KW_REQUIREMENTS;
        const int bad = req ? 214 : 217;
        const char* badText = req ? "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n"
                                  : "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n";
        Scanned s(v);
        if (s.e == nullptr) {
          refused(bad, badText, path);
          break;
        }
        int adapters = 0;
        // Gives the class of the expression and counts its Adapter terms. The adapter limits are
        // tested before the class, so a line that breaks them is refused whatever its class. Then
        // class 0 is handed to expr, class 4 is kept as the whole text, and other classes are
        // refused.
        const int cls = display_requirements(s.e, req ? ZQB_REQUIREMENTS : ZQB_PREFERENCES, adapters);
        b.found_adapter = adapters;
        if (req && adapters > 1) {
          b.report(215, "2539-136  Adapter can only occur once in a valid Requirements line.  The "
                        "\"Requirements\" line is ignored.\n");
        } else if (!req && adapters > 0) {
          refused(216, "2539-137  The \"Preference\" line in %1$s is ignored because Adapter "
                       "Preferences are not valid.\n", path);
        } else if (cls == 0) {
          expr.build_parse_requirements(s.e, req ? ZQB_REQUIREMENTS : ZQB_PREFERENCES, 1);
        } else if (cls == 4) {
          // A kept text with one Adapter is refused while the network toggle is on. The hook is
          // tested before the call because calling an empty std::function throws.
          if (req && adapters == 1 && network_toggle_on && network_toggle_on())
            b.report(232, "XEMSG153  The \"Requirements\" line is ignored because there is already a "
                          "network keyword in the job cmd file.\n");
          else
            (req ? b.cmdSetRequirement(v.c_str()) : b.cmdSetPreference(v.c_str()));
        } else {
          refused(bad, badText, path);
        }
        break;
      }
      case KW_RESTART: {
        const int c = choice(v, {"no", "yes"});
        if (c < 0) refused(213, "2539-134  %1$s is not a valid Restart option. It is ignored.\n", v);
        b.cmdSetRestart(c < 0 ? 0 : c);
        break;
      }
      case KW_HOLD:
        // The position serves as a test alone: the setter gets the word in lower case, and a
        // refused word does not reach it. node_usage and smt below work the same way.
        if (choice(v, {"user", "system", "usersys"}) < 0)
          refused(207, "2539-099 Hold, %1$s, is not valid.  It is ignored.\n", v);
        else
          b.cmdSetHold(lower(v).c_str());
        break;
      case KW_MIN_PROCESSORS:
        b.cmdSetMinNode(v.c_str());
        b.cmdSetNodeModel(minModel());
        break;
      case KW_MAX_PROCESSORS:
        b.cmdSetMaxNode(v.c_str());
        b.cmdSetNodeModel(maxModel());
        break;
      case KW_JOB_TYPE: {
        const int c = choice(v, {"serial", "parallel", "grallix", "mpich"});
        if (c < 0) refused(218, "2539-139  %1$s is not a valid job type option. It is ignored.\n", v);
        // A refused word sets the step's present code again, so the type stays what it was.
        b.cmdSetJobType(c < 0 ? b.BuilderProcs->job_type_code : c);
        break;
      }
      case KW_NETWORK_MPI_TRUX:
        // The combined keyword is marked first and then read as an MPI statement, so the built-in
        // reading uses the MPI setters and names starting with "*MPI_".
        b.cmdSetNetMPI_TRUX(1);
        networkStatement(0, v);
        break;
      case KW_NETWORK_MPI:
      case KW_NETWORK_TRUX:
        networkStatement(id == KW_NETWORK_TRUX, v);
        break;
      case KW_NODE: {
        // "2,4" gives the minimum 2 and the maximum 4. Without a comma, comma is npos and
        // substr(0, npos) is the whole value. The model is set again after a maximum and the later
        // call counts: under backfill, with total_tasks read before, "2" leaves model 2 but "2,4"
        // ends with 1.
        const size_t comma = v.find(',');
        b.cmdSetMinNode(v.substr(0, comma).c_str());
        b.cmdSetNodeModel(minModel());
        if (comma != std::string::npos) {
          b.cmdSetMaxNode(v.substr(comma + 1).c_str());
          b.cmdSetNodeModel(maxModel());
        }
        break;
      }
      case KW_NODE_USAGE:
        if (choice(v, {"shared", "not_shared", "slice_not_shared"}) < 0)
          refused(205, "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", v);
        else
          b.cmdSetNodeUsage(lower(v).c_str());
        break;
      case KW_TASKS_PER_NODE:
        if (defaultSched) {
          notBySched("tasks_per_node");
          break;
        }
        b.cmdSetTasksPerNode(v.c_str());
        b.cmdSetNodeModel(1);
        break;
      case KW_TOTAL_TASKS:
        if (defaultSched) {
          notBySched("total_tasks");
          break;
        }
        // Through the setter for every step: without the window's commit the first step
        // would otherwise lose it, and later steps get the same checks.
        b.cmdSetTotalTasks(v.c_str());
        // Model 2 is set unless the step has a blocking kind, so that the model 3 of an earlier
        // blocking statement stays.
        if (b.BuilderProcs->blocking_kind < 1) b.cmdSetNodeModel(2);
        totalSeen = true;
        break;
      case KW_PVM:
        b.report(148, zqb_format("%1$s: 2512-618 Version %2$s of Zorqen does not support %3$s.\n",
                                 {"build_restore", release, "PVM3"}),
                 26);
        break;
      case KW_BLOCKING:
        if (!backfill) {
          notBySched("blocking");
        } else if (!v.empty() && isdigit(static_cast<unsigned char>(v[0])) &&
                   v.find_first_not_of("0123456789") == std::string::npos) {
          // A value of digits alone is kind 2, and its text is stored straight in the step;
          // "unlimited" is kind 3 and has no number to store. Values such as "-4" or "4 x" fail
          // the digit test and are refused. Both kinds select node model 3.
          b.cmdSetBlocking(2);
          b.BuilderProcs->blocking = v;
          b.cmdSetNodeModel(3);
        } else if (lower(v) == "unlimited") {
          b.cmdSetBlocking(3);
          b.cmdSetNodeModel(3);
        } else {
          refused(260, "2539-180 Blocking, %1$s, is not valid.  It is ignored.\n", v);
        }
        break;
      case KW_TASK_GEOMETRY:
        if (!backfill) {
          notBySched("task_geometry");
        } else if (!b.checkGeometry(v, 1)) {
          refused(259, "2539-179  task_geometry, %1$s, is not valid.  It is ignored.\n", v);
        } else {
          b.cmdSetTaskGeometry(v.c_str());
          b.cmdSetNodeModel(4);
        }
        break;
      case KW_RESOURCES:
        // Refused before the hook is asked when no consumable resources are configured. A hook
        // that accepts the statement does not replace the setter: the text is stored after its yes
        // just as when no hook is set.
        if (!consumable_resources)
          refused(268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", v);
        else if (restore_resources && !restore_resources(v))
          b.report(263, "2539-183 The resources statement is not valid.  It is ignored.\n");
        else
          b.cmdSetResources(v.c_str());
        break;
      case KW_RESTART_FROM_CKPT: {
        const int c = choice(v, {"no", "yes"});
        if (c < 0) refused(283, "2539-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n", v);
        b.cmdSetRestartCkpt(c < 0 ? 0 : c);
        break;
      }
      case KW_RESTART_ON_SAME_NODES: {
        const int c = choice(v, {"no", "yes"});
        if (c < 0) refused(284, "2539-197  %1$s is not a valid Same Nodes option. It is ignored.\n", v);
        b.cmdSetSameNodes(c < 0 ? 0 : c);
        break;
      }
      case KW_LARGE_PAGE: {
        const std::string l = lower(v);
        // The codes do not follow a word order: empty is 0, yes 1, mandatory 2 and no 3, and the
        // first letter is enough. An unknown word gives -1, which is reported and does not reach
        // the setter.
        const int c = l.empty() ? 0 : (l == "n" || l == "no") ? 3 : (l == "y" || l == "yes") ? 1
                                  : (l == "m" || l == "mandatory") ? 2 : -1;
        if (c < 0) refused(300, "2539-106 Large Page, %1$s, is not valid.  It is ignored.\n", v);
        else b.cmdSetLargePage(c);
        break;
      }
      case KW_BULKXFER:
        // bulkxfer and env_copy are passed on in lower case without a check here, so judging the
        // word is left to their setters.
        b.cmdSetBulkXfer(lower(v).c_str());
        break;
      case KW_ENV_COPY:
        b.cmdSetCopyEnv(lower(v).c_str());
        break;
      case KW_SMT:
        if (choice(v, {"yes", "no", "as_is"}) < 0)
          refused(337, "2539-024 %1$s is not a valid smt option. It is ignored.\n", v);
        else
          b.cmdSetSMT(lower(v).c_str());
        break;
      case KW_CLUSTER_LIST:
        if (show) b.cmdSetCluster(v.c_str());
        break;
      case KW_CLUSTER_INPUT_FILE:
      case KW_CLUSTER_OUTPUT_FILE:
        // There is no show test here, so cluster files are taken in later steps too, unlike
        // cluster_list.
        b.cmdAddClusterFile(id == KW_CLUSTER_OUTPUT_FILE, v.c_str());
        break;
      case KW_RSET:
        b.cmdSetRset(v.c_str());  // as written: the setter compares it without regard to case
        break;
      case KW_MCM_AFFINITY_OPTIONS: {
        static const char* const names[] = {"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none",
                                            "mcm_sni_req", "mcm_sni_pref", "mcm_sni_none",
                                            "mcm_distribute", "mcm_accumulate"};
        std::string earlier[3];  // the word that set each group
        size_t pos = 0;
        while (pos < v.size()) {
          const size_t s = v.find_first_not_of(' ', pos);
          if (s == std::string::npos) break;
          size_t e = v.find(' ', s);
          if (e == std::string::npos) e = v.size();
          const std::string w = v.substr(s, e - s);
          pos = e;
          for (int c = 0; c < 8; ++c) {
            if (lower(w) != names[c]) continue;
            // Codes 0 to 2 are the memory group, 3 to 5 the sni group, 6 and 7 the last; the first
            // word of a group wins. With "mcm_mem_req mcm_sni_pref mcm_mem_pref" codes 0 and 4 are
            // set, and the third word is reported against mcm_mem_req. Reordering names would need
            // new limits here.
            const int group = c < 3 ? 0 : c < 6 ? 1 : 2;
            if (!earlier[group].empty()) {
              b.report(316, zqb_format("The mcm affinity option %1$s is ignored because it cannot be "
                                       "used with the option %2$s.\n",
                                       {w, earlier[group]}));
            } else {
              earlier[group] = w;
              b.cmdSetMcm(c);
            }
          }
        }
        break;
      }
      case KW_GX_SIZE:
        // Size, shape and partition select request kinds 1, 2 and 3, and the kind is set before
        // its value.
        b.cmdSetGXRequest(1);
        b.cmdSetGXSize(v.c_str());
        break;
      case KW_GX_SHAPE:
        b.cmdSetGXRequest(2);
        b.cmdSetGXShape(v.c_str());
        break;
      case KW_GX_PARTITION:
        b.cmdSetGXRequest(3);
        b.cmdSetGXPartition(v.c_str());
        break;
      case KW_GX_CONNECTION: {
        const int c = choice(v, {"torus", "mesh", "prefer_torus"});
        if (c < 0) refused(323, "2539-113 %1$s is not a valid gx_connection option. It is ignored.\n", v);
        // The unknown word's -1 becomes 0 after the message, and the listed words become 1 to 3.
        // gx_rotate counts the same way, while gx_node_mode leaves its field alone on an unknown
        // word.
        b.cmdSetGXConnection(c + 1);
        break;
      }
      case KW_GX_ROTATE: {
        const int c = choice(v, {"true", "false"});
        if (c < 0) refused(324, "2539-114 %1$s is not a valid gx_rotate option. It is ignored.\n", v);
        b.cmdSetGXRotate(c + 1);
        break;
      }
      case KW_GX_NODE_MODE: {
        const int c = choice(v, {"co", "vn"});
        if (c < 0) refused(0, "%1$s is not a valid gx_node_mode option. It is ignored.\n", v);
        else b.cmdSetGXNodeMode(c + 1);
        break;
      }
      case KW_COSCHEDULE: {
        const int c = choice(v, {"no", "yes"});
        if (c < 0) refused(333, "2539-197  %1$s is not a valid coschedule option. It is ignored.\n", v);
        b.cmdSetCoschedule(c < 0 ? 0 : c);
        break;
      }
      case KW_GX_REQUIREMENTS: {
        Scanned s(v);
        bool freeForm = false;
        int memories = 0;
        // 0 after a failed scan, so the loop does not touch the null expression, and the test for
        // null below reports the line.
        const int n = s.e ? static_cast<int>(s.e->elems.size()) : 0;
        for (int k = 0; !freeForm && k < n; ++k) {
          const ELEM& el = s.e->elems[static_cast<size_t>(k)];
          if (el.type == EXPR_AND || el.type == EXPR_END) continue;
          // Another attribute is a term of the free-form part, as the writer joins it, not a
          // fault of the line: the whole line is kept.
          if (el.type != EXPR_NAME || lower(std::string(el.s.data())) != "memory") {
            freeForm = true;
          } else {
            ++memories;
            // The elements stand in postfix order, so "Memory >= 512" is name, value, EXPR_GE,
            // with the operator two places after the name. The bound on k keeps that look ahead
            // inside the list. A second Memory term or another operator makes the line free-form.
            if (memories == 2 || k + 2 >= n || s.e->elems[static_cast<size_t>(k + 2)].type != EXPR_GE)
              freeForm = true;
            // Moves from the name to its operator; the loop's own step then goes on to the next
            // term.
            k += 2;
          }
        }
        if (s.e == nullptr)
          refused(336, "2539-023  \"Grallix Requirements\" line in %1$s is not valid. It is ignored.\n", path);
        else if (freeForm)
          grallixFreeForm(v);
        else
          expr.build_parse_requirements(s.e, ZQB_GRALLIX, show);
        break;
      }
      default:
        b.report(222, zqb_format("2539-143 The \"%1$s\" keyword in %2$s is not supported by the job "
                                 "builder.\n",
                                 {st.keyword, path}));
    }
  }
  if (nqs && show) b.cmdSetExecutable(path);
  if (!defaults) {
    // The loop ends on the last step made, so the builder goes back to the first before the script
    // is set; otherwise the script would go to the last step. With defaults the current step stays
    // current and its script is left alone.
    b.BuilderProcs = b.First_Proc;
    b.Step_Num = 1;
    b.cmdSetScript(scriptLines(text));
  }
  b.ui.showStep();
  // Means that the text was parsed. Statements refused on the way are reported but do not change
  // the result.
  return 1;
}
