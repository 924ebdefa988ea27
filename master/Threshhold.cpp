/*
 * Turns readings of a file system's free space or inodes into actions on crossing a limit. The
 * owner passes readings to check, which compares each with the one before and calls lowAction or
 * highAction of the derived class. These build a text with body, log it and mail it through the
 * master; suspending also switches daemons and logs, and terminating shuts the master down. The
 * gap between low and high keeps a reading that wavers around one limit from setting off action
 * after action.
 */
#include "master/Threshhold.h"

#include "master/Master.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ScaledNumber.h"

// With low at 100 the reading before the first counts as 101, so a first reading of 50 is a
// crossing. At INT64_MAX adding one would overflow, so low itself is used, which still passes the
// >= test in check.
Threshhold::Threshhold(const char* name, const char* unit, int64_t low, int64_t high,
                       Master* master)
    : name_(name), unit_(unit), low_(low), high_(high), master_(master),
      // So that a first reading already below the low value acts.
      previous_(low == INT64_MAX ? low : low + 1) {}

// With low 100 and high 200, the readings 150, 90, 150, 210 run the low action at 90, nothing at
// the second 150 and the high action at 210. A reading equal to a limit does not cross it.
void Threshhold::check(int64_t reading, const string& description) {
  // Set before any action runs, because body quotes it as the current value.
  current_ = reading;
  if (state_ == ABOVE) {
    if (previous_ >= low_ && reading < low_) {
      lowAction(description);
      state_ = BELOW;
    }
  } else if (previous_ <= high_ && reading > high_) {
    highAction(description);
    state_ = ABOVE;
  }
  previous_ = reading;
}

void Threshhold::tellAdministrator(const string& subject, const string& body) {
  if (master_ != nullptr) master_->mail_to_admin(subject.data(), body.data(), 0);
}

string Threshhold::show(int64_t value) const {
  // A double holds whole numbers exactly only up to 2^53; the result is used for display, not for
  // the comparisons.
  ScaledNumber n(static_cast<double>(value));
  n.createUnitLabels(unit_.data());
  return n.format(0);
}

string Threshhold::body(const string& description, const char* text, int64_t value) const {
  string b = description;
  b += "\n";
  b += name_;
  b += text;
  b += show(value);
  b += "\nit is currently at ";
  b += show(current_);
  return b;
}

void NotifyThreshhold::lowAction(const string& description) {
  string subject = name_;
  subject += " Low";
  const string b = body(description, " has fallen below the specified lower Notify threshhold of ", low_);
  // Logged apart from the mail, so the event is recorded even with no master to send it.
  dprintfx(D_ALWAYS, "%s\n", b.data());
  tellAdministrator(subject, b);
}

void NotifyThreshhold::highAction(const string& description) {
  const string b =
      body(description, " has recovered and is now above specified upper Notify threshhold of ", high_);
  dprintfx(D_ALWAYS, "%s\n", b.data());
  tellAdministrator("Filesystem Space recovered", b);
}

void SuspendThreshhold::lowAction(const string& description) {
  act(body(description, " has fallen below the specified lower Suspend threshhold of ", low_), 0, marks_);
}

void SuspendThreshhold::highAction(const string& description) {
  act(body(description, " has risen above the upper Suspend threshhold of ", high_), 1, marks_);
}

void SuspendThreshhold::resumeUnwatched(const string& description, unsigned char marks) {
  string b = description;
  b += "\n";
  b += name_;
  b += " is no longer watched with the Suspend threshhold of ";
  b += show(low_);
  b += " to ";
  b += show(high_);
  // Only marks set in both are resumed: 0x5 given and 0x6 held leaves 0x4, the schedd alone. The
  // threshold's own state is not changed.
  act(b, 1, static_cast<unsigned char>(marks & marks_));
}

// The text is taken by value because each mark adds its line to it. With no marks set, the log
// line and the mail still go out.
void SuspendThreshhold::act(string b, int on, unsigned char marks) {
  if (marks & LOGS) b += on ? "\nZorqen logs are being resumed" : "\nZorqen logs are being stopped";
  if (marks & SAVELOGS)
    b += on ? "\nZorqen savelogs are being resumed" : "\nZorqen savelogs are being stopped";
  // The daemons are told while the text is still being built, before the mail.
  if (marks & SCHEDD) {
    b += on ? "\nSchedd is being resumed" : "\nSchedd is being drained";
    // The argument picks the daemon: 1 for the schedd here, 2 for the startd below.
    if (master_) on ? master_->sendResumeCommand(1) : master_->sendDrainCommand(1);
  }
  if (marks & STARTD) {
    b += on ? "\nStartd is being resumed" : "\nStartd is being drained";
    if (master_) on ? master_->sendResumeCommand(2) : master_->sendDrainCommand(2);
  }
  if (marks & HISTORY)
    b += on ? "\nAccounting is being turned on" : "\nAccounting is being turned off";
  if (marks & RES_HISTORY)
    b += on ? "\nReservation accounting is being turned on"
            : "\nReservation accounting is being turned off";
  dprintfx(D_ALWAYS, "%s\n", b.data());
  tellAdministrator(on ? "Zorqen resumed" : "Zorqen suspended", b);
  // Logging goes off only after this action's own line was written.
  if (master_ == nullptr) return;
  if (marks & LOGS) master_->enableLogs(on);
  if (marks & SAVELOGS) master_->enableSavelogs(on);
  if (marks & HISTORY) master_->enableAccounting(on);
  if (marks & RES_HISTORY) master_->enableReservationAccounting(on);
}

void TerminateThreshhold::lowAction(const string& description) {
  string b = "Zorqen is being terminated because ";
  b += body(description, " has fallen below the specified lower Terminate threshhold of ", low_);
  // The reason reaches the log even when logging was switched off; then it is left as found.
  const int was = master_ ? master_->enableLogs(1) : 1;
  dprintfx(D_ALWAYS, "%s\n", b.data());
  if (master_) master_->enableLogs(was);
  tellAdministrator("Zorqen terminated", b);
  // Comes last, so the mail has been handed over before the shutdown starts.
  if (master_) master_->sigShutdown();
}
