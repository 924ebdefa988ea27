/*
 * Renders a message as header lines and body and delivers it through the Mailer in force.
 * LocalMailer gathers the text, send passes it to Mailer::current(), and the chosen deliver
 * renders it and pushes the bytes out with writeAll, either into a pipe to the submission program
 * or onto the end of a file. Failures come back as -1 with a reason in why, which send logs.
 */
#include "zqapi/util/Mailer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zqapi/log/Debug.h"

extern char** environ;

namespace {

std::atomic<Mailer*> installed{nullptr};

void appendHeader(string& out, const char* name, const string& value) {
  out += name;
  out += ": ";
  for (const char* p = value.data(); *p; ++p) out += (*p == '\r' || *p == '\n') ? ' ' : *p;
  out += "\n";
}

// Writes all bytes; a reader that went away gives EPIPE, not a signal: SIGPIPE is held
// blocked for this thread while writing, and one raised meanwhile is taken off again.
bool writeAll(int fd, const char* data, size_t length) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  // A failed write may have left a SIGPIPE pending, which would strike on unblocking. It is taken
  // off only when the caller had the signal unblocked; otherwise a pending one may be the caller's
  // own. The zero timeout keeps other errors from waiting here.
  if (!ok && !sigismember(&old, SIGPIPE)) {
    const timespec none = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

Mailer& Mailer::current() {
  static SendmailMailer sendmail;
  Mailer* m = installed.load();
  return m ? *m : sendmail;
}

void Mailer::install(Mailer* mailer) { installed.store(mailer); }

string Mailer::render(const MailMessage& message) {
  string out;
  appendHeader(out, "To", message.to);
  if (message.from.length() > 0) appendHeader(out, "From", message.from);
  appendHeader(out, "Subject", message.subject);
  // An empty line ends the header; what follows is body.
  out += "\n";
  out += message.body;
  return out;
}

int SendmailMailer::deliver(const MailMessage& message, string& why) {
  const string text = render(message);
  int fds[2];
  // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
  // open; the copy that dup2 makes on descriptor 0 stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = string("cannot make a pipe: ") + strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  char* const argv[] = {const_cast<char*>(program_.data()), const_cast<char*>("-t"),
                        const_cast<char*>("-oi"), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, program_.data(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    why = string("cannot run ") + program_ + ": " + strerror(rc);
    return -1;
  }
  const bool written = writeAll(fds[1], text.data(), text.length());
  // The program reads until end of file, so the write end must be closed before the wait, or both
  // sides would wait forever. The child is reaped even when the write failed.
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!written) {
    why = program_ + " did not take the whole message";
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = program_ + " failed";
    return -1;
  }
  return 0;
}

int FileMailer::deliver(const MailMessage& message, string& why) {
  const int fd = open(path_.data(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = string("cannot open ") + path_ + ": " + strerror(errno);
    return -1;
  }
  string text = render(message);
  // Without this line end a body such as "bye" would run into the separator as "bye%%".
  if (text.length() == 0 || text.data()[text.length() - 1] != '\n') text += "\n";
  text += "%%\n";
  const bool ok = writeAll(fd, text.data(), text.length());
  close(fd);
  if (!ok) {
    why = string("cannot write ") + path_;
    return -1;
  }
  return 0;
}

void LocalMailer::initialize(const string& to, const string& from, const string& subject) {
  message_ = MailMessage{to, from, subject, string()};
}

void LocalMailer::append_line(const char* line) {
  if (line == nullptr) return;
  message_.body += line;
  const size_t n = strlen(line);
  if (n == 0 || line[n - 1] != '\n') message_.body += "\n";
}

int LocalMailer::send() {
  string why;
  if (Mailer::current().deliver(message_, why) == 0) return 0;
  dprintfx(D_ALWAYS, "Mail to %s (\"%s\") could not be sent: %s\n", message_.to.data(),
           message_.subject.data(), why.data());
  return -1;
}
