#pragma once
// Mail between clusters at the job queue daemon: a job's mail must reach its user on the
// cluster the job came from. ZmDaemon::sendRemoteMail (RemoteMail.cpp) mails a user of this
// cluster here and hands mail for another cluster's user to a RemoteMail order (139) to that
// cluster's inbound job queue daemons; ForwardMail (149), sent by a daemon of this cluster,
// relays such a mail; RemoteMail (139), taken only from a job queue daemon of a configured
// cluster, delivers it here.
//
// A carried mail is five texts in this order: cluster, user, submit host, subject, message;
// the receiver answers one int (1). Each text is bounded (MAX_MAIL_TEXT bytes); the subject
// is one line; the recipient must be a user of this cluster; a mail one of whose texts could
// not be read is logged, not sent.
#include "lib/trans/TransAction.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

namespace remotemail {
// Bytes of one text of a carried mail.
constexpr int MAX_MAIL_TEXT = 64 * 1024;
// The administrators' mail keeps this much of a message that could not be carried.
constexpr int UNDELIVERED_KEPT = 4095;

struct Mail {
  string cluster, user, submitHost, subject, message;
};
// Reads the five texts in order; the names of those that could not be read go into failed
// (logged by the caller). 1 when all five were read.
int readMail(ZqStream& s, Mail& mail, const char* const names[5], string& failed);
// Delivers the mail to its user here: 0, or -1 (logged) when the recipient is not a single
// user of this cluster's user database.
int deliverHere(const string& user, const string& submitHost, const string& subject,
                const string& message);
// The first line of a subject.
string oneLine(const string& subject);
}  // namespace remotemail

class RemoteMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The relay order: 139 with the five texts to one of a cluster's inbound job queue daemons,
// tried on each of them in turn (RETRY_LIMIT attempts each).
class RemoteMailOutboundTransaction : public OutboundTransAction {
 public:
  enum { RETRY_LIMIT = 3 };
  RemoteMailOutboundTransaction(const SimpleVector<string>& machines, int port,
                                const remotemail::Mail& mail);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  SimpleVector<string> machines_;
  int port_;
  int index_ = 0;
  int tries_ = 0;
  remotemail::Mail mail_;
};

namespace remotemail {
// Queues the relay order to the first of machines on port (their job queue daemons' port):
// 1 when queued.
int queueRelay(const SimpleVector<string>& machines, int port, const Mail& mail);
}  // namespace remotemail
