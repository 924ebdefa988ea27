// User notification: the mail at the end of a step, chosen by the step's notification setting.
#include "schedd/steps/Notification.h"

#include "schedd/steps/Tracker.h"
#include <cctype>
#include <cstring>
#include <ctime>

#include "lib/model/JobName.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/steps/StepLifeCycle.h"
#include "schedd/steps/Tracker.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"

namespace notification {

namespace {

// A ctime text (it ends in a newline).
string timeText(int64_t t) {
  // ctime_r needs at least 26 bytes, which this buffer exceeds.
  char buf[64] = "";
  const time_t when = static_cast<time_t>(t);
  ctime_r(&when, buf);
  return string(buf);
}

// A catalogue message of set 20 with its default text, filled.
template <class... A>
string text20(int number, const char* fmt, A... args) {
  // The arguments are passed on to a printf-like call, so their types and order must match the
  // conversions in fmt.
  string out;
  dprintfToBuf(out, D_CATALOG | 0x2, 20, number, fmt, args...);
  return out;
}

bool addressChar(char c) {
  // The cast keeps isalnum defined for bytes above 127, which are negative where char is signed.
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+' ||
         c == '%' || c == '=';
}

// One address: local part, optionally "@" and a host name.
bool validAddress(const char* p, const char* end) {
  // Looks at the range p to end, which need not end in a null byte. An empty range is refused, and
  // so is a leading '-', which a mail program could take for an option.
  if (p == end || *p == '-' || *p == '.' || *p == '@') return false;
  const char* at = nullptr;
  for (const char* q = p; q < end; ++q) {
    if (*q == '@') {
      if (at) return false;
      at = q;
      continue;
    }
    if (!addressChar(*q)) return false;
    // After the '@' the set is narrower: '_', '+', '%' and '=' may stand in the local part but not
    // in the host name.
    if (at && !(isalnum(static_cast<unsigned char>(*q)) || *q == '.' || *q == '-')) return false;
  }
  // Without an '@' a plain user name is enough. With one, a host must follow: "ann@" is refused
  // because at + 1 equals end, and "ann@-h" because of its first host character.
  return at == nullptr || (at + 1 < end && at[1] != '-' && at[1] != '.');
}

// A step without an executable gets the interactive heading, or no heading at all when smallS is
// set, as it is for the mail about a step that was not run.
void header(LocalMailer& mail, ScheddStep* r, bool smallS) {
  StepVars& v = r->step()->stepVars();
  if (v.executable.length() > 0) {
    mail.append_line(smallS ? text20(1, "\nZorqen Job step: %s\n", r->id().data()).data()
                            : text20(1, "\nZorqen Job Step: %s\n", r->id().data()).data());
    mail.append_line(text20(10, "\tExecutable: %s\n", v.executable.data()).data());
    mail.append_line(text20(11, "\tExecutable arguments: %s\n", v.arguments.data()).data());
  } else if (!smallS) {
    mail.append_line(text20(44, "\nInteractive Zorqen Job Step: %s\n", r->id().data()).data());
  }
}

// Cuts off the fraction: 1900000 microseconds give 1 second.
long long seconds(int64_t microseconds) { return static_cast<long long>(microseconds / 1000000); }

// Puts the machines' messages first, then the counts and dates, then the times. extra is used only
// when the step has no machines, since otherwise their messages give the reason.
void completionBody(LocalMailer& mail, ScheddStep* r, const char* extra) {
  Step* s = r->step();
  Job* job = s->job;
  for (ZqMachine* m : r->machines) {
    Status* st = dispatch::statusOf(r, m);
    if (st == nullptr || st->message.length() == 0) continue;
    mail.append_line(text20(29, "\tState for machine: %s\n", m->name().data()).data());
    // Splits the message so that each of its lines gets its own tab. "a\nb\n" gives two lines;
    // after the last newline p stands on the null byte and the loop ends without adding an empty
    // one.
    const char* p = st->message.data();
    while (*p) {
      const char* nl = strchr(p, '\n');
      string line = nl ? string(p, static_cast<int>(nl - p)) : string(p);
      mail.append_line((string("\t") + line + "\n").data());
      if (!nl) break;
      p = nl + 1;
    }
  }
  if (extra && r->machines.empty()) mail.append_line((string("\t") + extra + "\n").data());
  mail.append_line(text20(30, "This job step was dispatched to run %d time(s).\n", s->dispatchCounter).data());
  mail.append_line(text20(31, "This job step was rejected by Starter %d time(s).\n", r->rejectCount).data());
  const int64_t submitted = job ? job->queueDate : 0;
  mail.append_line(text20(13, "Submitted at: %s", timeText(submitted).data()).data());
  // A step that never started has a start time of 0, and the line is left out rather than showing
  // the epoch.
  if (r->startTime != 0) mail.append_line(text20(14, "Started at: %s", timeText(r->startTime).data()).data());
  if (s->state == Step::REMOVED && s->previousState == Step::REMOVE_PENDING) {
    // The step's messages name who removed it.
    string who = s->getMessages();
    mail.append_line(text20(47, "The job step was canceled by %s at: %s\n", who.data(),
                            timeText(s->completionDate).data())
                         .data());
  }
  if (s->completionDate != 0) {
    // The temporary strings live until the end of the full statement, so the pointer chosen here
    // is still valid while append_line runs.
    mail.append_line(s->state == Step::COMPLETED
                         ? text20(15, "Completed at: %s", timeText(s->completionDate).data()).data()
                         : text20(16, "Exited at: %s", timeText(s->completionDate).data()).data());
    // Counted from the submission and not from the start, so time spent waiting in the queue is
    // part of it.
    mail.append_line(durationLine(text20(17, "Real Time:").data(), s->completionDate - submitted).data());
  }
  const DispatchUsage& u = s->dispatchPart.view().usageTotal;
  const long long su = seconds(u.stepUserTime), ss = seconds(u.stepSystemTime),
                  tu = seconds(u.starterUserTime), ts = seconds(u.starterSystemTime);
  mail.append_line(durationLine(text20(18, "Job Step User Time:").data(), su).data());
  mail.append_line(durationLine(text20(19, "Job Step System Time:").data(), ss).data());
  // Adds the seconds already cut off, so the total agrees with the two lines above it: 1.9 s and
  // 1.9 s show as 1, 1 and 2.
  mail.append_line(durationLine(text20(20, "Total Job Step Time:").data(), su + ss).data());
  mail.append_line("\n");
  mail.append_line(durationLine(text20(21, "Starter User Time:").data(), tu).data());
  mail.append_line(durationLine(text20(22, "Starter System Time:").data(), ts).data());
  mail.append_line(durationLine(text20(23, "Total Starter Time:").data(), tu + ts).data());
  mail.append_line("\n");
}

// state tells a removed step from a held one, and for a held one the step's SYSTEM_HOLD flag tells
// which hold it is. The same two tests pick the opening line and the closing advice, so they have
// to stay in agreement.
void rejectLimitBody(const char* daemon, LocalMailer& mail, ScheddStep* r, int state) {
  Step* s = r->step();
  const bool systemHold = (s->flags & Step::SYSTEM_HOLD) != 0;
  if (state == Step::REMOVED)
    mail.append_line(text20(49, "%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                            daemon, r->id().data(), r->rejectCount).data());
  else if (systemHold)
    mail.append_line(text20(55, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                            daemon, r->id().data(), r->rejectCount).data());
  else
    mail.append_line(text20(50, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                            daemon, r->id().data(), r->rejectCount).data());
  // rejectIndex picks the machine whose message explains the rejection. Outside the machine list,
  // or with an empty message, the mail goes out without a reason.
  if (r->rejectIndex >= 0 && r->rejectIndex < static_cast<int>(r->machines.size())) {
    Status* st = dispatch::statusOf(r, r->machines[static_cast<size_t>(r->rejectIndex)]);
    if (st && st->message.length() > 0) {
      mail.append_line(text20(12, "\nThe reason for the rejection is:\n\t%s", st->message.data()).data());
      mail.append_line("\n");
    }
  }
  if (state == Step::REMOVED) {
    mail.append_line(text20(24, "The job step was canceled at: %s\n", timeText(s->completionDate).data()).data());
    mail.append_line(text20(26, "Please resubmit the job.\n").data());
  } else {
    // The step's own completionDate serves only for a removed step; for a hold the moment of
    // writing the mail is shown.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    mail.append_line(systemHold
                         ? text20(43, "\nThe job step was put on system hold at: %s\n", timeText(now).data()).data()
                         : text20(25, "\nThe job step was put on user hold at: %s\n", timeText(now).data()).data());
    mail.append_line(text20(27, "Use zqhold to release the job.\n").data());
  }
  mail.append_line(text20(28, "Or contact your System Administrator.\n").data());
}

}  // namespace

// Cuts the text at blanks, commas and tabs, and one bad address refuses the whole list. Text with
// no address in it, such as "" or " , ", gives false because found stays 0.
bool validAddresses(const string& text) {
  const char* p = text.data();
  const char* end = p + text.length();
  int found = 0;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == ',' || *p == '\t')) ++p;
    const char* q = p;
    while (q < end && *q != ' ' && *q != ',' && *q != '\t') ++q;
    if (q > p) {
      if (!validAddress(p, q)) return false;
      ++found;
    }
    p = q;
  }
  return found > 0;
}

// Example: 93784 seconds are 1 day and a rest of 7384, which gives 2 hours, 3 minutes and 4
// seconds, shown as "1 02:03:04" after the label.
string durationLine(const char* label, long long s) {
  char buf[128];
  const long long days = s / 86400, rest = s % 86400;
  snprintf(buf, sizeof buf, "%25s %3lld %02lld:%02lld:%02lld\n", label, days, rest / 3600,
           (rest % 3600) / 60, rest % 60);
  return string(buf);
}

// A pure decision on its arguments. The two kinds in always get past the state tests of
// NOTIFY_ERROR and NOTIFY_COMPLETE, but a setting that falls to the default silences them too.
bool wanted(int setting, int mailId, int state, int completionCode, bool anyError) {
  const bool always = mailId == MAIL_NONRESTARTABLE || mailId == MAIL_REJECT_LIMIT;
  switch (setting) {
    case StepVars::NOTIFY_ALWAYS: return true;
    case StepVars::NOTIFY_ERROR:
      // Only the low seven bits of the completion code count here: 9 asks for mail, while 256
      // (0x100) does not.
      return always || (state == Step::COMPLETED && (completionCode & 0x7f) != 0) ||
             state == Step::NOT_RUN || anyError;
    case StepVars::NOTIFY_COMPLETE:
      return always || state == Step::COMPLETED || state == Step::NOT_RUN || anyError;
    default: return false;
  }
}

// Calls the tracker before the mail filter, so a tracked step's monitor program hears of an end
// even when the user gets no mail for it. States not listed in the switch reach neither.
void notifyUser(const char* daemon, ScheddStep* r, int mailId, int state) {
  if (lifecycle::interactive(r)) return;
  const bool tracked = r->step()->tracker.length() > 0;
  switch (state) {
    case Step::RUNNING:
      // A start is mailed by the starter; only the monitor program hears of it here.
      if (tracked) tracker::invokeTracker(r, state);
      return;
    case Step::COMPLETED: case Step::REJECTED: case Step::REMOVED: case Step::VACATED:
    case Step::NOT_RUN:
      if (tracked) tracker::invokeTracker(r, state);
      break;
    default:
      return;
  }
  // Tested after the tracker call, so this flag holds back the mail only.
  if (r->flags & ScheddStep::REMOVED_IDLE) return;
  sendMail(daemon, r, mailId, state);
}

// Filters first, then finds the recipient, then builds the body that belongs to mailId. 0 covers a
// mail that was not wanted, one without a usable address and one that could not be sent.
int sendMail(const char* daemon, ScheddStep* r, int mailId, int state) {
  Step* s = r->step();
  Job* job = s->job;
  dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
           r->id().data(), mailId, state, s->completionCode);
  bool anyError = false;
  for (ZqMachine* m : r->machines)
    if (Status* st = dispatch::statusOf(r, m)) anyError = anyError || st->messageLevel > 1;
  // anyError is true as soon as one machine's status has a message level above 1, so under
  // NOTIFY_ERROR a step that otherwise ended well can still be mailed.
  if (!wanted(s->stepVars().notification, mailId, state, s->completionCode, anyError)) return 0;
  string subject = job ? job_name_of(job) : r->id();
  string to;
  const string& notify = s->stepVars().notifyUser;
  // An unusable notify_user is logged and the owner is mailed instead; the mail is not dropped for
  // it.
  if (notify.length() > 0 && validAddresses(notify)) {
    to = notify;
  } else {
    if (notify.length() > 0)
      dprintfx(D_ALWAYS, "sendMail: Step %s: notify_user \"%s\" is not a mail address; the owner is mailed.\n",
               r->id().data(), notify.data());
    string user = job ? job->credential().userName : s->owner;
    // The job's credential comes first; the step's owner fills in when there is no job or its user
    // name is empty.
    if (user.length() == 0) user = s->owner;
    if (!validAddresses(user)) {
      dprintfx(D_ALWAYS, "sendMail: Step %s: the owner \"%s\" is not a mail address; no mail is sent.\n",
               r->id().data(), user.data());
      return 0;
    }
    to = user;
    // The submit host is added only if the joined address passes the check too. A user name that
    // already has an '@' would get a second one, fail here and be used alone.
    if (job && job->submitHost.length() > 0 && validAddresses(user + "@" + job->submitHost))
      to = user + "@" + job->submitHost;
  }
  LocalMailer mail;
  mail.initialize(to, string(), subject);
  switch (mailId) {
    case MAIL_NONRESTARTABLE:
      header(mail, r, false);
      completionBody(mail, r, "Non restartable completion state.");
      break;
    case MAIL_COMPLETION:
      header(mail, r, false);
      completionBody(mail, r, nullptr);
      break;
    case MAIL_NOT_RUNNABLE:
      header(mail, r, true);
      mail.append_line("\n");
      mail.append_line(s->getMessages().data());
      break;
    case MAIL_REJECT_LIMIT:
      header(mail, r, false);
      rejectLimitBody(daemon, mail, r, state);
      break;
    default:
      break;
  }
  // send reports success as 0, which is turned into the 1 that callers of this function expect.
  return mail.send() == 0 ? 1 : 0;
}

}  // namespace notification
