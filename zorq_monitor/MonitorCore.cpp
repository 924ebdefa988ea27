#include "zorq_monitor/MonitorCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace xzorq {

namespace {
struct Keyword {
  const char* word;
  int code;
};
// One table for jobs and machines: "state" and "startd" share their code.
const Keyword kSorts[] = {{"name", 0},     {"time", 1},    {"usage", 2},    {"class", 3},
                          {"machine", 4},  {"priority", 5}, {"running", 6}, {"active", 7},
                          {"startd", 8},   {"state", 8},   {"ldavg", 9},    {"idle", 10},
                          {"arch", 11},    {"opsys", 12},  {"runmach", 13}, {"queued", 14},
                          {"schedd", 15},  {"nosort", 16}, {"group", 17},   {"dispatch", 18}};
const Keyword kFilters[] = {{"running_by_user", 0},  {"idle_by_user", 1},  {"all_by_user", 2},
                            {"running_by_host", 3},  {"idle_by_host", 4},  {"all_by_host", 5},
                            {"all_running", 7},      {"all_idle", 8},      {"all_jobs", 9},
                            {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12}};

template <size_t N>
int lookup(const Keyword (&table)[N], const char* word) {
  if (word == nullptr) return -1;
  for (const Keyword& k : table)
    if (strcmp(k.word, word) == 0) return k.code;
  return -1;
}
}  // namespace

int sort_code(const char* keyword) { return lookup(kSorts, keyword); }
int filter_code(const char* keyword) { return lookup(kFilters, keyword); }

bool menu_entry_exists(unsigned flags, const MenuContext& ctx) {
  const unsigned sched = flags & MF_SCHED_MASK;
  if (sched != 0) {
    const char* t = ctx.scheduler_type.c_str();
    bool ok = false;
    if ((sched & MF_GANG) && strcasecmp(t, "GANG") == 0) ok = true;
    if ((sched & MF_BACKFILL) && strcasecmp(t, "BACKFILL") == 0) ok = true;
    if ((sched & MF_API) && strcasecmp(t, "API") == 0) ok = true;
    if (!ok) return false;
  }
  if ((flags & MF_MULTICLUSTER) && !ctx.multicluster) return false;
  return true;
}

bool menu_entry_sensitive(unsigned flags, const MenuContext& ctx) {
  bool on = true;
  if (flags & MF_JAVA) on = ctx.java;
  if (flags & MF_RESOURCE_USE) on = ctx.resource_use;
  if (flags & MF_NOT_XCLUSTER) on = !ctx.xcluster;
  if (flags & MF_GRALLIX) on = ctx.grallix;
  return on;
}

int user_option_number(const char* name, bool is_job) {
  const char* prefix = is_job ? "userJob_Option" : "userMachine_Option";
  const size_t n = strlen(prefix);
  if (name == nullptr || strncmp(name, prefix, n) != 0) return 0;
  const char* p = name + n;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  int v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)) && v <= 10; ++p) v = v * 10 + (*p - '0');
  if (*p != '\0' || v < 1 || v > 10) return 0;
  return v;
}

size_t trim_count(const std::string& text, size_t added, size_t max_chars) {
  if (max_chars == 0 || text.size() + added <= max_chars) return 0;
  if (added < text.size()) {
    const size_t nl = text.find('\n', added);
    if (nl != std::string::npos) return nl + 1;
  }
  // No line end after the offset: cut what passes the limit, so that one endless line
  // cannot grow the area.
  const size_t over = text.size() + added - max_chars;
  return over < text.size() ? over : text.size();
}

std::string full_file_name(const std::string& start_dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return start_dir + "/" + name;
}

std::string time_stamp(time_t when) {
  tm t{};
  localtime_r(&when, &t);
  char buf[16];
  if (strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &t) == 0) return "";
  return buf;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

bool filter_allows(FilterKind kind, long data, long start, const std::string& text) {
  auto all = [&](auto ok) {
    for (size_t i = 0; i < text.size(); ++i)
      if (!ok(static_cast<unsigned char>(text[i]), i)) return false;
    return true;
  };
  switch (kind) {
    case F_DGT:
      return all([&](unsigned char c, size_t i) {
        return isdigit(c) || (data == 1 && i == 0 && start == 0 && (c == '+' || c == '-'));
      });
    case F_DGT_LIST:
      return all([](unsigned char c, size_t) { return isdigit(c) || c == ' ' || c == ','; });
    case F_DGT_UNIT:
      return all([](unsigned char c, size_t) {
        return isdigit(c) || c == ' ' || (c != 0 && strchr("begkmptw", c) != nullptr);
      });
    case F_DGT_MAX:
      return all(
          [](unsigned char c, size_t) { return isdigit(c) || (c != 0 && strchr("AMXamx", c)); });
    case F_DGTX:
      return all([](unsigned char c, size_t) { return isdigit(c) || c == 'X' || c == 'x'; });
    case F_ASCII:
      return all([](unsigned char c, size_t) { return c < 0x80; });
    case F_123:
      if (text.empty()) return true;
      if (start > 0) return false;
      if (text.size() == 1) return text[0] >= '1' && text[0] <= '3';
      return all([](unsigned char c, size_t) { return c == ' ' || (c >= '1' && c <= '3'); });
    case F_NAME:
      return all([&](unsigned char c, size_t i) {
        if (data == 1 && start == 0 && i == 0) return isalpha(c) != 0;
        return isalnum(c) || c == '_';
      });
  }
  return false;
}

bool get_unit_value(const char* text, std::string& out) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    out.assign(1, ' ');
    return true;
  }
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    out.assign(1, ' ');
    return true;
  }
  const char* u = p;
  if (*p == 'b' || *p == 'w') {
    ++p;
  } else if (strchr("egkmpt", *p) != nullptr && (p[1] == 'b' || p[1] == 'w')) {
    p += 2;
  } else {
    return false;
  }
  if (*p != '\0' && *p != ' ') return false;
  // Only blanks may follow the unit.
  for (const char* q = p; *q; ++q)
    if (*q != ' ') return false;
  out = std::string(u, static_cast<size_t>(p - u));
  return true;
}

std::string get_int_value(const char* text) {
  std::string out;
  for (const char* p = text; p && *p && *p != ' ' && !isalpha(static_cast<unsigned char>(*p)); ++p)
    out += *p;
  return out;
}

std::string help_title(const std::string& program, const std::string& help_word,
                       const std::string& panel_text) {
  size_t b = panel_text.find_first_not_of(" \t");
  std::string first;
  if (b != std::string::npos) first = panel_text.substr(b, panel_text.find('\n', b) - b);
  return program + " " + help_word + ": " + first;
}

int clamp_to_screen(int p, int w, int s) { return p + w > s ? s - w : p; }

std::string find_on_path(const std::string& name, const char* path) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  std::string dirs = path ? path : "";
  size_t from = 0;
  for (;;) {
    const size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

pid_t spawn_vector(const std::vector<std::string>& args, int in, int out, int err,
                   const std::vector<std::string>* env_set, bool new_group) {
  // Built before the fork: the child only calls what is safe after it.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (env_set) {
    // The child's own environment: the GUI's, with each NAME=VALUE of env_set in its place.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& s : *env_set) replaced = replaced || name_of(s) == name_of(entry);
      if (!replaced) env_texts.push_back(entry);
    }
    env_texts.insert(env_texts.end(), env_set->begin(), env_set->end());
    for (std::string& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const std::string failed = args.empty() ? std::string() : args[0];
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (new_group) setsid();
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  // Every descriptor of the GUI stays behind: the X connection, the hook, other runs' pipes.
  if (close_range(3, ~0U, 0) != 0) {
    const long top = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
  }
  if (!argv.empty() && argv[0] != nullptr) {
    if (env_set)
      execvpe(argv[0], argv.data(), envp.data());
    else
      execvp(argv[0], argv.data());
  }
  const int e = errno;
  char msg[512];
  const int n = snprintf(msg, sizeof msg, "2539-006 Could not execute command %s. errno=%d\n",
                         failed.c_str(), e);
  if (n > 0) {
    ssize_t w = write(2, msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
    (void)w;
  }
  _exit(127);
}

}  // namespace xzorq
