/*
 * Finds a writable cgroup v2 hierarchy, makes or opens a cgroup in it, and steers the processes
 * inside through its control files. findHierarchy, ownDirectory and nameFor supply the parts of a
 * path; create or open then turns a path into the directory descriptor fd_, which the later calls
 * work from. Changes go through small writes to control files, and waitEvent follows their effect
 * in cgroup.events. To take a cgroup down, kill it, wait with waitEmpty, then remove it, since the
 * kernel refuses to remove one that still has processes.
 */
#include "lib/thread/Cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/thread/Clock.h"

namespace {

constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC

// A field of the mount table with its octal escapes ("\040" for a blank) undone.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // At a backslash followed by three octal digits, "\040" becomes the character 32 and the three
    // digits are skipped. Any other backslash is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whole options are compared, so "errors=remount-ro" does not count as read-only.
bool readWritable(const std::string& options) {
  std::stringstream in(options);
  for (std::string o; std::getline(in, o, ',');)
    if (o == "ro") return false;
  return true;
}

bool isCgroup2(int fd) {
  struct statfs fs{};
  return fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic;
}

// The whole (small) text of name in directory fd; false when it cannot be read.
bool readAt(int fd, const char* name, std::string& out) {
  const int f = openat(fd, name, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(f, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(f);
  return true;
}

void collect(int fd, std::vector<pid_t>& out, int depth) {
  std::string text;
  if (readAt(fd, "cgroup.procs", text)) {
    std::stringstream in(text);
    // A pid of 0 is left out: given to kill, it would mean the caller's own process group.
    for (long pid; in >> pid;)
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  if (depth > 32) return;
  // The directory is opened anew because closedir closes the descriptor it was given, while fd is
  // still needed for openat and belongs to the caller.
  const int dup = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return;
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const int sub = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    collect(sub, out, depth + 1);
    ::close(sub);
  }
  closedir(d);
}

// Removes the cgroups below directory fd, deepest first.
int removeBelow(int fd, int depth) {
  if (depth > 32) return -1;
  const int dup = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return -1;
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return -1;
  }
  int rc = 0;
  // The names are gathered first, so the directory does not change while readdir walks through it.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    const int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      if (removeBelow(sub, depth + 1) != 0) rc = -1;
      ::close(sub);
    }
    // The control files inside do not hinder removing a cgroup, but child cgroups do, hence the
    // descent before this. One that is already gone counts as removed, and a failure does not stop
    // the work on its siblings.
    if (unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) rc = -1;
  }
  return rc;
}

}  // namespace

std::string Cgroup::mountTable() {
  // secure_getenv gives null in a set-user-ID program, so the variable has no effect there.
  const char* hook = secure_getenv("ZORQ_CGROUP_MOUNTS");
  return hook && *hook ? hook : "/proc/self/mountinfo";
}

std::vector<Cgroup::Mount> Cgroup::parseMounts(const std::string& mountinfo) {
  std::vector<Mount> out;
  std::stringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::stringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    // id parent dev root point options [optional fields...] - fstype source superoptions
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 3)
      continue;
    if (*(dash + 1) != "cgroup2") continue;
    if (!readWritable(fields[5]) || !readWritable(*(dash + 3))) continue;
    // A line "36 25 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives the point /sys/fs/cgroup
    // and the root /.
    out.push_back({unescape(fields[4]), unescape(fields[3])});
  }
  return out;
}

bool Cgroup::findHierarchy(Mount& out, const std::string& table) {
  std::ifstream in(table);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  for (const Mount& m : parseMounts(text.str())) {
    const int fd = ::open(m.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // The table alone does not settle it: another mount may cover this point. The opened directory
    // is asked for its file system type, and write access is tested with the effective ids, which
    // later writes will use too.
    const bool ours = isCgroup2(fd) && faccessat(fd, ".", W_OK, AT_EACCESS) == 0;
    ::close(fd);
    if (ours) {
      out = m;
      return true;
    }
  }
  return false;
}

std::string Cgroup::ownDirectory(const Mount& mount) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // The cgroup v2 entry is the one with hierarchy 0 and no controller names, as in
    // "0::/user.slice".
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = line.substr(3);
    std::string root = mount.root == "/" ? std::string() : mount.root;
    if (!root.empty()) {
      // The mount may show only a part of the hierarchy. With root "/a", the path "/a/b" becomes
      // "/b" below the mount point, but "/ab" merely starts alike and gives the mount point
      // itself.
      if (path.rfind(root, 0) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return mount.point;
      path = path.substr(root.size());
    }
    if (path.empty() || path == "/") return mount.point;
    // A cgroup that was removed under us is named "... (deleted)": the mount point then.
    struct stat st{};
    const std::string dir = mount.point + path;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : mount.point;
  }
  return mount.point;
}

std::string Cgroup::plainName(const std::string& dir) {
  std::string text;
  for (char c : dir) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Different directories can give the same text: "/a/b" and "/a_b" both become "_a_b". nameFor
    // tells them apart by its hash.
    if (text.size() < 120) text += plain ? c : '_';
  }
  return text;
}

// The hash covers the whole directory, including what plainName cuts off, and uses nothing else,
// so the same directory gives the same name in any process. At most 4 + 120 + 17 = 141 characters
// come out, within Linux's limit of 255 for a file name.
std::string Cgroup::nameFor(const std::string& dir) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : dir) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char sum[24];
  snprintf(sum, sizeof sum, ".%016llx", static_cast<unsigned long long>(h));
  return "zorq" + plainName(dir) + sum;
}

Cgroup::~Cgroup() { close(); }

void Cgroup::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Cgroup::create(const std::string& path) {
  // A directory that exists already is taken over; open then checks that it really lies on cgroup
  // v2.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return open(path);
}

int Cgroup::open(const std::string& path) {
  // The former cgroup is let go first, so a failed open leaves this object with none.
  close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isCgroup2(fd)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  fd_ = fd;
  path_ = path;
  return 0;
}

int Cgroup::join() const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const int f = openat(fd_, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (f < 0) return -1;
  // "0" is the writer itself.
  const ssize_t n = write(f, "0", 1);
  // close may change errno, and the caller needs the one from the write.
  const int e = errno;
  ::close(f);
  errno = e;
  return n == 1 ? 0 : -1;
}

int Cgroup::move(pid_t pid) const {
  char text[24];
  snprintf(text, sizeof text, "%ld", static_cast<long>(pid));
  return writeControl("cgroup.procs", text);
}

bool Cgroup::read(const char* file, std::string& text) const {
  return fd_ >= 0 && readAt(fd_, file, text);
}

std::vector<std::string> Cgroup::controllers() const {
  std::vector<std::string> out;
  std::string text;
  if (!read("cgroup.controllers", text)) return out;
  std::stringstream in(text);
  for (std::string c; in >> c;) out.push_back(c);
  return out;
}

std::vector<std::string> Cgroup::enableForChildren(const std::vector<std::string>& names) const {
  std::vector<std::string> enabled;
  const std::vector<std::string> offered = controllers();
  for (const std::string& n : names) {
    if (std::find(offered.begin(), offered.end(), n) == offered.end()) continue;
    // Each controller gets its own write, because the kernel takes or refuses a write as a whole:
    // one refused name would otherwise keep out the others. The caller learns from the result
    // which ones were accepted.
    if (writeControl("cgroup.subtree_control", ("+" + n).c_str()) == 0) enabled.push_back(n);
  }
  return enabled;
}

std::vector<pid_t> Cgroup::processes() const {
  std::vector<pid_t> out;
  if (fd_ >= 0) collect(fd_, out, 0);
  return out;
}

// The file holds pairs such as "populated 1". The result is 1 or 0 for the key's value, and -1
// when the file cannot be read or lacks the key.
int Cgroup::event(const char* key) const {
  std::string text;
  if (fd_ < 0 || !readAt(fd_, "cgroup.events", text)) return -1;
  std::stringstream in(text);
  for (std::string k; in >> k;) {
    int v = -1;
    if (!(in >> v)) return -1;
    if (k == key) return v != 0 ? 1 : 0;
  }
  return -1;
}

int Cgroup::populated() const { return event("populated"); }

int Cgroup::frozen() const { return event("frozen"); }

bool Cgroup::waitEvent(const char* key, int value, int64_t timeout_ms) const {
  const int64_t deadline = Clock::deadline_in(timeout_ms);
  // The kernel marks cgroup.events for poll (POLLPRI) when it changes; the slices make up for
  // a change that came between the reading and the poll.
  const int f = fd_ >= 0 ? openat(fd_, "cgroup.events", O_RDONLY | O_CLOEXEC) : -1;
  bool reached = false;
  for (;;) {
    // The state is tested before the deadline, so a time-out of 0 still looks once. An unreadable
    // file gives -1, which matches neither 0 nor 1, and the wait goes on to its deadline.
    if (event(key) == value) {
      reached = true;
      break;
    }
    const int64_t now = Clock::current()->now_ms();
    if (now >= deadline) break;
    if (f >= 0) {
      // Reading through f marks the present content as seen. Without it, poll would go on
      // reporting an earlier change at once, and the loop would spin.
      char buf[256];
      if (pread(f, buf, sizeof buf, 0) < 0) {
      }
      struct pollfd p = {f, POLLPRI, 0};
      Clock::current()->poll(&p, 1, std::min(deadline, now + 100));
    } else {
      // poll skips a negative descriptor, so this is a plain sleep of at most 20 ms on the
      // installed clock.
      struct pollfd none = {-1, 0, 0};
      Clock::current()->poll(&none, 1, std::min(deadline, now + 20));
    }
  }
  if (f >= 0) ::close(f);
  return reached;
}

int Cgroup::writeControl(const char* file, const char* value) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const int f = openat(fd_, file, O_WRONLY | O_CLOEXEC);
  if (f < 0) return -1;
  const size_t len = strlen(value);
  const ssize_t n = write(f, value, len);
  const int e = errno;
  ::close(f);
  errno = e;
  return n == static_cast<ssize_t>(len) ? 0 : -1;
}

// This reaches the processes listed at this moment, those in cgroups below included. One forked
// after the listing is missed.
void Cgroup::signal(int sig) const {
  for (pid_t p : processes()) ::kill(p, sig);
}

int Cgroup::freeze(bool on, int64_t timeout_ms) const {
  if (writeControl("cgroup.freeze", on ? "1" : "0") != 0) return -1;
  // The kernel freezes in its own time after the write, so success is reported only once
  // cgroup.events shows the new state.
  if (!waitEvent("frozen", on ? 1 : 0, timeout_ms)) {
    errno = ETIMEDOUT;
    return -1;
  }
  return 0;
}

int Cgroup::kill() const {
  if (writeControl("cgroup.kill", "1") == 0) return 0;
  if (fd_ < 0) return -1;
  // An older kernel: frozen, nothing in it can fork while each process is killed.
  const bool frozen = freeze(true) == 0;
  // Without the freeze, a process can fork between the listing and its kill, so the listing is
  // repeated until it is empty, for at most 100 rounds. Frozen, one pass is enough.
  for (int round = 0; round < 100; ++round) {
    const std::vector<pid_t> pids = processes();
    if (pids.empty()) break;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    if (frozen) break;
  }
  if (frozen) freeze(false);
  // 0 does not promise an empty cgroup, since killed processes take time to go; waitEmpty tells
  // when they have.
  return 0;
}

bool Cgroup::waitEmpty(int64_t timeout_ms) const { return waitEvent("populated", 0, timeout_ms); }

int Cgroup::remove() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The result is not needed: a cgroup left below makes the rmdir of the parent fail. The object
  // is closed afterwards, whether or not that rmdir succeeds.
  removeBelow(fd_, 0);
  close();
  if (rmdir(path_.c_str()) != 0 && errno != ENOENT) return -1;
  return 0;
}
