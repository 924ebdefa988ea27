#include "zqapi/model/JobCommandFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/ZqError.h"

namespace {

struct StepKeys {
  std::string stepName, executable, arguments, input, output, error, initialDir, cls, group,
      account, comment, notifyUser, shell, environment, dependency;
  int userPriority = 50;
  int notification = StepVars::NOTIFY_COMPLETE;
  bool restart = true;  // a step may be started again after a vacate or a rejection
  int jobType = Job::SERIAL;
  bool mpich = false;  // a parallel step whose tasks an MPICH launcher starts
  std::string requirements, preferences;
  int nodeMin = 1, nodeMax = 1;
  int tasksPerNode = 0;  // 0: none asked for
  // Hard and soft value of each limit keyword given (-1: unlimited), by the keyword's index.
  struct Limit {
    bool set = false;
    int64_t hard = -1, soft = -1;
  };
  Limit limits[14];
  int checkpoint = StepVars::CKPT_NO;
  std::string ckptExecuteDir, ckptDir, ckptFile;
  bool sameNodes = false;  // a restart must run on the machines the step ran on
  bool drovane = false;  // the step runs and is checkpointed under the checkpoint product
  int parallelThreads = 0;
  // What the job builder writes beyond the above (see applyStepOptionKey).
  bool coschedule = false;
  bool restartFromCkpt = false;
  int64_t startDate = 0;
  int64_t imageSize = 0;  // kilobytes
  int holdFlags = 0;      // Step::USER_HOLD, Step::SYSTEM_HOLD
  int envCopy = 0, bulkxfer = 0, smt = 0, largePage = 0;
  int nodeUsage = 16;
  int blocking = 0;
  std::string rset, mcmAffinity, taskGeometry;
  struct Network {
    std::string name, protocol;
    int subsystem = 0, sharing = 0, instances = 1, rcxt = 0;
  };
  std::vector<Network> networks;  // by protocol, the last statement of each kept
  struct Resource {
    std::string name;
    uint64_t amount = 0;
  };
  std::vector<Resource> resources;
  // A Grallix step's request (job_type = grallix): a partition by name, a size or a shape,
  // the last of the three given replacing the others, and its options. The first gx_
  // statement is remembered for the message when no step of the job is a Grallix step.
  struct Grallix {
    std::string partition, shape, requirements;
    int size = 0;
    int connection = StepVarsGrallix::MESH;
    bool rotate = true;
    int partitionType = StepVarsGrallix::HPC;
    std::vector<std::string> users;
    std::string firstKey;
    int firstLine = 0;
  } gx;
  // The lines that gave the executable and the initial directory (0: not given), for the
  // messages about their paths.
  int executableLine = 0, initialDirLine = 0;
};

// A relative path taken in dir ("" stays relative).
std::string inDirectory(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// The limit keywords: which limit of the step each sets and how its values read.
using Unit = ZqLimitUnit;
struct LimitKeyword {
  const char* name;
  int kind;       // the process limit's resource kind, or -1 for a step-wide limit
  int stepSlot;   // the step-wide limit's slot (job cpu 0, wall clock 1, checkpoint time 2)
  Unit unit;
};
constexpr LimitKeyword kLimitKeywords[] = {
    {"cpu_limit", ZqLimit::LIMIT_CPU, -1, Unit::Seconds},
    {"core_limit", ZqLimit::LIMIT_CORE, -1, Unit::Bytes},
    {"data_limit", ZqLimit::LIMIT_DATA, -1, Unit::Bytes},
    {"file_limit", ZqLimit::LIMIT_FSIZE, -1, Unit::Bytes},
    {"rss_limit", ZqLimit::LIMIT_RSS, -1, Unit::Bytes},
    {"stack_limit", ZqLimit::LIMIT_STACK, -1, Unit::Bytes},
    {"nproc_limit", ZqLimit::LIMIT_NPROC, -1, Unit::Count},
    {"locks_limit", ZqLimit::LIMIT_LOCKS, -1, Unit::Count},
    {"as_limit", ZqLimit::LIMIT_AS, -1, Unit::Bytes},
    {"memlock_limit", ZqLimit::LIMIT_MEMLOCK, -1, Unit::Bytes},
    {"nofile_limit", ZqLimit::LIMIT_NOFILE, -1, Unit::Count},
    {"job_cpu_limit", -1, 0, Unit::Seconds},
    {"wall_clock_limit", -1, 1, Unit::Seconds},
    {"ckpt_time_limit", -1, 2, Unit::Seconds},
};
static_assert(std::size(kLimitKeywords) <= 14);

std::string trim(const std::string& s);

// One limit value: "unlimited" (or "rlim_infinity"), a time "[[hh:]mm:]ss", a size with an
// optional unit (b, kb, mb, gb, tb, pb, eb; none: bytes) or a plain count. -1 stands for
// unlimited; false for a value that is none of these or does not fit.
bool limitValue(const std::string& text, Unit unit, int64_t& out) {
  const std::string t = trim(text);
  std::string low;
  for (char c : t) low += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (low == "unlimited" || low == "rlim_infinity") {
    out = -1;
    return true;
  }
  auto number = [](const std::string& digits, int64_t& n) {
    if (digits.empty() || digits.size() > 18) return false;
    for (char c : digits)
      if (!isdigit(static_cast<unsigned char>(c))) return false;
    n = std::stoll(digits);
    return true;
  };
  if (unit == Unit::Seconds) {
    int64_t total = 0;
    size_t from = 0;
    int parts = 0;
    while (true) {
      const size_t colon = low.find(':', from);
      int64_t n = 0;
      if (!number(low.substr(from, colon == std::string::npos ? std::string::npos : colon - from), n))
        return false;
      if (total > (INT64_MAX - n) / 60) return false;
      total = total * 60 + n;
      if (++parts > 3) return false;
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    out = total;
    return true;
  }
  size_t digits = 0;
  while (digits < low.size() && isdigit(static_cast<unsigned char>(low[digits]))) ++digits;
  int64_t n = 0;
  if (!number(low.substr(0, digits), n)) return false;
  const std::string suffix = trim(low.substr(digits));
  if (unit == Unit::Count) {
    if (!suffix.empty()) return false;
    out = n;
    return true;
  }
  static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  int shift = -1;
  if (suffix.empty()) shift = 0;
  for (int i = 0; i < 7 && shift < 0; ++i)
    if (suffix == units[i]) shift = 10 * i;
  if (shift < 0 || (shift > 0 && n > (INT64_MAX >> shift))) return false;
  out = n << shift;
  return true;
}

void addError(ZqError** chain, int& errors, const char* path, int line, const std::string& why) {
  ++errors;
  if (chain == nullptr) return;
  *chain = new ZqError(3, 1, *chain, "%s: line %d: %s.\n", path, line, why.c_str());
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A keyword of yes or no (either case) into out; false with why for anything else.
bool yesOrNo(const std::string& key, const std::string& value, bool& out, std::string& why) {
  const std::string v = lower(value);
  if (v != "yes" && v != "no") {
    why = key + " \"" + value + "\" is not yes or no";
    return false;
  }
  out = v == "yes";
  return true;
}

// text with every byte above 127 shown as "?", for messages.
std::string asciiOnly(std::string text) {
  for (char& c : text)
    if (c & 0x80) c = '?';
  return text;
}

// The step names a dependency expression refers to: its words that are no number and no
// completion-code name (CC_NOTRUN, CC_REMOVED).
std::vector<std::string> dependencyNames(const std::string& expr) {
  std::vector<std::string> names;
  for (size_t i = 0; i < expr.size();) {
    const unsigned char c = static_cast<unsigned char>(expr[i]);
    if (isalnum(c) || c == '_' || c == '.') {
      size_t e = i;
      while (e < expr.size() && (isalnum(static_cast<unsigned char>(expr[e])) || expr[e] == '_' ||
                                 expr[e] == '.'))
        ++e;
      const std::string w = expr.substr(i, e - i);
      if (!isdigit(static_cast<unsigned char>(w[0])) && w != "CC_NOTRUN" && w != "CC_REMOVED")
        names.push_back(w);
      i = e;
    } else {
      ++i;
    }
  }
  return names;
}

// The text after "#" and "@" when line is a directive; false for a script line.
bool directive(const std::string& line, std::string& body) {
  size_t i = 0;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != '#') return false;
  ++i;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != '@') return false;
  body = trim(line.substr(i + 1));
  return true;
}

// false with why for a line no reader may take.
bool readable(const ZqJcfDirective& d, std::string& why) {
  if (d.kind == ZqJcfDirective::TOO_LONG)
    why = "line " + std::to_string(d.line) + " is longer than " + std::to_string(ZQ_JCF_MAX_LINE) + " bytes";
  else if (d.kind == ZqJcfDirective::NUL_BYTE)
    why = "line " + std::to_string(d.line) + " holds a NUL byte";
  else
    return true;
  return false;
}

bool readAll(const char* path, std::string& text, std::string& why) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + strerror(errno);
    return false;
  }
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<long>(text.size()) > ZQ_JCF_MAX_BYTES) {
      close(fd);
      why = "is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes";
      return false;
    }
  }
  close(fd);
  if (n < 0) {
    why = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  return true;
}

// text as a whole number from lo to hi (blanks around it allowed).
bool wholeNumber(const std::string& text, long lo, long hi, int& out) {
  const std::string v = trim(text);
  char* end = nullptr;
  errno = 0;
  const long n = strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

// The checkpoint keywords and the thread count; false with why for a bad value, and for a
// keyword none of these (unknown stays unknown).
bool applyCheckpointKey(StepKeys& k, const std::string& key, const std::string& value,
                        std::string& why, bool& known) {
  known = true;
  if (key == "checkpoint") {
    const std::string v = lower(value);
    if (v == "no") k.checkpoint = StepVars::CKPT_NO;
    else if (v == "yes") k.checkpoint = StepVars::CKPT_YES;
    else if (v == "interval") k.checkpoint = StepVars::CKPT_INTERVAL;
    else {
      why = "checkpoint \"" + value + "\" is not no, yes or interval";
      return false;
    }
    return true;
  }
  if (key == "ckpt_execute_dir") {
    if (value.empty() || value[0] != '/') {
      why = "ckpt_execute_dir \"" + value + "\" is no absolute path";
      return false;
    }
    k.ckptExecuteDir = value;
    return true;
  }
  if (key == "ckpt_dir") {
    k.ckptDir = trim(value);
    if (k.ckptDir.size() > 1 && k.ckptDir.back() == '/') k.ckptDir.pop_back();
    return true;
  }
  if (key == "ckpt_file") {
    k.ckptFile = trim(value);
    return true;
  }
  if (key == "drovane_job") return yesOrNo(key, value, k.drovane, why);
  known = false;
  return false;
}

// A checkpointable step's executable goes where a restart finds it again: into the
// directory the job names, which must exist, or else into a directory of its own below the
// execute directory.
void fillStaging(const StepKeys& k, StepVars& v) {
  v.checkpoint = k.checkpoint;
  if (k.checkpoint == StepVars::CKPT_NO) return;
  // The checkpoint file lies where every machine that may restart the step finds it: by
  // default in the step's initial directory.
  v.rare.make().ckptFile = k.ckptFile.c_str();
  v.ckptDir = (k.ckptDir.empty() ? std::string(v.initialDir.data() ? v.initialDir.data() : "") : k.ckptDir).c_str();
  v.rare.make().stagingDir = k.ckptExecuteDir.c_str();
  v.stagingMode = k.ckptExecuteDir.empty() ? StepVars::STAGE_SUBDIR : StepVars::STAGE_DIR;
}

// A word of value among words (either case): its index, else -1.
int wordIndex(const std::string& value, std::initializer_list<const char*> words) {
  int i = 0;
  for (const char* w : words) {
    if (lower(value) == w) return i;
    ++i;
  }
  return -1;
}

// "startdate = [MM/DD/YY[YY]] [HH:MM[:SS]]" in local time (no date: today; no time: midnight).
bool startDateValue(const std::string& value, int64_t& out) {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  bool date = false, clock = false;
  size_t i = 0;
  while (i < value.size()) {
    const size_t b = value.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    size_t e = value.find(' ', b);
    if (e == std::string::npos) e = value.size();
    const std::string w = value.substr(b, e - b);
    i = e;
    int a = 0, c = 0, d = 0;
    char tail = 0;
    if (!date && w.find('/') != std::string::npos &&
        sscanf(w.c_str(), "%2d/%2d/%4d%c", &a, &c, &d, &tail) == 3) {
      if (d < 100) d += 2000;
      if (a < 1 || a > 12 || c < 1 || c > 31 || d > 9999) return false;
      t.tm_mon = a - 1;
      t.tm_mday = c;
      t.tm_year = d - 1900;
      date = true;
    } else if (!clock && w.find(':') != std::string::npos) {
      d = 0;
      const int n = sscanf(w.c_str(), "%2d:%2d:%2d%c", &a, &c, &d, &tail);
      if ((n != 2 && n != 3) || a > 23 || c > 59 || d > 59 || a < 0 || c < 0 || d < 0) return false;
      t.tm_hour = a;
      t.tm_min = c;
      t.tm_sec = d;
      clock = true;
    } else {
      return false;
    }
  }
  if (!date && !clock) return false;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  if (when == static_cast<time_t>(-1)) return false;
  out = static_cast<int64_t>(when);
  return true;
}

// "network.<protocol> = network[,usage[,mode[,level[,instances=n[,rcxtblocks=n]]]]]", the
// places left empty taking their defaults (shared, IP, one instance).
bool networkValue(const std::string& protocol, const std::string& value, StepKeys::Network& out,
                  std::string& why) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t comma = value.find(',', from);
    parts.push_back(trim(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const std::string key = "network." + protocol;
  if (parts[0].empty()) {
    why = key + " \"" + value + "\" names no network";
    return false;
  }
  out.name = parts[0];
  out.protocol = protocol;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const std::string l = lower(p);
    if (p.empty()) continue;
    if (l == "shared" || l == "not_shared") {
      out.sharing = l == "shared" ? AdapterReq::SHARED : AdapterReq::NOT_SHARED;
    } else if (l == "ip" || l == "us") {
      out.subsystem = l == "us" ? AdapterReq::SUBSYSTEM_US : AdapterReq::SUBSYSTEM_IP;
    } else if (l == "low" || l == "average" || l == "high") {
      // The communication level is the adapter's to honour; the request keeps no place for it.
    } else if (l.rfind("instances=", 0) == 0) {
      if (!wholeNumber(p.substr(10), 1, 1024, out.instances)) {
        why = key + " \"" + value + "\": instances is not a whole number from 1 to 1024";
        return false;
      }
    } else if (l.rfind("rcxtblocks=", 0) == 0) {
      if (!wholeNumber(p.substr(11), 1, 1000000, out.rcxt)) {
        why = key + " \"" + value + "\": rcxtblocks is not a whole number of at least 1";
        return false;
      }
    } else {
      why = key + " \"" + value + "\": \"" + p +
            "\" is none of shared, not_shared, IP, US, low, average, high, instances=, rcxtblocks=";
      return false;
    }
  }
  if (out.rcxt > 0 && out.subsystem != AdapterReq::SUBSYSTEM_US) {
    why = key + " \"" + value + "\": rcxtblocks needs the US mode";
    return false;
  }
  return true;
}

// "resources = name(amount) name(amount) ...": whole amounts per task.
bool resourcesValue(const std::string& value, std::vector<StepKeys::Resource>& out,
                    std::string& why) {
  std::vector<StepKeys::Resource> list;
  size_t i = 0;
  while (true) {
    i = value.find_first_not_of(' ', i);
    if (i == std::string::npos) break;
    const size_t open = value.find('(', i), close = value.find(')', i);
    int64_t amount = 0;
    const std::string name = open == std::string::npos ? "" : trim(value.substr(i, open - i));
    if (open == std::string::npos || close == std::string::npos || close < open || name.empty() ||
        name.find(' ') != std::string::npos ||
        !limitValue(value.substr(open + 1, close - open - 1), Unit::Count, amount) || amount < 0) {
      why = "resources \"" + value + "\" is not a list of name(whole number)";
      return false;
    }
    list.push_back({name, static_cast<uint64_t>(amount)});
    i = close + 1;
  }
  if (list.empty()) {
    why = "resources \"" + value + "\" names no resource";
    return false;
  }
  out = list;
  return true;
}

// The gx_ statements of a Grallix step; false with why for a bad value, and for a keyword
// none of these (known stays false).
bool applyGrallixKey(StepKeys& k, const std::string& key, const std::string& value, std::string& why,
                     bool& known) {
  known = true;
  StepKeys::Grallix& g = k.gx;
  if (key == "gx_partition") {
    if (value.empty() || value.find_first_of(" \t") != std::string::npos) {
      why = "gx_partition \"" + value + "\" is not one partition name";
      return false;
    }
    g.partition = value;
    g.size = 0;
    g.shape.clear();
    return true;
  }
  if (key == "gx_size") {
    if (!wholeNumber(value, 1, ZQ_GX_MAX_SIZE, g.size)) {
      why = "gx_size \"" + value + "\" is not a whole number of c-nodes from 1 to " +
            std::to_string(ZQ_GX_MAX_SIZE);
      return false;
    }
    g.partition.clear();
    g.shape.clear();
    return true;
  }
  if (key == "gx_shape") {
    // XxYxZ base partitions; a side of 0 would index the wirings of a dimension at -1.
    int side[3] = {0, 0, 0};
    const std::string v = lower(value);
    size_t from = 0;
    bool ok = true;
    for (int d = 0; d < 3 && ok; ++d) {
      const size_t x = d < 2 ? v.find('x', from) : std::string::npos;
      if (d < 2 && x == std::string::npos) {
        ok = false;
        break;
      }
      const std::string part = v.substr(from, x == std::string::npos ? std::string::npos : x - from);
      ok = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }) &&
           wholeNumber(part, 1, ZQ_GX_MAX_SIDE, side[d]);
      from = x + 1;
    }
    if (!ok) {
      why = "gx_shape \"" + value + "\" is not XxYxZ base partitions, each side a whole number from 1 to " +
            std::to_string(ZQ_GX_MAX_SIDE);
      return false;
    }
    g.shape = std::to_string(side[0]) + "x" + std::to_string(side[1]) + "x" + std::to_string(side[2]);
    g.partition.clear();
    g.size = 0;
    return true;
  }
  if (key == "gx_connection") {
    const int i = wordIndex(value, {"mesh", "torus", "prefer_torus"});
    if (i < 0) {
      why = "gx_connection \"" + value + "\" is not TORUS, MESH or PREFER_TORUS";
      return false;
    }
    g.connection = i == 0 ? StepVarsGrallix::MESH : i == 1 ? StepVarsGrallix::TORUS : StepVarsGrallix::PREFER_TORUS;
    return true;
  }
  if (key == "gx_rotate") {
    const int i = wordIndex(value, {"true", "false", "yes", "no"});
    if (i < 0) {
      why = "gx_rotate \"" + value + "\" is not true or false";
      return false;
    }
    g.rotate = i % 2 == 0;
    return true;
  }
  if (key == "gx_partition_type") {
    const int i = wordIndex(value, {"hpc", "htc_smp", "htc_dual", "htc_vn", "htc_linux_smp"});
    if (i < 0) {
      why = "gx_partition_type \"" + value + "\" is not HPC, HTC_SMP, HTC_DUAL, HTC_VN or HTC_LINUX_SMP";
      return false;
    }
    g.partitionType = i;
    return true;
  }
  if (key == "gx_requirements") {
    // Read here so that a step whose test could never be made is refused at the door.
    if (!value.empty()) {
      string err;
      EXPR* e = scan(value.c_str(), &err);
      if (e == nullptr) {
        why = "gx_requirements \"" + value + "\" is not a valid expression: " + err.data();
        return false;
      }
      free_expr(e);
    }
    g.requirements = value;
    return true;
  }
  if (key == "gx_user_list") {
    std::vector<std::string> users;
    for (size_t from = 0; from < value.size();) {
      const size_t b = value.find_first_not_of(" \t", from);
      if (b == std::string::npos) break;
      size_t e = value.find_first_of(" \t", b);
      if (e == std::string::npos) e = value.size();
      if (static_cast<int>(users.size()) >= ZQ_GX_MAX_USERS) {
        why = "gx_user_list names more than " + std::to_string(ZQ_GX_MAX_USERS) + " users";
        return false;
      }
      if (e - b > static_cast<size_t>(ZQ_GX_MAX_USER_NAME)) {
        why = "gx_user_list: the user name \"" + value.substr(b, 32) + "...\" is longer than " +
              std::to_string(ZQ_GX_MAX_USER_NAME) + " bytes";
        return false;
      }
      users.push_back(value.substr(b, e - b));
      from = e;
    }
    g.users = users;
    return true;
  }
  known = false;
  return false;
}

// The statements of a step's placement and options that the job builder writes: false with
// why for a bad value, and for a keyword none of these (known stays false).
bool applyStepOptionKey(StepKeys& k, const std::string& key, const std::string& value,
                        std::string& why, bool& known) {
  known = true;
  auto choice = [&](std::initializer_list<const char*> words, const char* list, int& index) {
    index = wordIndex(value, words);
    if (index < 0) why = key + " \"" + value + "\" is not " + list;
    return index >= 0;
  };
  int i = -1;
  if (key == "coschedule") return yesOrNo(key, value, k.coschedule, why);
  if (key == "restart_from_ckpt") return yesOrNo(key, value, k.restartFromCkpt, why);
  if (key == "startdate") {
    if (!startDateValue(value, k.startDate)) {
      why = "startdate \"" + value + "\" is not [MM/DD/YYYY] [HH:MM[:SS]]";
      return false;
    }
    return true;
  }
  if (key == "image_size") {
    int64_t bytes = 0;
    // A plain number counts kilobytes; a unit says what it counts.
    const std::string v = trim(value);
    const bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
    if (!limitValue(plain ? v + "kb" : v, Unit::Bytes, bytes) || bytes < 0) {
      why = "image_size \"" + value + "\" is not a size (kilobytes, or a number with b, kb, mb, gb ...)";
      return false;
    }
    k.imageSize = (bytes + 1023) / 1024;
    return true;
  }
  if (key == "hold") {
    if (!choice({"user", "system", "usersys"}, "user, system or usersys", i)) return false;
    k.holdFlags = i == 0 ? Step::USER_HOLD : i == 1 ? Step::SYSTEM_HOLD : Step::USER_HOLD | Step::SYSTEM_HOLD;
    return true;
  }
  if (key == "env_copy") {
    if (!choice({"all", "master"}, "all or master", i)) return false;
    k.envCopy = i + 1;
    return true;
  }
  if (key == "bulkxfer") {
    bool on = false;
    if (!yesOrNo(key, value, on, why)) return false;
    k.bulkxfer = on ? 1 : 0;
    return true;
  }
  if (key == "smt") {
    if (!choice({"as_is", "yes", "no"}, "yes, no or as_is", i)) return false;
    k.smt = i;
    return true;
  }
  if (key == "large_page") {
    if (!choice({"n", "y", "m"}, "Y, M or N", i)) return false;
    k.largePage = i;
    return true;
  }
  if (key == "node_usage") {
    if (!choice({"shared", "not_shared", "slice_not_shared"}, "shared, not_shared or slice_not_shared", i))
      return false;
    k.nodeUsage = i == 0 ? 16 : i == 1 ? 3 : 4;
    return true;
  }
  if (key == "blocking") {
    if (lower(value) == "unlimited") {
      k.blocking = 1;
      return true;
    }
    if (!wholeNumber(value, 2, 1000000, k.blocking)) {
      why = "blocking \"" + value + "\" is not unlimited or a whole number of at least 2";
      return false;
    }
    return true;
  }
  if (key == "task_geometry") {
    std::vector<std::vector<int>> rows;
    string err;
    if (Step::parseTaskGeometry(value.c_str(), rows, err) != 0 || rows.empty()) {
      why = "task_geometry \"" + value + "\" is not {(task ids) (task ids) ...}: " + err.data();
      return false;
    }
    k.taskGeometry = value;
    return true;
  }
  if (key == "rset") {
    if (value.empty() || value.find(' ') != std::string::npos) {
      why = "rset \"" + value + "\" is not one name";
      return false;
    }
    k.rset = value;
    return true;
  }
  if (key == "mcm_affinity_options") {
    std::string words;
    for (size_t from = 0; from < value.size();) {
      const size_t b = value.find_first_not_of(" ,", from);
      if (b == std::string::npos) break;
      size_t e = value.find_first_of(" ,", b);
      if (e == std::string::npos) e = value.size();
      const std::string w = lower(value.substr(b, e - b));
      if (wordIndex(w, {"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none", "mcm_sni_req", "mcm_sni_pref",
                        "mcm_sni_none", "mcm_distribute", "mcm_accumulate"}) < 0) {
        why = "mcm_affinity_options \"" + value + "\": \"" + w + "\" is no MCM affinity option";
        return false;
      }
      words += (words.empty() ? "" : " ") + w;
      from = e;
    }
    if (words.empty()) {
      why = "mcm_affinity_options \"" + value + "\" names no option";
      return false;
    }
    k.mcmAffinity = words;
    return true;
  }
  if (key == "network.mpi" || key == "network.trux" || key == "network.mpi_trux") {
    StepKeys::Network n;
    const std::string protocol = key == "network.mpi" ? "MPI" : key == "network.trux" ? "TRUX" : "MPI_TRUX";
    if (!networkValue(protocol, value, n, why)) return false;
    // The combined statement stands for both protocols, and either of them for its part of it.
    auto replaced = [&](const std::string& held) {
      return held == protocol || held == "MPI_TRUX" || protocol == "MPI_TRUX";
    };
    for (auto it = k.networks.begin(); it != k.networks.end();)
      it = replaced(it->protocol) ? k.networks.erase(it) : it + 1;
    k.networks.push_back(n);
    return true;
  }
  if (key == "resources") return resourcesValue(value, k.resources, why);
  // Read, but not held by a step: each refused by name.
  if (key == "total_tasks") {
    why = "total_tasks is not taken: give node and tasks_per_node";
    return false;
  }
  if (key == "cluster_list") {
    why = "cluster_list is not taken from the file: name the clusters with zqsubmit -X";
    return false;
  }
  if (key.rfind("network.", 0) == 0) {
    why = "\"" + key + "\" names no protocol of network.MPI, network.TRUX or network.MPI_TRUX";
    return false;
  }
  if (key == "gx_node_mode") {
    why = "gx_node_mode is not taken: gx_partition_type says how a Grallix step's nodes run";
    return false;
  }
  known = false;
  return false;
}

// The process's file creation mask, read without changing it where the system tells it
// (another thread may be creating a file meanwhile).
mode_t creationMask() {
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "Umask: %o", &mask) == 1;
    fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t m = umask(022);
  umask(m);
  return m;
}

// Applies keyword = value; false with why for an unknown keyword or a bad value.
bool apply(StepKeys& k, std::string& jobName, const std::string& key, const std::string& value,
           std::string& why) {
  struct Text {
    const char* name;
    std::string StepKeys::*field;
  };
  static const Text texts[] = {
      {"step_name", &StepKeys::stepName},   {"executable", &StepKeys::executable},
      {"arguments", &StepKeys::arguments},  {"input", &StepKeys::input},
      {"output", &StepKeys::output},        {"error", &StepKeys::error},
      {"initialdir", &StepKeys::initialDir}, {"class", &StepKeys::cls},
      {"group", &StepKeys::group},          {"account_no", &StepKeys::account},
      {"comment", &StepKeys::comment},      {"notify_user", &StepKeys::notifyUser},
      {"shell", &StepKeys::shell},          {"environment", &StepKeys::environment},
      {"dependency", &StepKeys::dependency},
  };
  if (key == "user_priority") {
    if (!wholeNumber(value, 0, 100, k.userPriority)) {
      why = "user_priority \"" + value + "\" is not a whole number from 0 to 100";
      return false;
    }
    return true;
  }
  if (key == "job_name") {
    jobName = value;
    return true;
  }
  if (key == "requirements" || key == "preferences") {
    // Checked here so that a step the negotiator could never match is refused at the door.
    string err;
    EXPR* e = scan(value.c_str(), &err);
    if (e == nullptr) {
      why = key + " \"" + value + "\" is not a valid expression: " + err.data();
      return false;
    }
    free_expr(e);
    (key == "requirements" ? k.requirements : k.preferences) = value;
    return true;
  }
  for (size_t i = 0; i < std::size(kLimitKeywords); ++i) {
    const LimitKeyword& lk = kLimitKeywords[i];
    if (key != lk.name) continue;
    const size_t comma = value.find(',');
    int64_t hard = -1, soft = -1;
    const std::string first = value.substr(0, comma);
    bool ok = limitValue(first, lk.unit, hard);
    if (ok) soft = hard;
    if (ok && comma != std::string::npos) ok = limitValue(value.substr(comma + 1), lk.unit, soft);
    if (!ok) {
      why = key + " \"" + value + "\" is not " +
            (lk.unit == Unit::Seconds ? "[[hh:]mm:]ss"
             : lk.unit == Unit::Bytes ? "a size (a number with b, kb, mb, gb, tb, pb or eb)"
                                      : "a whole number") +
            " or unlimited, optionally followed by a comma and the soft limit";
      return false;
    }
    // A soft limit above its hard one could never be set on a process.
    if (hard >= 0 && (soft < 0 || soft > hard)) {
      why = key + " \"" + value + "\": the soft limit is above the hard limit";
      return false;
    }
    k.limits[i].set = true;
    k.limits[i].hard = hard;
    k.limits[i].soft = soft;
    return true;
  }
  if (key == "node") {
    // "min[,max]": the number of machines; max defaults to min, an empty min ("node = ,4",
    // as the job builder writes a maximum alone) to 1.
    const size_t comma = value.find(',');
    int lo = 1, hi = 0;
    const std::string first = trim(value.substr(0, comma));
    bool ok = (first.empty() && comma != std::string::npos) || wholeNumber(first, 1, 1000000, lo);
    hi = lo;
    if (ok && comma != std::string::npos) ok = wholeNumber(value.substr(comma + 1), 1, 1000000, hi);
    if (!ok || hi < lo) {
      why = "node \"" + value + "\" is not min[,max] with 1 <= min <= max";
      return false;
    }
    k.nodeMin = lo;
    k.nodeMax = hi;
    return true;
  }
  if (key == "tasks_per_node") {
    if (!wholeNumber(value, 1, 100000, k.tasksPerNode)) {
      why = "tasks_per_node \"" + value + "\" is not a whole number of at least 1";
      return false;
    }
    return true;
  }
  for (const Text& t : texts)
    if (key == t.name) {
      k.*t.field = value;
      return true;
    }
  if (key == "notification") {
    static const struct {
      const char* word;
      int value;
    } words[] = {{"always", StepVars::NOTIFY_ALWAYS},  {"error", StepVars::NOTIFY_ERROR},
                 {"complete", StepVars::NOTIFY_COMPLETE}, {"never", StepVars::NOTIFY_NEVER},
                 {"start", StepVars::NOTIFY_START}};
    for (const auto& w : words)
      if (lower(value) == w.word) {
        k.notification = w.value;
        return true;
      }
    why = "notification \"" + value + "\" is not always, error, complete, never or start";
    return false;
  }
  if (key == "restart") return yesOrNo(key, value, k.restart, why);
  if (key == "restart_on_same_nodes") return yesOrNo(key, value, k.sameNodes, why);
  if (key == "job_type") {
    if (lower(value) == "serial") {
      k.jobType = Job::SERIAL;
      return true;
    }
    if (lower(value) == "parallel" || lower(value) == "mpich") {
      k.jobType = Job::PARALLEL;
      k.mpich = lower(value) == "mpich";
      return true;
    }
    if (lower(value) == "grallix") {
      k.jobType = Job::GRALLIX;
      k.mpich = false;
      return true;
    }
    why = "job_type \"" + value + "\" is not serial, parallel, mpich or grallix";
    return false;
  }
  if (key == "parallel_threads") {
    if (!wholeNumber(value, 0, 1024, k.parallelThreads)) {
      why = "parallel_threads \"" + value + "\" is not a whole number from 0 to 1024";
      return false;
    }
    return true;
  }
  bool known = false;
  const bool ok = applyCheckpointKey(k, key, value, why, known);
  if (known) return ok;
  const bool optionOk = applyStepOptionKey(k, key, value, why, known);
  if (known) return optionOk;
  const bool gxOk = applyGrallixKey(k, key, value, why, known);
  if (known) return gxOk;
  why = "unknown keyword \"" + key + "\"";
  return false;
}

}  // namespace

bool zq_limit_value(const char* text, ZqLimitUnit unit, int64_t& out) {
  return limitValue(text ? text : "", unit, out);
}

int zqparseM(const char* path, Job** job, int, int job_number, const char* schedd_host,
             ZqConfig*, ZqError** error, int, const char* submit_dir, const char* executable,
             int) {
  if (job) *job = nullptr;
  if (error) *error = nullptr;
  int errors = 0;
  std::string text, why;
  if (path == nullptr || !readAll(path, text, why)) {
    addError(error, errors, path ? path : "(none)", 0, "the job command file " + why);
    return errors;
  }
  return zq_parse_jcf_text(text.data(), text.size(), path, job, job_number, schedd_host, error,
                           submit_dir, executable);
}

int zq_parse_jcf_text(const char* bytes, size_t size, const char* path, Job** job,
                      int job_number, const char* schedd_host, ZqError** error,
                      const char* submit_dir, const char* executable) {
  if (job) *job = nullptr;
  if (error) *error = nullptr;
  int errors = 0;
  std::string why;
  if (size > static_cast<size_t>(ZQ_JCF_MAX_BYTES)) {
    addError(error, errors, path, 0,
             "the job command file is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes");
    return errors;
  }
  const std::string text(bytes, size);
  const std::string host = schedd_host ? schedd_host : "";
  const std::string jobId = host + "." + std::to_string(job_number);
  StepKeys keys;
  std::string jobName;
  std::vector<StepKeys> steps;
  std::vector<std::pair<std::string, std::string>> inputFiles, outputFiles;
  // An earlier step is a Grallix step; the gx_ statements of a job without one were refused.
  bool grallixStep = false, gxWithoutGrallix = false;
  int lineNo = 0;
  ZqJcfDirectives lines(text);
  for (ZqJcfDirective d; lines.next(d);) {
    lineNo = d.line;
    if (d.kind == ZqJcfDirective::TOO_LONG) {
      addError(error, errors, path, lineNo,
               "the line is longer than " + std::to_string(ZQ_JCF_MAX_LINE) + " bytes");
      continue;
    }
    if (d.kind == ZqJcfDirective::NUL_BYTE) {
      addError(error, errors, path, lineNo, "the line holds a NUL byte");
      continue;
    }
    const std::string& body = d.body;
    // The script is the user's own; the statements are read as ASCII only.
    if (std::any_of(body.begin(), body.end(), [](char c) { return (c & 0x80) != 0; })) {
      const std::string key = d.kind == ZqJcfDirective::STATEMENT ? d.keyword : body;
      addError(error, errors, path, lineNo,
               "the statement \"" + asciiOnly(key) + "\" holds non-ASCII text");
      continue;
    }
    if (d.kind == ZqJcfDirective::BARE) {
      addError(error, errors, path, lineNo, "\"" + body + "\" is no keyword = value");
      continue;
    }
    if (d.kind == ZqJcfDirective::QUEUE) {
      if (static_cast<int>(steps.size()) >= ZQ_JCF_MAX_STEPS) {
        addError(error, errors, path, lineNo,
                 "more than " + std::to_string(ZQ_JCF_MAX_STEPS) + " steps");
        break;
      }
      for (const std::string& ref : dependencyNames(keys.dependency)) {
        bool known = false;
        for (size_t n = 0; n < steps.size(); ++n)
          known |= (steps[n].stepName.empty() ? std::to_string(n) : steps[n].stepName) == ref;
        if (!known) {
          addError(error, errors, path, lineNo,
                   "dependency \"" + keys.dependency + "\" names step \"" + ref +
                       "\", which is not an earlier step of the job");
        }
      }
      if (keys.jobType != Job::PARALLEL && (keys.nodeMax > 1 || keys.tasksPerNode > 0))
        addError(error, errors, path, lineNo,
                 std::string("\"") + (keys.tasksPerNode > 0 ? "tasks_per_node" : "node") + "\" asks for more than one task of a " +
                     (keys.jobType == Job::GRALLIX ? "Grallix" : "serial") + " step (job_type = parallel)");
      // The scheduler finds a Grallix step's partition by its name, its size or its shape
      // only; gx_ statements on a job with no Grallix step are a forgotten job_type.
      if (keys.jobType == Job::GRALLIX) {
        grallixStep = true;
        if (keys.gx.partition.empty() && keys.gx.size == 0 && keys.gx.shape.empty())
          addError(error, errors, path, lineNo,
                   "a Grallix step (job_type = grallix) names no gx_partition, gx_size or gx_shape");
      } else if (keys.gx.firstLine > 0 && !grallixStep && !gxWithoutGrallix) {
        gxWithoutGrallix = true;
        addError(error, errors, path, keys.gx.firstLine,
                 "\"" + keys.gx.firstKey + "\" is for Grallix steps (job_type = grallix)");
      }
      // A serial step runs under the product's session, a parallel one behind its launch
      // helpers; an MPICH step's tasks the product cannot start, nor a Grallix step's, which
      // run on a partition.
      if (keys.drovane && (keys.mpich || keys.jobType == Job::GRALLIX || keys.checkpoint == StepVars::CKPT_NO))
        addError(error, errors, path, lineNo,
                 "\"drovane_job = yes\" needs a checkpointable serial or parallel step (checkpoint = yes or "
                 "interval, not job_type = mpich)");
      // The initial directory is taken in the directory zqsubmit ran in, the executable in
      // the initial directory; the keys keep the values as written for later steps.
      StepKeys step = keys;
      step.initialDir = keys.initialDir.empty() ? std::string(submit_dir ? submit_dir : "")
                                                : inDirectory(keys.initialDir, submit_dir ? submit_dir : "");
      step.executable = inDirectory(keys.executable.empty() ? std::string(executable ? executable : "")
                                                            : keys.executable,
                                    step.initialDir);
      // A caller that names no submit directory checks the paths itself (zqparseV).
      const bool checkPaths = submit_dir != nullptr && *submit_dir != '\0';
      if (checkPaths && step.initialDir[0] != '/')
        addError(error, errors, path, keys.initialDirLine ? keys.initialDirLine : lineNo,
                 "the initial directory \"" + step.initialDir + "\" is no absolute path");
      if (checkPaths && (step.executable.empty() || step.executable[0] != '/'))
        addError(error, errors, path, keys.executableLine ? keys.executableLine : lineNo,
                 "the executable \"" + step.executable + "\" is no absolute path");
      steps.push_back(step);
      keys.dependency.clear();  // a dependency belongs to its one step
      continue;
    }
    std::string key = lower(d.keyword);
    std::string value = d.value;
    if (key == "cluster_input_file" || key == "cluster_output_file") {
      // The job's, wherever the statement stands: "local_path, remote_path".
      auto& list = key == "cluster_input_file" ? inputFiles : outputFiles;
      const size_t comma = value.find(',');
      std::string local = trim(value.substr(0, comma));
      std::string remote = comma == std::string::npos ? std::string() : trim(value.substr(comma + 1));
      if (local.empty() || remote.empty() || remote.find(',') != std::string::npos) {
        addError(error, errors, path, lineNo,
                 key + " \"" + value + "\" is not local_path, remote_path");
      } else if (static_cast<int>(list.size()) >= ZQ_JCF_MAX_CLUSTER_FILES) {
        addError(error, errors, path, lineNo,
                 "more than " + std::to_string(ZQ_JCF_MAX_CLUSTER_FILES) + " " + key +
                     " statements");
      } else {
        if (local[0] != '/' && submit_dir != nullptr && *submit_dir != '\0')
          local = inDirectory(local, submit_dir);
        list.emplace_back(local, remote);
      }
      continue;
    }
    if (!apply(keys, jobName, key, value, why)) {
      addError(error, errors, path, lineNo, why);
    } else if (key.rfind("gx_", 0) == 0 && keys.gx.firstLine == 0) {
      keys.gx.firstLine = lineNo;
      keys.gx.firstKey = key;
    } else if (key == "executable") {
      keys.executableLine = lineNo;
    } else if (key == "initialdir") {
      keys.initialDirLine = lineNo;
    }
  }
  lineNo = lines.linesRead();
  if (steps.empty()) addError(error, errors, path, lineNo, "no \"queue\" statement: no step");
  if (errors > 0) return errors;

  Job* j = new Job;
  j->get_ref("zqparseM");
  j->number = job_number;
  j->name = jobId.c_str();
  j->scheddHost = host.c_str();
  j->submitHost = host.c_str();
  j->jcfText = text.c_str();
  for (const auto& [local, remote] : inputFiles)
    j->addClusterInputFile(string(local.c_str()), string(remote.c_str()));
  for (const auto& [local, remote] : outputFiles)
    j->addClusterOutputFile(string(local.c_str()), string(remote.c_str()));
  for (size_t n = 0; n < steps.size(); ++n) {
    const StepKeys& k = steps[n];
    auto* s = new Step;
    s->stepId = (jobId + "." + std::to_string(n)).c_str();
    s->number = static_cast<int>(n);
    s->name = k.stepName.empty() ? std::to_string(n).c_str() : k.stepName.c_str();
    StepVars& v = s->stepVars();
    v.jobName = (jobName.empty() ? jobId : jobName).c_str();
    v.executable = k.executable.c_str();
    v.arguments = k.arguments.c_str();
    v.input = (k.input.empty() ? "/dev/null" : k.input).c_str();
    v.output = (k.output.empty() ? "/dev/null" : k.output).c_str();
    v.error = (k.error.empty() ? "/dev/null" : k.error).c_str();
    v.initialDir = k.initialDir.c_str();
    v.className = (k.cls.empty() ? "No_Class" : k.cls).c_str();
    v.group = k.group.c_str();
    v.account = k.account.c_str();
    v.comment = k.comment.c_str();
    v.notifyUser = k.notifyUser.c_str();
    v.shell = k.shell.c_str();
    v.environment = k.environment.c_str();
    v.notification = k.notification;
    if (k.restart) v.flags |= StepVars::RESTARTABLE;
    if (k.sameNodes) v.flags |= StepVars::RESTART_ON_SAME_NODES;
    v.userPriority = k.userPriority;
    fillStaging(k, v);
    s->parallelThreads = k.parallelThreads;
    if (k.coschedule) v.flags |= StepVars::COSCHEDULED;
    if (k.restartFromCkpt) v.flags |= StepVars::RESTART_FROM_CKPT;
    v.startDate = k.startDate;
    v.imageSize = k.imageSize;
    v.envCopy = k.envCopy;
    v.bulkxfer = k.bulkxfer;
    v.smt = k.smt;
    v.largePage = k.largePage;
    v.nodeUsage = k.nodeUsage;
    v.blocking = k.blocking;
    if (!k.rset.empty()) v.rare.make().rset = k.rset.c_str();
    if (!k.mcmAffinity.empty()) v.rare.make().mcmAffinity = k.mcmAffinity.c_str();
    s->flags |= k.holdFlags;
    if (!k.taskGeometry.empty()) s->taskGeometry = k.taskGeometry.c_str();
    for (const StepKeys::Network& n : k.networks)
      s->addAdapterReq(new AdapterReq(n.name.c_str(), n.protocol.c_str(), n.subsystem, n.sharing,
                                      n.instances, n.rcxt));
    s->umask = Step::umaskText(creationMask()).c_str();
    for (size_t i = 0; i < std::size(kLimitKeywords); ++i) {
      if (!k.limits[i].set) continue;
      const LimitKeyword& lk = kLimitKeywords[i];
      ZqLimit* l = lk.kind >= 0 ? v.limit(lk.kind) : &v.stepLimit(lk.stepSlot);
      if (l == nullptr) continue;
      l->hard = k.limits[i].hard;
      l->soft = k.limits[i].soft;
      if (auto* pl = dynamic_cast<ProcessLimit*>(l)) pl->hardSet = pl->softSet = 1;
    }
    s->dependency = k.dependency.c_str();
    // The negotiator keeps a step back while its count is above 0; a text that names no step
    // (say "(1 == 0)") still has to be evaluated before the step may run.
    s->dependencyCount = k.dependency.empty()
                             ? 0
                             : std::max<int>(1, static_cast<int>(dependencyNames(k.dependency).size()));
    if (k.jobType == Job::PARALLEL) {
      j->jobType = Job::PARALLEL;
      s->jobType = Step::JOB_PARALLEL;
      if (k.mpich) s->stepVars().flags |= StepVars::MPICH;
    }
    if (k.jobType == Job::GRALLIX) {
      j->jobType = Job::GRALLIX;
      s->jobType = Step::JOB_GRALLIX;
      StepVarsGrallix& g = v.grallix.make();
      g.gxPartition = k.gx.partition.c_str();
      g.gxSize = k.gx.size;
      g.gxShape = k.gx.shape.c_str();
      g.gxConnection = k.gx.connection;
      g.gxPartitionType = k.gx.partitionType;
      g.gxRequirements = k.gx.requirements.c_str();
      for (const std::string& u : k.gx.users) g.gxUserList.insert(string(u.c_str()));
      if (k.gx.rotate) v.flags |= StepVars::GX_ROTATE;
      gx_requirements_expr(v);  // read once, kept on the step
    }
    // The product knows the job by its number, which every restart keeps.
    if (k.drovane) {
      s->stepVars().flags |= StepVars::DROVANE;
      s->drovaneJobId = std::to_string(job_number).c_str();
    }
    // One node whose master task has one instance (task id -1, a serial task): what the
    // schedulers place and the starter runs. A step without a node is never given a machine,
    // and a master task without an instance has nothing to start.
    Step::SerialNode form;
    form.minInstances = k.nodeMin;
    form.maxInstances = k.nodeMax;
    form.requirements = k.requirements.c_str();
    form.preferences = k.preferences.c_str();
    Node* node = Step::newSerialNode(form);
    if (k.tasksPerNode > 0 && k.jobType == Job::PARALLEL) {
      // The parallel tasks of each machine, beside the master task.
      auto* tasks = new Task;
      tasks->type = Task::PARALLEL;
      tasks->index = 1;
      tasks->instanceCount = k.tasksPerNode;
      node->addTask(tasks);
    }
    // Consumable resources per task: the parallel tasks' when there are some, else the
    // master task's.
    if (!k.resources.empty()) {
      Task* last = nullptr;
      ContextList<Task>::cursor_t c = nullptr;
      for (Task* t = node->tasks.list.next(c); t; t = node->tasks.list.next(c)) last = t;
      if (last)
        for (const StepKeys::Resource& r : k.resources) last->addResourceReq(r.name.c_str(), r.amount);
    }
    s->addNode(node);
    j->addStep(s);
  }
  if (job)
    *job = j;
  else
    j->rel_ref("zqparseM");
  return 0;
}

int zq_jcf_executable_line(const char* bytes, size_t size, int step) {
  const std::string text(bytes ? bytes : "", bytes ? size : 0);
  int given = 0, queued = 0;
  ZqJcfDirectives lines(text);
  for (ZqJcfDirective d; lines.next(d);) {
    if (d.kind == ZqJcfDirective::QUEUE) {
      if (queued++ == step) return given ? given : d.line;
    } else if (d.kind == ZqJcfDirective::STATEMENT && lower(d.keyword) == "executable") {
      given = d.line;
    }
  }
  return 0;
}

int zqparseV(Job* job, ZqConfig*, ZqError** error, int) {
  if (error) *error = nullptr;
  int errors = 0;
  if (job == nullptr || job->stepCount() == 0) {
    addError(error, errors, "job", 0, "the job has no step");
    return errors;
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    StepVars& v = s->stepVars();
    const char* id = s->stepId.data();
    if (v.executable.length() == 0 || v.executable.data()[0] != '/')
      addError(error, errors, id, 0,
               std::string("the executable \"") + v.executable.data() + "\" is no absolute path");
    if (v.initialDir.length() == 0 || v.initialDir.data()[0] != '/')
      addError(error, errors, id, 0,
               std::string("the initial directory \"") + v.initialDir.data() +
                   "\" is no absolute path");
    if (v.className.length() == 0) addError(error, errors, id, 0, "the step has no class");
  }
  return errors;
}

bool zq_jcf_statements(const char* bytes, size_t size, std::vector<ZqJcfStatement>& out,
                       std::string& why) {
  out.clear();
  if (size > static_cast<size_t>(ZQ_JCF_MAX_BYTES)) {
    why = "the job command file is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes";
    return false;
  }
  const std::string text(bytes, size);
  ZqJcfDirectives lines(text);
  for (ZqJcfDirective d; lines.next(d);) {
    if (!readable(d, why)) return false;
    if (d.kind == ZqJcfDirective::BARE) continue;
    ZqJcfStatement st;
    st.line = d.line;
    st.keyword = d.keyword;
    st.value = d.value;
    st.queue = d.kind == ZqJcfDirective::QUEUE;
    out.push_back(std::move(st));
  }
  return true;
}

bool ZqJcfDirectives::next(ZqJcfDirective& d) {
  while (pos_ < text_.size()) {
    const size_t nl = text_.find('\n', pos_);
    const std::string line = text_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
    pos_ = nl == std::string::npos ? text_.size() : nl + 1;
    d = ZqJcfDirective();
    d.line = ++line_;
    if (line.size() > static_cast<size_t>(ZQ_JCF_MAX_LINE)) {
      d.kind = ZqJcfDirective::TOO_LONG;
      return true;
    }
    if (line.find('\0') != std::string::npos) {
      d.kind = ZqJcfDirective::NUL_BYTE;
      return true;
    }
    if (!directive(line, d.body) || d.body.empty()) continue;
    const size_t eq = d.body.find('=');
    if (eq == std::string::npos) {
      d.kind = lower(d.body) == "queue" ? ZqJcfDirective::QUEUE : ZqJcfDirective::BARE;
      if (d.kind == ZqJcfDirective::QUEUE) d.keyword = d.body;
    } else {
      d.kind = ZqJcfDirective::STATEMENT;
      d.keyword = trim(d.body.substr(0, eq));
      d.value = trim(d.body.substr(eq + 1));
    }
    return true;
  }
  return false;
}

namespace {

// The NQS options a script line may give, and the value of those that take none.
struct NqsOption {
  const char* name;
  const char* implied;  // null: the next word is the value
};
const NqsOption kNqsOptions[] = {
    {"-a", nullptr},  {"-e", nullptr},   {"-o", nullptr},   {"-r", nullptr},   {"-q", nullptr},
    {"-p", nullptr},  {"-lt", nullptr},  {"-lT", nullptr},  {"-lc", nullptr},  {"-ld", nullptr},
    {"-lf", nullptr}, {"-ls", nullptr},  {"-lw", nullptr},  {"-mu", nullptr},  {"-s", nullptr},
    {"-me", "complete"}, {"-mb", "start"}, {"-x", "COPY_ALL"}, {"-nr", "no"}, {"-eo", "yes"},
    {"-re", "yes"},   {"-ro", "yes"},    {"-z", "yes"},
};

// The text after "#QSUB" when line is an NQS option line.
bool qsubLine(const std::string& line, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (line.compare(i, 5, "#QSUB") != 0) return false;
  rest = line.substr(i + 5);
  return rest.empty() || isspace(static_cast<unsigned char>(rest[0]));
}

}  // namespace

int zq_job_file_kind(const char* bytes, size_t size) {
  const std::string text(bytes ? bytes : "", bytes ? size : 0);
  bool qsub = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::string body;
    if (directive(line, body) && !body.empty()) return ZQ_KEYWORD_FILE;
    qsub = qsub || qsubLine(line, body);
  }
  return qsub ? ZQ_NQS_FILE : ZQ_KEYWORD_FILE;
}

bool zq_nqs_statements(const char* bytes, size_t size, std::vector<ZqJcfStatement>& out, std::string& why) {
  out.clear();
  if (size > static_cast<size_t>(ZQ_JCF_MAX_BYTES)) {
    why = "the job file is longer than " + std::to_string(ZQ_JCF_MAX_BYTES) + " bytes";
    return false;
  }
  const std::string text(bytes, size);
  int lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ZqJcfDirective d;
    d.line = ++lineNo;
    if (line.size() > static_cast<size_t>(ZQ_JCF_MAX_LINE)) d.kind = ZqJcfDirective::TOO_LONG;
    else if (line.find('\0') != std::string::npos) d.kind = ZqJcfDirective::NUL_BYTE;
    if (!readable(d, why)) return false;
    std::string rest;
    if (!qsubLine(line, rest)) continue;
    std::istringstream words(rest);
    for (std::string w; words >> w;) {
      ZqJcfStatement st;
      st.line = lineNo;
      st.keyword = w;
      const NqsOption* o = nullptr;
      for (const NqsOption& k : kNqsOptions)
        if (w == k.name) o = &k;
      if (o && o->implied) st.value = o->implied;
      else if (o && !(words >> st.value)) st.value.clear();  // an option at the line's end: no value
      out.push_back(std::move(st));
    }
  }
  return true;
}
