// Mail to the administrators: the obituary of a daemon that died, with the last lines of its
// log; the notice that a daemon passed its restarts per hour; and the general notice other
// parts of the master send. Mail goes through the library's mailer (no shell).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/thread/Process.h"
#include "master/LogTail.h"
#include "master/Master.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"

// Fills to with the names listed under ZORQ_ADMIN, each followed by a space, so "root" and "ops"
// give "root ops ". False means there is nobody to write to: no cluster is configured, the list is
// empty or its first name is empty. The callers then return without sending.
bool Master::adminRecipients(string& to) {
  to = "";
  if (ZqConfig::this_cluster == nullptr) return false;
  SimpleVector<string> admins;
  const int n = ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  if (n == 0 || admins[0].length() == 0) return false;
  for (int i = 0; i < n; ++i) {
    to += admins[i];
    to += " ";
  }
  return true;
}

// wait_status is in the form waitpid gives, or Process::STATUS_UNKNOWN. The mail is built in
// reading order: the cause of death, a heading, the log lines and a closing line.
void Master::obituary(int wait_status, const string& name, const string& program,
                      const string& log) {
  dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
  string to;
  // The switch is tested first, so the administrator list is not looked up when obituaries are
  // off.
  if (!publish_obituaries || !adminRecipients(to)) return;
  dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.data());
  const string copy = log + ".temp";
  // One local count serves the copy and both framing lines, so all three agree on the number.
  const int lines = obituary_lines;
  // The tail goes to a file of its own beside the log, and the mail is filled from that copy
  // further down.
  copyLogTail(log, copy, lines);
  string subject, text;
  dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
  LocalMailer mail;
  mail.initialize(to, string(), subject);
  const string host = localName();
  // The low seven bits hold the signal, without the core dump bit: 0x8B gives signal 11. For
  // 0x0300 they are zero, so the daemon exited by itself, with status 3 from the next byte.
  const int sig = wait_status & 0x7F;
  // This has to come before the signal test, since the marker is not a real wait status and its
  // bits would be read as a signal or an exit code.
  if (wait_status == Process::STATUS_UNKNOWN)
    dprintfToBuf(text, D_ALWAYS, "\"%s\" on \"%s\" ended; its exit status is unknown.\n\n", name.data(),
                 host.data());
  else if (sig != 0)
    dprintfToBuf(text, 0x82, 20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n", name.data(),
                 host.data(), sig);
  else
    dprintfToBuf(text, 0x82, 20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                 name.data(), program.data(), host.data(), (wait_status >> 8) & 0xFF);
  mail.append_line(text.data());
  dprintfToBuf(text, 0x82, 20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
               lines, name.data());
  mail.append_line(text.data());
  readCopyInto(mail, copy);
  dprintfToBuf(text, 0x82, 20, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
               lines, name.data());
  mail.append_line(text.data());
  mail.send();
  // By now the lines are in the mail, so the copy is no longer needed.
  unlink(copy.data());
  dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Only tells and logs that the limit was passed; the termination it announces is not started in
// this method.
void Master::mail_exceeded_restarts_per_hour(const string& name) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
  string to;
  if (!adminRecipients(to)) return;
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.data());
  string subject, text;
  dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
  LocalMailer mail;
  mail.initialize(to, string(), subject);
  dprintfToBuf(text, 0x82, 20, 37, "HELP!\n\n");
  mail.append_line(text.data());
  dprintfToBuf(text, 0x82, 20, 38,
               "The Zorq_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
               localName().data(), restarts_per_hour, name.data());
  mail.append_line(text.data());
  dprintfToBuf(text, 0x82, 20, 39, "Zorqen will be terminated.\n");
  mail.append_line(text.data());
  mail.send();
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.data());
  dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// With lines at 0 the mail has no log excerpt and no copy is made, which is how the thresholds
// call it. A null subject or text is sent as an empty one.
void Master::mail_to_admin(const char* subject, const char* text, int lines) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
  string to;
  if (!adminRecipients(to)) return;
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.data());
  // The suffix differs from the one obituary uses, so the two methods do not write to the same
  // copy when both excerpt the master's log.
  const string copy = master_log + ".temp1";
  if (lines > 0) copyLogTail(master_log, copy, lines);
  LocalMailer mail;
  mail.initialize(to, string(), subject ? subject : "");
  string body = text ? text : "";
  body += "\n\n";
  mail.append_line(body.data());
  if (lines > 0) {
    string frame;
    dprintfToBuf(frame, 0x82, 20, 35,
                 "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                 master_log.data());
    mail.append_line(frame.data());
    readCopyInto(mail, copy);
    dprintfToBuf(frame, 0x82, 20, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n",
                 lines, master_log.data());
    mail.append_line(frame.data());
    unlink(copy.data());
  }
  mail.send();
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
