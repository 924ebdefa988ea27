/*
 * Moves a job's mail to the cluster its user belongs to and delivers it there through the local
 * mailer. Mail for another cluster becomes a Mail record in an outbound order, queued by
 * queueRelay either from sendRemoteMail or from a forwarded request. The receiving side reads the
 * texts with readMail and hands them to deliverHere. When an order uses up its attempts, its
 * reInit queues a new one for the remaining machines, and the administrators are mailed if that is
 * not possible. Sender and reader must keep the same order of texts, as nothing in the record
 * labels them.
 */
#include "schedd/cluster/RemoteMail.h"
#include "schedd/cluster/ClusterSender.h"

#include <pwd.h>

#include <cstring>
#include <vector>

#include "lib/model/ZqMCluster.h"
#include "lib/query/ZqCommand.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Mailer.h"

namespace remotemail {

namespace {

// The port for a cluster whose configuration gives none: this cluster's own setting is taken to
// hold there too, with 9605 when there is no setting or no configuration.
int localScheddPort() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
                                : 9605;
}

}  // namespace

int readMail(ZqStream& s, Mail& mail, const char* const names[5], string& failed) {
  string* texts[5] = {&mail.cluster, &mail.user, &mail.submitHost, &mail.subject, &mail.message};
  s.decode();
  // The record is bounded whole before anything of it is kept.
  const uint64_t limit = s.decodeLimit();
  // Room for five full texts with 8 spare bytes each: 5 * (65536 + 8) = 327720. This total alone
  // would admit one text of 200000 bytes beside four short ones, so the loop also checks each
  // length; exactly 65536 still passes.
  s.setDecodeLimit(5 * (MAX_MAIL_TEXT + 8));
  int all = 1;
  for (int i = 0; i < 5; ++i) {
    if (s.route(*texts[i]) && texts[i]->length() <= MAX_MAIL_TEXT) continue;
    *texts[i] = "";
    all = 0;
    if (failed.length()) failed += " ";
    failed += names[i];
    // What follows a text that broke is not read in step.
    for (int j = i + 1; j < 5; ++j) {
      failed += " ";
      failed += names[j];
    }
    break;
  }
  // The loop leaves by break, not by return, so that the stream gets its former limit back after a
  // failed read too.
  s.setDecodeLimit(limit);
  return all;
}

// Cuts at the first CR or LF, so "Job 7\r\nBcc: x" becomes "Job 7" and a subject cannot carry
// further header lines into the mail.
string oneLine(const string& subject) {
  const char* t = subject.data();
  size_t n = strcspn(t, "\r\n");
  return string(std::string(t, n).c_str());
}

int deliverHere(const string& user, const string& submitHost, const string& subject,
                const string& message) {
  const char* name = user.data();
  passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // One name of this cluster's user database: never an address list or another host.
  const bool single = name[0] != '\0' && name[0] != '-' && strpbrk(name, " \t\r\n,@<>|;") == nullptr;
  // getpwnam_r returns 0 with found left null for an unknown name, so both are tested. An entry
  // too large for buf is an error return and refuses the mail as well. The name check runs first
  // and keeps an empty or composite recipient from the lookup.
  if (!single || getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    dprintfx(D_ALWAYS, "%s: Mail for \"%s\" is not sent: not a user of this cluster.\n",
             dprintf_command(), name);
    return -1;
  }
  LocalMailer mailer;
  mailer.initialize(user, string(), oneLine(subject));
  (void)submitHost;
  mailer.append_line(message.data());
  return mailer.send();
}

// Returns 0 with nothing queued for an empty list or when no Machine is found for the first name;
// callers rely on this to fall back to the administrators' mail. The whole list goes into the
// order, whose index_ starts at 0 and so matches the machine queued to here.
int queueRelay(const SimpleVector<string>& machines, int port, const Mail& mail) {
  if (machines.size() == 0) return 0;
  Machine* m = Machine::get_machine(machines[0].data());
  if (m == nullptr) return 0;
  auto* tx = new RemoteMailOutboundTransaction(machines, port > 0 ? port : localScheddPort(), mail);
  // The connection opens with the proof between clusters: the receiver takes 139 only so.
  tx->setPeerCluster(mail.cluster);
  // This reference spans the enqueue, so tx stays valid for the whole call whatever the queue does
  // with its own; after the release tx must not be touched.
  tx->get_ref("remotemail::queueRelay");
  const int queued = clustersender::queueFor(port > 0 ? port : localScheddPort())->enQueue(tx, m);
  tx->rel_ref("remotemail::queueRelay");
  return queued;
}

}  // namespace remotemail

using remotemail::Mail;

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const SimpleVector<string>& machines,
                                                             int port, const Mail& mail)
    : OutboundTransAction(139, SOCKET_STREAM), machines_(0, 5), port_(port), mail_(mail) {
  for (int i = 0; i < machines.size(); ++i) machines_.insert(machines[i]);
}

void RemoteMailOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  s.encode();
  string* texts[5] = {&mail_.cluster, &mail_.user, &mail_.submitHost, &mail_.subject,
                      &mail_.message};
  // Set anew on each attempt: the chain below only ever lowers status, so a 0 left from a failed
  // attempt would keep anything from being sent.
  status = 1;
  for (string* t : texts) status = status && s.route(*t);
  status = status && s.endofrecord(1);
  int answer = 0;
  if (status) {
    s.decode();
    status = s.skiprecord() && s.route(answer);
  }
  if (!status)
    dprintfx(D_ALWAYS, "(VERIDO) RemoteMailOutboundTransaction: Cannot send the mail for %s to %s.\n",
             mail_.user.data(), machines_[index_].data());
}

// Counts its own calls in tries_ and ignores the argument: the first two return 1 for another
// attempt, the third moves on. With machines A, B and C, the order for A then queues one for B and
// C, which starts with its own zero count, and that one later queues one for C. Once a successor
// is queued it has the mail, and this order ends with 0.
int RemoteMailOutboundTransaction::reInit(int) {
  if (++tries_ < RETRY_LIMIT) return 1;
  // The next daemon of the cluster gets a fresh order; with none left the administrators
  // learn of the mail that could not be carried.
  if (index_ + 1 < machines_.size()) {
    SimpleVector<string> rest(0, 5);
    for (int i = index_ + 1; i < machines_.size(); ++i) rest.insert(machines_[i]);
    if (remotemail::queueRelay(rest, port_, mail_)) return 0;
  }
  if (ZmDaemon* d = ZmDaemon::theZmDaemon) {
    string none, text = string("The mail for ") + mail_.user + " could not be carried to cluster " +
                        mail_.cluster + ".";
    d->sendLocalMailAdmin(mail_.cluster, none, none, text, mail_.message);
  }
  return 0;
}

void ForwardMailInboundTransaction::do_command() {
  static const char* const names[5] = {"cluster", "user", "submitHost", "subject", "message"};
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  dprintfx(D_ALWAYS, "%s: Receiving ForwardMailCmd.\n", d ? d->myName() : "Zorq_schedd");
  ZqStream& s = stream();
  Mail mail;
  string failed;
  const int whole = remotemail::readMail(s, mail, names, failed);
  if (!whole) dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", d ? d->myName() : "", failed.data());
  s.encode();
  int one = 1;
  // The 1 confirms receipt only. It goes out before the check for a whole mail and before the
  // cluster is looked up, and a failed ack does not stop the forwarding.
  status = s.route(one) && s.endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", d ? d->myName() : "");
  if (!whole) {
    dprintfx(D_ALWAYS, "%s: The mail for %s is not forwarded: it did not arrive whole.\n",
             d ? d->myName() : "", mail.user.data());
    return;
  }
  ZqMCluster* c = ZqMCluster::find(mail.cluster.data());
  if (c == nullptr || c->inbound_schedds.size() == 0) {
    dprintfx(D_ALWAYS, "%s: No job queue daemon of cluster %s takes mail; the mail for %s is dropped.\n",
             d ? d->myName() : "", mail.cluster.data(), mail.user.data());
    if (c) c->rel_ref("ForwardMailInboundTransaction");
    return;
  }
  SimpleVector<string> machines(0, 5);
  // Names and port are copied out because the cluster record is released before the relay is
  // queued.
  for (int i = 0; i < c->inbound_schedds.size(); ++i) machines.insert(c->inbound_schedds[i]);
  const int port = c->inbound_schedd_port;
  c->rel_ref("ForwardMailInboundTransaction");
  dprintfx(D_MUSTER,
           "(VERIDO) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and "
           "subject = %s\n",
           mail.user.data(), mail.submitHost.data(), mail.message.data(), mail.subject.data());
  remotemail::queueRelay(machines, port, mail);
}

void RemoteMailInboundTransaction::do_command() {
  static const char* const names[5] = {"cluster", "user", "submitHost", "subject", "message"};
  dprintfx(D_ALWAYS, "(VERIDO) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
  dprintfx(D_ENTRY, "@@@ RemoteMailCmd\n");
  ZqStream& s = stream();
  string why;
  // The sender is checked before any text is read, so a refused one gets DOOR_REFUSED and nothing
  // of its mail is kept or delivered.
  if (!clustersender::isClusterDaemonSender(identity(), why)) {
    dprintfx(D_ALWAYS, "(VERIDO) RemoteMailInboundTransaction: refused: %s.\n", why.data());
    s.encode();
    int refused = DOOR_REFUSED;
    status = s.route(refused) && s.endofrecord(1);
    return;
  }
  Mail mail;
  string failed;
  const int whole = remotemail::readMail(s, mail, names, failed);
  if (!whole)
    dprintfx(D_ALWAYS, "(VERIDO) RemoteMailInboundTransaction: Error routing %s.\n", failed.data());
  dprintfx(D_MUSTER, "(VERIDO) RemoteMailInboundTransaction: Received cluster %s.\n", mail.cluster.data());
  dprintfx(D_MUSTER, "(VERIDO) RemoteMailInboundTransaction: Received user %s.\n", mail.user.data());
  s.encode();
  int one = 1;
  // Sent before delivery, so the sender does not learn whether the user exists here; deliverHere
  // logs that on this side.
  status = s.route(one) && s.endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS,
             "(VERIDO) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
  if (!whole) {
    dprintfx(D_ALWAYS, "(VERIDO) RemoteMailInboundTransaction: The mail for %s is not sent: it did "
                       "not arrive whole.\n",
             mail.user.data());
    return;
  }
  // The cluster text is only logged: the mail is this cluster's to deliver.
  remotemail::deliverHere(mail.user, mail.submitHost, mail.subject, mail.message);
}

// Without a cluster name, or with this cluster's own, the mail is delivered at once. Otherwise it
// is only queued on return, and later failures are reported by the order's reInit.
void ZmDaemon::sendRemoteMail(string& user, string& submitHost, string& subject, string& message,
                              string* cluster) {
  dprintfx(D_MUSTER, "(VERIDO) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
           "virtual void ZmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)",
           user.data(), submitHost.data(), subject.data(), message.data());
  if (cluster == nullptr || cluster->length() == 0 || isThisMyLocalCluster(cluster->data())) {
    remotemail::deliverHere(user, submitHost, subject, message);
    return;
  }
  // Filled by position: all five members are strings, so a changed order in Mail would still
  // compile and send the texts under the wrong meaning.
  Mail mail{*cluster, user, submitHost, remotemail::oneLine(subject), message};
  ZqMCluster* c = ZqMCluster::find(cluster->data());
  SimpleVector<string> machines(0, 5);
  // An unknown cluster needs no branch of its own: machines stays empty, queueRelay returns 0 and
  // the administrators are told. A known cluster with no positive port gets the local default
  // there.
  int port = -1;
  if (c) {
    for (int i = 0; i < c->inbound_schedds.size(); ++i) machines.insert(c->inbound_schedds[i]);
    port = c->inbound_schedd_port;
    c->rel_ref("ZmDaemon::sendRemoteMail");
  }
  if (!remotemail::queueRelay(machines, port, mail)) {
    string none, text = string("No job queue daemon of cluster ") + *cluster +
                        " could be given the mail for " + user + ".";
    sendLocalMailAdmin(*cluster, none, none, text, message);
  }
}

// The recipients are the ZORQ_ADMIN entries joined by spaces, so "a" and "b" give "a b "; without
// a configuration the list stays empty. The two unnamed strings have no effect, and callers pass
// empty ones.
void ZmDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& text,
                                  string& undelivered) {
  string to;
  SimpleVector<string> admins(0, 5);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  for (int i = 0; i < admins.size(); ++i) {
    to += admins[i];
    to += " ";
  }
  string subject;
  dprintfToBuf(subject, 0x83, 54, 7, "An error occurred while trying to contact cluster %s.",
               cluster.data());
  LocalMailer mailer;
  mailer.initialize(to, string(), subject);
  mailer.append_line(text.data());
  // A shorter message is kept whole; one of 65536 bytes is cut to its first 4095. The explicit
  // size_t is needed because the length and the int constant may differ in type.
  const std::string kept(undelivered.data(),
                         std::min<size_t>(undelivered.length(), remotemail::UNDELIVERED_KEPT));
  string body = string("\nOriginal message:\n") + string(kept.c_str());
  mailer.append_line(body.data());
  mailer.send();
}
