#pragma once
// Telling the owner of a batch job step how it ended: one mail per step end (and when the
// step reaches its reject limit), filtered by the step's notification setting and sent to the
// step's notify_user or to the job's owner through the library's mailer (the configured mail
// program, run without a shell). Interactive jobs are told through their API process instead.
#include "lib/util/String.h"

class ScheddStep;

namespace notification {

// The kinds of mail (ZmDaemon::MailId).
enum MailId {
  MAIL_NONRESTARTABLE = 0,  // a step that cannot be started again ended
  MAIL_COMPLETION = 1,      // completed, removed or vacated
  MAIL_NOT_RUNNABLE = 2,    // not run
  MAIL_REJECT_LIMIT = 3,    // rejected too often
  MAIL_STARTED = 4          // running (never mailed: the starter announces the start)
};

// The one entry point, at the state changes that matter; the step lock is held. daemon: the
// program's name, as the mail names its sender.
void notifyUser(const char* daemon, ScheddStep* r, int mailId, int state);
// Applies the notification filter, builds and sends one mail. 1 when a mail went out.
int sendMail(const char* daemon, ScheddStep* r, int mailId, int state);
// Whether the setting asks for mail of this kind and state (anyError: a machine's status
// carries an error message).
bool wanted(int setting, int mailId, int state, int completionCode, bool anyError);
// 1 when text is a list of mail addresses (blank or comma separated), each a user name or
// user@host of the characters a mail address takes, none beginning with '-'.
bool validAddresses(const string& text);
// One duration line: "%25s %3d %02d:%02d:%02d\n" with label, days, hours, minutes, seconds.
string durationLine(const char* label, long long seconds);

}  // namespace notification
