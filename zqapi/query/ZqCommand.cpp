/*
 * Sends cancel, hold, priority, favor and clean-machine requests to a daemon and reduces the reply
 * to one result: 1 taken, -1 refused, 0 not carried out. The sendTransaction methods that take a
 * parameter record pass a fixed transaction number to send, which stamps the caller's identity on
 * the record and calls exchange; that picks the target, runs one CommandOutboundTransaction and
 * reads the shared Answer. Commands for another cluster go through zq_relay_command instead. The
 * configuration lookups are made under its read lock.
 */
#include "lib/query/ZqCommand.h"

#include <string>

#include "lib/query/RemoteRelay.h"

#include <unistd.h>

#include <memory>

#include "lib/model/CmdParms.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqQuery.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// sent turns 1 only after the whole exchange worked, so value means something only when sent is 1;
// both are guarded by the mutex of ExchangeDone.
struct Answer : ExchangeDone {
  int sent = 0;
  int value = 0;
};

// The request record, then (unless none comes) the one integer of the answer.
class CommandOutboundTransaction : public ExchangeTransaction {
 public:
  CommandOutboundTransaction(int number, Element* record, bool no_answer,
                             std::shared_ptr<Answer> out)
      : ExchangeTransaction(number, out), record_(record), no_answer_(no_answer), out_(out) {}

  void do_command() override {
    ZqStream* s = transactionStream();
    // status is 0 until the record is sent and any answer is read. Each early return leaves it so
    // and leaves sent at 0, which exchange reports as 0.
    status = 0;
    if (s == nullptr) return;
    s->encode();
    Element* e = record_;
    if (!Element::route_element(*s, e) || !s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "Cannot send the command (transaction %d).\n", number());
      return;
    }
    int value = 0;
    if (!no_answer_) {
      s->decode();
      if (!s->route(value)) {
        dprintfx(D_ALWAYS, "Cannot receive the answer to transaction %d.\n", number());
        return;
      }
      s->skiprecord();
    }
    status = 1;
    std::lock_guard<std::mutex> l(out_->m);
    out_->sent = 1;
    out_->value = value;
  }

 private:
  Element* record_;
  bool no_answer_;
  std::shared_ptr<Answer> out_;
};

// The names vector of a clean-machine request travels as one array element.
class HostsRecord {
 public:
  // The array element is freed by the destructor, so the HostsRecord must outlive the exchange
  // that sends element().
  explicit HostsRecord(const Vector<string>& hosts)
      : element_(Element::allocate_array(KIND_String, hosts)) {}
  ~HostsRecord() { Element::free_elem(element_); }
  Element* element() { return element_; }

 private:
  Element* element_;
};

Machine* targetOf(ApiProcess* p, int daemon, const char* host) {
  // A given host wins over the daemon kind. Without one, QUERY_CM means the configured central
  // manager, which may be null, and any other daemon is sought on this machine.
  if (host && *host) {
    string name(host);
    adjustHostName(name);
    return Machine::get_machine(name.data());
  }
  if (daemon == QUERY_CM) return p->centralManager();
  return Machine::get_machine(localOfficialHostname());
}

int exchange(ApiProcess* p, int transaction, Element* record, int daemon, const char* host,
             bool no_answer) {
  Machine* target = targetOf(p, daemon, host);
  if (target == nullptr) return 0;
  auto out = std::make_shared<Answer>();
  auto* tx = new CommandOutboundTransaction(transaction, record, no_answer, out);
  tx->get_ref("ZqCommand::send");
  const bool ended = run_exchange(tx, *out, target, daemon_port(daemon), 30, 120);
  tx->rel_ref("ZqCommand::send");
  std::lock_guard<std::mutex> l(out->m);
  if (!ended || !out->sent) return 0;
  // With no answer to wait for, value is still its initial 0, and the sent request alone counts as
  // success.
  if (no_answer) return 1;
  // 0 taken; -1 refused; any other answer (a door's refusal, a number it does not serve)
  // means the request was not carried out.
  return out->value == 0 ? 1 : out->value == -1 ? -1 : 0;
}

void claimCaller(CmdParms& parms) {
  parms.uid = static_cast<int>(getuid());
  parms.userName = user_name_of(getuid());
}

}  // namespace

ZqCommand::ZqCommand(const char* program) : process_(ApiProcess::create(0)) {
  if (!process_->configured())
    throw zq_no_config_error(program);
}

int ZqCommand::verifyConfig() { return process_->centralManager() != nullptr ? 1 : 0; }

int ZqCommand::send(int transaction, CmdParms& parms, int daemon, const char* host,
                    bool no_answer) {
  // The caller's uid and name overwrite whatever the record held, and parms is changed in place.
  claimCaller(parms);
  parms.cmdNumber = transaction;
  return exchange(process_, transaction, &parms, daemon, host, no_answer);
}

int ZqCancelCommand::sendTransaction(ZqCancelParms* parms, int daemon, const char* host) {
  return parms ? send(39, *parms, daemon, host, false) : 0;
}

int ZqCancelCommand::sendTransaction(Vector<string>* hosts) {
  // An empty list sends nothing, so a request naming no machine never reaches the central manager.
  if (hosts == nullptr || hosts->size() == 0) return 0;
  HostsRecord record(*hosts);
  // The central manager answers a clean-machine request with nothing.
  return exchange(process(), 21, record.element(), QUERY_CM, nullptr, true);
}

int ZqHoldCommand::sendTransaction(ZqHoldParms* parms, int daemon, const char* host) {
  return parms ? send(40, *parms, daemon, host, false) : 0;
}

int ZqPrioCommand::sendTransaction(ZqPrioParms* parms, int daemon, const char* host) {
  return parms ? send(38, *parms, daemon, host, false) : 0;
}

int ZqFavorjobCommand::sendTransaction(ZqFavorjobParms* parms, int daemon) {
  return parms ? send(42, *parms, daemon, nullptr, false) : 0;
}

int user_is_zq_administrator(ApiProcess* process) {
  (void)process;
  static const char* const fn = "int user_is_zq_administrator(ApiProcess*)";
  const string me = user_name_of(getuid());
  SimpleVector<string> admins;
  config_read(ZqConfig::configLock(), fn);
  if (ZqConfig::this_cluster) ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins);
  // admins is a local list, so the comparison below runs without the lock.
  config_release(ZqConfig::configLock(), fn);
  for (int i = 0; i < admins.size(); ++i)
    if (strcmpx(admins[i].data(), me.data()) == 0) return 1;
  return 0;
}

int isThisMyLocalCluster(const char* name) {
  static const char* const fn = "int isThisMyLocalCluster(const char*)";
  if (name == nullptr || *name == '\0') return 0;
  config_read(ZqConfig::configLock(), fn);
  const string local =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
  config_release(ZqConfig::configLock(), fn);
  // An unset CLUSTER_NAME matches no name, and with a null or empty name refused above, two blanks
  // never count as the same cluster.
  return local.length() > 0 && strcmpx(local.data(), name) == 0 ? 1 : 0;
}

int sendRemoteCommand(CmdParms* parms, const char* cluster) {
  if (parms == nullptr) return 0;
  int number = 0;
  // The number is chosen by the record's type. It is used only for the local cluster, where it is
  // stamped into the record; the relay gets -1 for its transaction argument.
  switch (parms->sub_type()) {
    case KIND_ZqCancelParms: number = 39; break;
    case KIND_ZqHoldParms: number = 40; break;
    case KIND_ZqPrioParms: number = 38; break;
    default:
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: A %s record is no command for another cluster.\n",
               dprintf_command(), parms->type_name());
      return 0;
  }
  ApiProcess* p = ApiProcess::create(0);
  if (isThisMyLocalCluster(cluster)) {
    claimCaller(*parms);
    parms->cmdNumber = number;
    return exchange(p, number, parms, QUERY_CM, nullptr, false);
  }
  // Another cluster is reached only through this machine's job queue daemon; each answer's
  // text is the user's to read.
  int rc = -1;
  std::string why;
  const int relayed = zq_relay_command(*parms, cluster, -1, REMOTE_WAIT_S, &rc, why,
                                       [](const ZqRelayAnswer& a) {
                                         if (a.messages.size())
                                           dprintfx(D_ALWAYS | D_NOHEADER, "%s", a.messages.c_str());
                                       });
  if (relayed != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: The command for cluster %s was not relayed: %s.\n",
             dprintf_command(), cluster ? cluster : "", why.c_str());
    return 0;
  }
  // Relaying and carrying out are separate results: a nonzero relayed means the command was not
  // passed on, while rc tells how it ended. rc starts at -1, so if the relay leaves it alone the
  // result is 0.
  return rc >= 0 ? 1 : 0;
}
