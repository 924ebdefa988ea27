/*
 * Keeps a job's tasks as small text files in a per-user directory, and stops, saves or ends those
 * tasks by reading the files back. Both job-wide operations turn a checked job id into its
 * directory, collect the readable task records and signal the process groups they name. A
 * checkpoint copies each task's state and arguments, and writes the manifest once all of that
 * succeeded. Separate processes meet only through these paths and the record layout.
 */
#include "platform/vesk/VeskProduct.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vesk_product {

std::string runDir() {
  const char* env = getenv("VESK_RUN_DIR");
  std::string dir = env && *env ? env : "/tmp/vesk-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  // An existing entry passes the mkdir above, so its kind and owner are checked here; lstat sees a
  // symbolic link as a link and so refuses it.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
  return dir;
}

bool validJobId(const std::string& jobid) {
  // Refusing a leading dot rules out "." and "..", and with no slash allowed the id stays one
  // component below the run directory.
  if (jobid.empty() || jobid.size() > 200 || jobid[0] == '.') return false;
  for (char c : jobid)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::string jobDir(const std::string& jobid) {
  const std::string run = runDir();
  if (run.empty() || !validJobId(jobid)) return "";
  const std::string dir = run + "/" + jobid;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return dir;
}

bool writeFileSynced(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The rename waits for the sync, so path holds either its
  // former content or the whole new text.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

bool writeRecord(const std::string& path, const TaskRecord& r) {
  std::string text = r.host + "\n" + std::to_string(r.node) + "\n" + std::to_string(r.pid) + "\n" + r.stateDir + "\n";
  for (const auto& a : r.argv) {
    // One argument is one line, so an embedded newline would read back as two arguments.
    if (a.find('\n') != std::string::npos) return false;
    text += a + "\n";
  }
  return writeFileSynced(path, text);
}

bool readRecord(const std::string& path, TaskRecord& r) {
  std::ifstream in(path);
  std::string pid, node;
  if (!std::getline(in, r.host) || !std::getline(in, node) || !std::getline(in, pid) || !std::getline(in, r.stateDir))
    return false;
  r.pid = atoi(pid.c_str());
  r.node = atoi(node.c_str());
  r.argv.clear();
  for (std::string line; std::getline(in, line);) r.argv.push_back(line);
  // atoi gives 0 for text that is no number, so a damaged pid is refused here. Callers negate the
  // pid, and kill with 0 would reach their own group.
  return r.pid > 0 && !r.argv.empty();
}

bool copyTree(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return false;
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = copyTree(src, dst) && ok;
    } else if (S_ISREG(st.st_mode)) {
      int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      char buf[65536];
      ssize_t n = 0;
      while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n) n = -1;
      ok = ok && in >= 0 && out >= 0 && n == 0 && fsync(out) == 0;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
    }
  }
  closedir(d);
  return ok;
}

std::string hostName() {
  char buf[256] = {0};
  if (const char* h = getenv("VESK_HOST")) return h;
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// For "a,b,c" on host b the first pass compares a, moves start to 2 and i to 1, and the second
// returns 1. A result of 0 means the first place or no match.
int nodeIndex(const std::string& nodes, std::string* name) {
  const std::string me = hostName();
  int i = 0;
  size_t start = 0;
  while (start <= nodes.size()) {
    const size_t comma = nodes.find(',', start);
    const std::string node = nodes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (node == me) {
      if (name) *name = node;
      return i;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
    ++i;
  }
  if (name) *name = me;
  return 0;
}

namespace {

// A child that sends SIGCONT to the tasks' groups unless the checkpoint tells it, over the
// pipe it returns, that it let them go itself; -1 when none could be made.
int watchStoppedTasks(const std::vector<TaskRecord>& tasks) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // With its own copy of the write end open, the child's read would not see the pipe end when
    // the caller dies. That end, without a byte before it, is what triggers SIGCONT below.
    close(fds[1]);
    // Holds nothing of the caller's open: its output ends when the caller's does.
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != fds[0]) close(fd);
    char done = 0;
    ssize_t n;
    while ((n = read(fds[0], &done, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1)
      for (const auto& t : tasks) kill(-t.pid, SIGCONT);
    _exit(0);
  }
  close(fds[0]);
  return fds[1];
}

// Call it after the tasks were continued or killed: the byte makes the child leave without
// signalling. -1 stands for no watcher.
void releaseWatcher(int fd) {
  if (fd < 0) return;
  const char done = 1;
  if (write(fd, &done, 1) != 1) {
  }
  close(fd);
}

// Waits while the hold file exists, up to two minutes.
void holdWhileAsked() {
  const char* hold = getenv("VESK_CKPT_HOLD");
  if (hold == nullptr || *hold == '\0') return;
  for (int i = 0; i < 1200 && access(hold, F_OK) == 0; ++i) usleep(100000);
}

}  // namespace

bool checkpointJob(const std::string& jobid, const std::string& directory, bool killAfter, std::string& result,
                   std::string& why) {
  auto failed = [&](const char* r, const std::string& text) {
    result = r;
    why = text;
    return false;
  };
  if (!validJobId(jobid)) return failed("VESK_EJOBID", "the job id is not a plain name");
  if (directory.empty()) return failed("VESK_EDIR", "no checkpoint directory");
  const std::string job = jobDir(jobid);
  DIR* d = job.empty() ? nullptr : opendir(job.c_str());
  if (d == nullptr) return failed("VESK_ENOJOB", "job " + jobid + " has no running task");
  std::vector<TaskRecord> tasks;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "task.", 5) != 0 || strstr(e->d_name, ".tmp")) continue;
    TaskRecord r;
    // Signal 0 sends nothing and only asks whether the process can be signalled, which drops
    // records left by tasks that are gone.
    if (readRecord(job + "/" + e->d_name, r) && kill(r.pid, 0) == 0) tasks.push_back(r);
  }
  closedir(d);
  if (tasks.empty()) return failed("VESK_ENOJOB", "job " + jobid + " has no running task");
  // Every task is held still while its state is taken, then let go (or ended).
  const int watcher = watchStoppedTasks(tasks);
  // The watcher is forked before the first stop, leaving no gap in which a dying checkpoint would
  // strand stopped tasks.
  for (const auto& t : tasks) kill(-t.pid, SIGSTOP);
  std::string manifest = "job " + jobid + "\n";
  bool ok = true;
  for (size_t i = 0; i < tasks.size() && ok; ++i) {
    // The index keeps tasks of one node apart: the first two records, both of node 2, become 2.0
    // and 2.1.
    const std::string sub = std::to_string(tasks[i].node) + "." + std::to_string(i);
    const std::string dir = directory + "/" + sub;
    std::string argv;
    for (const auto& a : tasks[i].argv) argv += a + "\n";
    // An existing directory fails here, so old files are not mixed in. The node goes on argv's
    // first line, where a restarting server compares it with its own place.
    ok = mkdir(dir.c_str(), 0700) == 0 && copyTree(tasks[i].stateDir, dir + "/state") &&
         writeFileSynced(dir + "/argv", std::to_string(tasks[i].node) + "\n" + argv);
    manifest += "task " + sub + "\n";
  }
  if (ok) holdWhileAsked();
  ok = ok && writeFileSynced(directory + "/" + kManifest, manifest);
  // After a failure the tasks go on even with killAfter, as no complete checkpoint would replace
  // them. SIGKILL precedes SIGCONT so that a stopped task runs no further code before it ends.
  for (const auto& t : tasks) {
    if (ok && killAfter) kill(-t.pid, SIGKILL);
    kill(-t.pid, SIGCONT);
  }
  releaseWatcher(watcher);
  if (!ok) return failed("VESK_EIO", "the checkpoint could not be written to " + directory);
  return true;
}

int haltJob(const std::string& jobid, const std::string& host) {
  if (!validJobId(jobid)) return 0;
  const std::string job = jobDir(jobid);
  DIR* d = job.empty() ? nullptr : opendir(job.c_str());
  std::vector<int> pids;
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    TaskRecord r;
    // A pid of 1 is left out, since kill(-1, ...) addresses every process the user may signal.
    if (strncmp(e->d_name, "task.", 5) == 0 && !strstr(e->d_name, ".tmp") && readRecord(job + "/" + e->d_name, r) &&
        r.pid > 1 && (host.empty() || r.host == host))
      pids.push_back(r.pid);
  }
  if (d) closedir(d);
  for (int pid : pids) kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    bool left = false;
    // Probing the group, not the one process, also waits for children the task left in it.
    for (int pid : pids) left = left || kill(-pid, 0) == 0;
    if (!left) return static_cast<int>(pids.size());
    usleep(100000);
  }
  for (int pid : pids) kill(-pid, SIGKILL);
  return static_cast<int>(pids.size());
}

}  // namespace vesk_product
