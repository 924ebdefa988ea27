/*
 * Takes a snapshot of the process table from a directory laid out like /proc and answers questions
 * about it from memory. The constructor joins the stat and status files of a process into one
 * entry; the queries then filter the entries and climb their parent links. Nothing is refreshed
 * later, so a listed process may have ended by the time an answer is used.
 */
#include "lib/thread/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// A file that cannot be opened gives an empty string, which both parsers reject.
std::string readSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string out;
  char buf[2048];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536;)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses:
// the state, the parent, the process group, the session.
bool parseStat(const std::string& text, ProcessTree::Entry& e) {
  // The last parenthesis ends the name even if the name holds one: "7 (a) b) S 1 7 7" leaves " S 1
  // 7 7", so state S, parent 1, session 7.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(in >> state >> ppid >> pgrp >> session) || state.empty()) return false;
  e.state = state[0];
  e.ppid = static_cast<pid_t>(ppid);
  e.session = static_cast<pid_t>(session);
  return true;
}

bool parseUids(const std::string& status, ProcessTree::Entry& e) {
  // The leading newline ties the match to the start of a line. The first number is the real user,
  // the second the effective one.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream in(status.substr(at + 5));
  unsigned long r = 0, eff = 0;
  if (!(in >> r >> eff)) return false;
  e.ruid = static_cast<uid_t>(r);
  e.euid = static_cast<uid_t>(eff);
  return true;
}

}  // namespace

ProcessTree::ProcessTree(const std::string& proc) {
  DIR* d = opendir(proc.c_str());
  if (d == nullptr) return;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(de->d_name, &end, 10);
    // The whole name must be a positive number: "self" and "12ab" are both passed over.
    if (pid <= 0 || end == de->d_name || *end != '\0') continue;
    Entry e;
    e.pid = static_cast<pid_t>(pid);
    const std::string dir = proc + "/" + de->d_name;
    // A process that ended while the table was read is simply not in it.
    if (!parseStat(readSmall(dir + "/stat"), e) || !parseUids(readSmall(dir + "/status"), e)) continue;
    entries_[e.pid] = e;
  }
  closedir(d);
}

// Climbs from pid towards ancestor. A stop cuts off itself and what lies below it: with 30 under
// 20 under 10, a stop at 20 makes below(30, 10) false. The ancestor is compared before the stops
// are looked at again, so it may be a stop itself.
bool ProcessTree::below(pid_t pid, pid_t ancestor, const std::set<pid_t>& stops) const {
  // Bounded: a table read while processes come and go may hold a loop of reused ids.
  for (size_t steps = 0; steps <= entries_.size(); ++steps) {
    if (stops.count(pid)) return false;
    auto it = entries_.find(pid);
    if (it == entries_.end() || it->second.ppid <= 0) return false;
    pid = it->second.ppid;
    if (pid == ancestor) return true;
  }
  return false;
}

std::vector<pid_t> ProcessTree::descendants(pid_t ancestor, uid_t uid, const std::set<pid_t>& stops) const {
  std::vector<pid_t> out;
  for (const auto& [pid, e] : entries_) {
    // Either user id is enough, so a set-uid program still counts. The filter applies to the
    // candidate alone: a parent of another user on the way up does not break the chain.
    if (pid == ancestor || e.state == 'Z' || (e.ruid != uid && e.euid != uid)) continue;
    if (below(pid, ancestor, stops)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ProcessTree::zombieChildren(pid_t parent) const {
  std::vector<pid_t> out;
  for (const auto& [pid, e] : entries_)
    if (e.state == 'Z' && e.ppid == parent) out.push_back(pid);
  return out;
}
