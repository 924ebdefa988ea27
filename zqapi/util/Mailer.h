#pragma once
// Mail to users and administrators. LocalMailer gathers one message (recipients, sender,
// subject, body lines) and hands it to the process's Mailer, which delivers it: by default
// through the system's mail submission program, in tests to a file.
#include "lib/util/String.h"

struct MailMessage {
  string to;  // recipients separated by blanks
  string from;  // empty: the submission program's default sender
  string subject;
  string body;
};

class Mailer {
 public:
  virtual ~Mailer() {}
  // 0 when the message was handed over for delivery, -1 (with why set) when not.
  virtual int deliver(const MailMessage& message, string& why) = 0;

  // The process's mailer: the one installed, else the sendmail mailer.
  static Mailer& current();
  // Installs a mailer (the caller keeps it alive while installed); null restores the default.
  static void install(Mailer* mailer);

  // The message as header lines and body, as the submission program reads it. Recipients,
  // sender and subject come from users' names and requests: a line end inside one would
  // start header lines of the sender's choosing, so each CR or LF there is written as a blank.
  static string render(const MailMessage& message);
};

// Pipes the message to "/usr/sbin/sendmail -t -oi" (no shell; the recipients come from the
// header) and waits for the program to end.
class SendmailMailer : public Mailer {
 public:
  explicit SendmailMailer(const char* program = "/usr/sbin/sendmail") : program_(program) {}
  int deliver(const MailMessage& message, string& why) override;

 private:
  string program_;
};

// Appends each message, rendered, to a file, followed by a line holding only "%%".
class FileMailer : public Mailer {
 public:
  explicit FileMailer(const char* path) : path_(path) {}
  int deliver(const MailMessage& message, string& why) override;

 private:
  string path_;
};

class LocalMailer {
 public:
  void initialize(const string& to, const string& from, const string& subject);
  // Appends one line of the body; a line end is added when the text has none.
  void append_line(const char* line);
  // Delivers through Mailer::current(); failures are logged. 0 or -1.
  int send();
  const MailMessage& message() const { return message_; }

 private:
  MailMessage message_;
};
