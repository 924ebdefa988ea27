/*
 * Collects the checkpoint paths of completed steps in one spool file and periodically lets an
 * external program work through them. record appends a line under ckpt_cleanup_lock; pass renames
 * the whole list to a unique name under the same lock, lets the lock go, runs the program on the
 * renamed file and appends what is left of it through copyList. Because openList creates a missing
 * list, record can carry on while the program runs. copyList takes the lock itself, so pass calls
 * it outside its own guard. recover treats every matching temporary file as a leftover, so it must
 * not run beside a pass.
 */
#include "schedd/checkpoint/CkptFileList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace ckptfiles {

namespace {

// The leading slash lets the name be appended straight to the spool directory; recover skips it
// with kList + 1.
const char* const kList = "/ckpt_file_list";
// mkstemp replaces the six X characters, and recover recognises leftovers by exactly six
// characters after the underscore, so the two must change together.
const char* const kTempTail = "_XXXXXX";
// O_CREAT matters after each pass, whose rename leaves no list behind; O_APPEND puts new lines
// after those already there.
constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// Turns a null data() into an empty string, since building a std::string from a null pointer is
// undefined.
std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

// The administrative user (ZORQ_USERID): false when it cannot be looked up.
bool adminUser(std::string& name, uid_t& uid, gid_t& gid) {
  name = ZqConfig::this_cluster ? text(ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq")) : "zorq";
  return zq_getUserID(name.c_str(), uid, gid) == 0;
}

// The list opened for appending, never through a link, given to the administrative user; -1
// (logged by the caller) when it cannot be.
int openList(const std::string& path) {
  const int fd = open(path.c_str(), kAppend, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file examined is the one
  // that gets written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may itself change errno; the callers log errno as the reason for the
    // -1.
    errno = EINVAL;
    return -1;
  }
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  // A failed ownership change is only logged: the descriptor is still returned and the entry still
  // gets written.
  if (adminUser(name, uid, gid) && (st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0)
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot give %s to %s, errno = %d [%s].\n", path.c_str(), name.c_str(),
             errno, strerror(errno));
  return fd;
}

// Continues after short writes until all n bytes are out. On false, errno tells why, and part of
// the data may already be in the file.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string listPath(const ZmDaemon& d) { return text(d.spoolDirectory()) + kList; }

std::string program() {
  return ZqConfig::this_cluster ? text(ZqConfig::this_cluster->get_text("CKPT_CLEANUP_PROGRAM", "")) : "";
}

// Without configuration the result is -1, which record and pass both take as switched off.
int interval() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("CKPT_CLEANUP_INTERVAL", -1) : -1;
}

// For example, ckptFile "a.ckpt" with ckptDir "/work/run" gives "/work/run/a.ckpt", while
// "/data/a.ckpt" is returned unchanged.
std::string checkpointFile(Step* step) {
  const StepVars& v = step->stepVars();
  const std::string file = text(v.rare.view().ckptFile);
  if (file.empty()) return "";
  if (file[0] == '/') return file;
  return text(v.ckptDir) + "/" + file;
}

void record(ZmDaemon& d, Step* step) {
  static const char* const fn = "ZmDaemon::recordCkptFileName";
  if (!step->stepVars().isCheckpointable() || interval() <= 0 || program().empty()) return;
  const std::string file = checkpointFile(step);
  if (file.empty()) return;
  // One path a line: a path that holds a line end (or any control character) would hand the
  // program other paths than the step's.
  if (std::any_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    dprintfx(D_ALWAYS, "%s: The checkpoint file of step %s holds a control character; it is not recorded.\n", fn,
             step->id().data());
    return;
  }
  const std::string path = listPath(d);
  // Path and line end are joined first so that they normally reach the file in a single append.
  const std::string line = file + "\n";
  // Held from the open to the close: if pass renamed the list in between, the line would land in
  // the file the program is already working on.
  ScheddLockGuard g(d.ckpt_cleanup_lock, fn, "ckpt_cleanup_lock", ScheddLockGuard::COUNTER);
  const int fd = openList(path);
  if (fd < 0) {
    const int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->id().data(), path.c_str(),
             kAppend, e, strerror(e));
    return;
  }
  if (writeAll(fd, line.data(), line.size()))
    dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().data(), file.c_str(),
             path.c_str());
  else
    dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", step->id().data(),
             file.c_str(), path.c_str(), errno, strerror(errno));
  close(fd);
}

// Copies bytes, not lines, to the end of the list, behind whatever record added meanwhile. An
// empty temporary counts as success. After a failure, the blocks already copied stay in the list.
int copyList(ZmDaemon& d, const std::string& list, const std::string& temporary) {
  static const char* const fn = "CkptCleanupTimer::copyList";
  ScheddLockGuard g(d.ckpt_cleanup_lock, fn, "ckpt_cleanup_lock", ScheddLockGuard::COUNTER);
  const int in = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", temporary.c_str(), 0,
             errno, strerror(errno));
    return -1;
  }
  const int out = openList(list);
  if (out < 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(), kAppend,
             errno, strerror(errno));
    close(in);
    return -1;
  }
  int rc = 0;
  char block[256];
  // A path may be split between two blocks, which does no harm because the lock keeps other
  // writers out until the end. A 600-byte file is read as 256, 256 and 88 bytes, then 0 ends the
  // loop.
  for (;;) {
    const ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", temporary.c_str(), errno,
               strerror(errno));
      rc = -1;
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, block, static_cast<size_t>(n))) {
      dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), errno, strerror(errno));
      rc = -1;
      break;
    }
  }
  close(in);
  close(out);
  return rc;
}

namespace {

// The program's child: the administrative user's identity, given by the credentials.
class CleanupProcess : public Process {
 public:
  void exec_failure() override {
    // A plain write to descriptor 2 avoids the logger; sizeof msg - 1 leaves out the terminating
    // null.
    static const char msg[] = "CkptFileCleanup: the checkpoint cleanup program cannot be executed\n";
    (void)!write(2, msg, sizeof msg - 1);
  }
};

}  // namespace

void pass(ZmDaemon& d) {
  static const char* const fn = "CkptCleanupTimer::IntervalAction";
  const std::string prog = program();
  const int seconds = interval();
  if (prog.empty() || seconds <= 0) return;
  std::string admin;
  uid_t uid = 0;
  gid_t gid = 0;
  // The program never runs as root for want of its user.
  if (!adminUser(admin, uid, gid)) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: the administrative user %s is not known; the cleanup program does not "
             "run.\n", admin.c_str());
    return;
  }
  const std::string list = listPath(d);
  std::string temp = list + kTempTail;
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // Creates an empty file to reserve a unique name, which the rename below then replaces in one
  // step. mkstemp writes the name into its argument, hence the modifiable buffer.
  const int tfd = mkstemp(name.data());
  if (tfd < 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: cannot create a temporary file %s, errno = %d [%s].\n", temp.c_str(),
             errno, strerror(errno));
    return;
  }
  close(tfd);
  temp = name.data();
  {
    ScheddLockGuard g(d.ckpt_cleanup_lock, fn, "ckpt_cleanup_lock", ScheddLockGuard::COUNTER);
    // Fails when no step was recorded since the last pass, as there is no list then; the reserved
    // file is removed and the program is not started.
    if (rename(list.c_str(), temp.c_str()) != 0) {
      dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), temp.c_str(),
               errno, strerror(errno));
      unlink(temp.c_str());
      return;
    }
  }
  std::string interval_text = std::to_string(seconds);
  // The pointers borrow from prog, temp and interval_text, which therefore have to outlive the
  // open call.
  std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>(temp.c_str()),
                             const_cast<char*>(interval_text.c_str()), nullptr};
  CleanupProcess process;
  if (uid != 0) process.set_credentials(uid, gid, admin.c_str());
  process.set_own_group();
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (process.open(nullptr, fds, prog.c_str(), argv.data()) != 0) {
    dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
             prog.c_str(), errno, strerror(errno));
    // The program never ran, so all the entries go back for the next pass.
    copyList(d, list, temp);
    unlink(temp.c_str());
    return;
  }
  dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", prog.c_str());
  delete fds[0];
  delete fds[1];
  // One interval at the most: the next pass must find the list back in place.
  const int64_t deadline = Clock::deadline_in(static_cast<int64_t>(seconds) * 1000);
  char piece[133];
  bool first = true;
  for (;;) {
    const int64_t left = deadline - Clock::current()->now_ms();
    if (left <= 0) break;
    // Splits the remaining milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    fds[2]->set_timeout(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
    // Reads at most 132 bytes so that piece, 133 long, has room for the null set at piece[n].
    const ssize_t n = fds[2]->read(piece, 132);
    if (n <= 0) break;
    piece[n] = '\0';
    if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
    first = false;
    dprintfx(D_CKPT | D_NOHEADER, "\t%s", piece);
  }
  delete fds[2];
  bool killed = false;
  // Waits only for what is left of the same deadline, raised to 0 when the reading has used it up.
  const int status = process.wait_for_child(std::max<int64_t>(deadline - Clock::current()->now_ms(), 0), &killed);
  if (killed)
    dprintfx(D_ALWAYS, "CkptFileCleanup: Checkpoint cleanup program %s ran past %d seconds; it was killed.\n",
             prog.c_str(), seconds);
  // Decodes the raw wait status: 0x0300 gives retcode 3 with no signal, 0x86 gives signal 6 with a
  // core dump.
  dprintfx(D_CKPT, "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, "
           "retcode = %d\n", prog.c_str(), status & 0x7f, (status & 0x80) ? 1 : 0, (status >> 8) & 0xff);
  copyList(d, list, temp);
  unlink(temp.c_str());
}

void recover(ZmDaemon& d) {
  const std::string list = listPath(d);
  const std::string dir = text(d.spoolDirectory());
  const std::string prefix = std::string(kList + 1) + "_";
  // The names are gathered first, so that no file is removed while the directory is still being
  // read.
  std::vector<std::string> left;
  if (DIR* dp = opendir(dir.c_str())) {
    while (dirent* e = readdir(dp)) {
      const std::string n = e->d_name;
      // Matches 15 characters of prefix plus 6, such as "ckpt_file_list_a1B2c3"; the list itself
      // is too short to match.
      if (n.size() == prefix.size() + 6 && n.compare(0, prefix.size(), prefix) == 0) left.push_back(dir + "/" + n);
    }
    closedir(dp);
  }
  for (const std::string& t : left) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped.
    if (lstat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    dprintfx(D_ALWAYS, "CkptFileCleanup: the entries of %s, left by an unfinished pass, go back to %s.\n", t.c_str(),
             list.c_str());
    // Removed only after a complete copy; otherwise the file stays for the next recover.
    if (copyList(d, list, t) == 0) unlink(t.c_str());
  }
}

}  // namespace ckptfiles
