/*
 * Writes daemon messages to a file that is rotated when it would grow past its limit, and installs
 * such a file as the default printer's output. Each message goes through
 * PrinterToLogFile::dprintfx, which under the printer's lock may call rotate, then saveLog and
 * reopen. A save-logs failure is only recorded there; afterPrint reports it once the lock is free.
 * The free functions at the end hold a printer reference while they work on its output.
 */
#include "zqapi/log/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zqapi/log/Debug.h"
#include "zqapi/log/DebugFlags.h"
#include "zqapi/log/ZqError.h"

namespace {

constexpr int LOG_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// The log file at path for appending, or null with errno set. *size: its length, -1 when it is
// no regular file (such a file is never rotated).
FILE* open_log(const char* path, bool truncate, int64_t* size) {
  int fd = ::open(path, LOG_FLAGS | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* fp = fstat(fd, &st) == 0 ? fdopen(fd, "a") : nullptr;
  if (!fp) {
    // close may change errno, and the caller reports the reason of the first failure.
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  *size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
  return fp;
}

// Copies from to a new file to (never replacing one) and removes from; 0 or an errno.
int move_by_copy(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL makes the copy fail with EEXIST if the name appeared after saveLog looked for a free
  // one.
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  close(in);
  // Some file systems report a failed write only at close, so its result counts before the
  // original is removed.
  if (close(out) != 0 && !err) err = errno;
  // A partial copy is deleted and the source left in place, so a failed move loses no log text.
  if (err) {
    unlink(to);
    return err;
  }
  return unlink(from) == 0 ? 0 : errno;
}

}  // namespace

PrinterToLogFile::PrinterToLogFile(const char* path, int64_t max_size)
    : PrinterToFile(nullptr, path, 1), path_(path), max_size_(max_size) {}

int PrinterToLogFile::openLog(const char* path, bool truncate) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  int64_t size;
  FILE* fp = open_log(path, truncate, &size);
  if (!fp) return -1;
  // The new file is opened before the lock is taken; a failed open leaves the current stream and
  // path as they were.
  std::lock_guard<std::mutex> lk(*lock_);
  replaceStream(fp);
  path_ = path;
  size_ = size;
  disabled_ = false;
  return 0;
}

int64_t PrinterToLogFile::size() {
  std::lock_guard<std::mutex> lk(*lock_);
  return size_;
}

void PrinterToLogFile::setMaxSize(int64_t max_size) {
  std::lock_guard<std::mutex> lk(*lock_);
  max_size_ = max_size;
}

void PrinterToLogFile::setSaveLogs(const char* dir, SaveLogFailure on_failure) {
  std::lock_guard<std::mutex> lk(*lock_);
  savelogs_ = dir;
  on_failure_ = on_failure;
}

// Takes ownership of text and deletes it even when nothing is written.
int PrinterToLogFile::dprintfx(string* text) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(*lock_);
    if (!disabled_) {
      int64_t len = text->length();
      if (!fp_) reopen(false);  // a file lost in an earlier rotation is tried again
      // With a limit of 1000 and 990 bytes in the file, a 20-byte message rotates first, while a
      // 10-byte one still fits. An empty file is not rotated, so one oversized message is written
      // whole; size -1 (no regular file) also fails the test.
      if (max_size_ > 0 && size_ > 0 && size_ + len > max_size_) rotate();
      if (fp_) {
        n = fprintf(fp_, "%s", text->data());
        fflush(fp_);
        if (n > 0 && size_ >= 0) size_ += n;
      }
    }
  }
  delete text;
  return n;
}

// The caller must hold lock_. Nothing here may log through this printer, since that would wait for
// the same lock.
void PrinterToLogFile::rotate() {
  replaceStream(nullptr);
  bool moved = false;
  if (!savelogs_.empty()) {
    int error = 0;
    moved = saveLog(error);
    if (!moved) {
      failed_errno_ = error;
      failed_dir_ = savelogs_;
      // Clearing the directory sends this log and later ones to ".old" instead of repeating the
      // failure at each rotation.
      savelogs_.clear();
    }
  }
  if (!moved) rename(path_, string(path_) + ".old");
  // Truncating keeps the size bounded even when the rename above failed and the full file is still
  // at this path.
  reopen(true);
}

void PrinterToLogFile::reopen(bool truncate) {
  // A file that cannot be opened leaves the log silent rather than the daemon stopped.
  int64_t size = 0;
  replaceStream(open_log(path_, truncate, &size));
  // After a failed open size is still 0, so the next message tries to open the file again without
  // rotating first.
  size_ = size;
}

bool PrinterToLogFile::saveLog(int& error) {
  const char* slash = strrchr(path_, '/');
  const char* base = slash ? slash + 1 : path_.data();
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &tm);
  string target = savelogs_ + "/" + base + "." + stamp;
  struct stat st;
  // rename would replace an existing file, so a free name is sought first: the plain one, then
  // ".1" to ".99", after which it gives up with EEXIST. lstat also counts a dangling link as
  // taken.
  for (int n = 1; lstat(target, &st) == 0; n++) {
    if (n > 99) {
      error = EEXIST;
      return false;
    }
    target = savelogs_ + "/" + base + "." + stamp + "." + string(n);
  }
  if (rename(path_, target) == 0) return true;
  error = errno;
  // EXDEV means the directory is on another file system, where rename cannot work; only then is
  // the log copied.
  if (error != EXDEV) return false;
  error = move_by_copy(path_, target);
  return error == 0;
}

void PrinterToLogFile::afterPrint() {
  int error;
  string dir;
  SaveLogFailure hook;
  {
    std::lock_guard<std::mutex> lk(*lock_);
    error = failed_errno_;
    if (!error) return;
    // Cleared before the message below is logged, so that the message cannot trigger the same
    // report again. The message and the hook run without the lock, which logging needs.
    failed_errno_ = 0;
    dir = failed_dir_;
    hook = on_failure_;
  }
  char why[128];
  ::dprintfx(D_ALWAYS,
             "%s: Cannot move a full log to the save-logs directory %s, errno = %d [%s]. "
             "Saving log files is disabled.\n",
             dprintf_command(), dir.data(), error, zq_linux_strerror_r(error, why, sizeof why));
  if (hook) hook(dir, error);
}

int init_log_printer(const char* path, const char* debug_flags, int64_t max_size,
                     int64_t buffer_size, int trunc_on_open) {
  string unknown;
  uint64_t mask = parse_debug_flags(debug_flags, &unknown) | D_ALWAYS;
  Printer* cur = Printer::acquireDefPrinter();
  auto* old_log = cur ? dynamic_cast<PrinterToLogFile*>(cur->output()) : nullptr;
  // p ends up with exactly one reference to release at the end: the one acquired above if the
  // printer is kept, or the one taken for the new printer.
  Printer* p = cur;
  if (old_log && path && old_log->path() == path) {
    old_log->setMaxSize(max_size);
    cur->setMask(mask);
  } else {
    auto* log = new PrinterToLogFile(path ? path : "", max_size);
    if (log->openLog(path, trunc_on_open != 0) != 0) {
      int e = errno;
      delete log;
      char why[128];
      dprintfx(D_ALWAYS, "%s: Cannot open the log file %s, errno = %d [%s].\n", dprintf_command(),
               path ? path : "(none)", e, zq_linux_strerror_r(e, why, sizeof why));
      if (cur) cur->rel_ref();
      return -1;
    }
    p = new ZqPrinter(log, mask);
    p->get_ref();  // ours until the end, whatever other threads install meanwhile
    // Done before the printer is installed, so other threads do not see it without its inherited
    // settings.
    if (cur) p->inherit(*cur);
    Printer::setDefPrinter(p);
    if (cur) cur->rel_ref();
  }
  p->setLogBuffer(buffer_size);
  if (!unknown.empty())
    p->print(D_ALWAYS, "%s: Unknown debug categories ignored: %s\n", dprintf_command(),
             unknown.data());
  p->rel_ref();
  return 0;
}

// The printer's code is returned unchanged; -3 and -4 only get messages of their own.
int dump_log_buffer(const char* fn) {
  Printer* p = Printer::acquireDefPrinter();
  if (p == nullptr) return 0;
  const int rc = p->dumpLogsToFile();
  p->rel_ref();
  if (rc == -3)
    dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", fn);
  else if (rc == -4)
    dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", fn);
  else if (rc != 0)
    dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", fn);
  return rc;
}

int set_log_savelogs(const char* dir, SaveLogFailure on_failure) {
  Printer* p = Printer::acquireDefPrinter();
  auto* log = p ? dynamic_cast<PrinterToLogFile*>(p->output()) : nullptr;
  if (log) log->setSaveLogs(dir, on_failure);
  if (p) p->rel_ref();
  // Once the reference is released, log is only compared with null, not dereferenced.
  return log ? 0 : -1;
}
