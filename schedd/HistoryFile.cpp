#include "schedd/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Mailer.h"
#include "schedd/ScheddLockGuard.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/History.h"
#include "zqapi/util/Durable.h"

HistoryFile::HistoryFile(const char* path, const char* lockName)
    : path_(path), lock_name_(lockName) {}

HistoryFile::~HistoryFile() { close(); }

int HistoryFile::open() {
  if (fd_ >= 0) return 0;
  fd_ = history::open_file(path_.data(), history::kDefaultMode);
  if (fd_ < 0) {
    int err = errno;
    dprintfx(D_ALWAYS, "Cannot open history file %s: %s.\n", path_.data(), strerror(err));
    return -1;
  }
  // The documented mode whatever the daemon's umask, on the file opened (never on a link).
  if (fchmod(fd_, history::kDefaultMode) != 0) {
    char digits[8];
    snprintf(digits, sizeof digits, "%03o", static_cast<unsigned>(history::kDefaultMode));
    dprintfx(D_ALWAYS | D_CATALOG, 1, 23, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
             "Zorq_schedd", path_.data(), digits);
  }
  return 0;
}

void HistoryFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int JobHistoryFile::append(Job& job, Step& step) {
  static const char* const fn = "int JobHistoryFile::append(Job&, Step&)";
  // The record is made before the lock, which only orders the writes; each appender syncs its
  // own descriptor of the file after it, so the appenders meanwhile share the file system's
  // commits rather than each waiting under the lock for the sync of the one before.
  const std::string bytes = history::job_record(job, step);
  int err = 0, own = -1;
  {
    ScheddLockGuard g(lock(), fn, "History File Lock");
    close();
    err = open() == 0 ? 0 : (errno ? errno : ENOENT);
    if (err == 0) err = history::append_record(fd(), bytes);
    if (err == 0 && (own = fcntl(fd(), F_DUPFD_CLOEXEC, 0)) < 0) err = errno;
  }
  if (err == 0 && durable::syncAll(own) != 0) err = errno;
  if (own >= 0) ::close(own);
  if (err == 0) step.recorded = 1;
  return err;
}

int ReservationHistoryFile::append(Reservation& res) {
  static const char* const fn = "int ReservationHistoryFile::append(Reservation&)";
  ScheddLockGuard g(lock(), fn, "History File Lock");
  close();
  if (open() != 0) return ENOENT;
  const Reservation* from = res.isRecurring() && res.getFirstOccurrence() != nullptr
                                ? res.getFirstOccurrence()
                                : &res;
  int err = 0;
  for (int i = 0; i < res.pendingRemoval.size(); ++i) {
    string text;
    from->getHistory(text, res.pendingRemoval[i]);
    const size_t n = static_cast<size_t>(text.length());
    // One write per entry, so that a crash leaves whole entries and at most one torn tail.
    const ssize_t w = ::write(fd(), text.data(), n);
    if (w < 0 || static_cast<size_t>(w) != n) err = w < 0 ? errno : EIO;
    if (fsync(fd()) != 0 && err == 0) err = errno;
  }
  return err;
}

namespace {

// The administrators named by ZORQ_ADMIN, each followed by a blank; empty when none is.
string administrators() {
  if (ZqConfig::this_cluster == nullptr) return string();
  SimpleVector<string> admins;
  const int n = ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  string to;
  if (n == 0 || admins[0].length() == 0) return to;
  for (int i = 0; i < n; ++i) {
    to += admins[i];
    to += " ";
  }
  return to;
}

// The mail of a history file that failed: the two lines that say what failed, then how to
// start accounting again.
void mailAccountingFailure(const char* me, const char* host, const string& what,
                           const string& off) {
  const string to = administrators();
  if (to.length() == 0) return;
  string subject, line;
  dprintfToBuf(subject, 0x82, 20, 51, "%s: Problem with history file.", me);
  LocalMailer mail;
  mail.initialize(to, string(), subject);
  mail.append_line(what.data());
  mail.append_line(off.data());
  dprintfToBuf(line, 0x82, 20, 54,
               "%s: Re-enable with: zqctl -h %s reconfig or zqctl -h %s recycle.", me, host, host);
  mail.append_line(line.data());
  mail.send();
}

}  // namespace

void mailReservationHistoryFailure(const string& reservationId, int err) {
  const char* me = "Zorq_schedd";
  const char* host = localOfficialHostname();
  string what, off;
  dprintfToBuf(what, 0x82, 20, 57,
               "%s: Error appending reservation %s to the reservation history file, errno = %d.",
               me, reservationId.data(), err);
  dprintfToBuf(off, 0x82, 20, 58, "%s: Accounting for reservations has been disabled on machine: %s.",
               me, host);
  mailAccountingFailure(me, host, what, off);
}

void mailHistoryFailure(const string& jobName, int err) {
  const char* me = "Zorq_schedd";
  const char* host = localOfficialHostname();
  string what, off;
  dprintfToBuf(what, 0x82, 20, 52, "%s: Error appending job %s to the history file, errno = %d.",
               me, jobName.data(), err);
  dprintfToBuf(off, 0x82, 20, 53, "%s: Accounting has been disabled on machine: %s.", me, host);
  mailAccountingFailure(me, host, what, off);
}
