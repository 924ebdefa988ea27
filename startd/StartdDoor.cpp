// The one sender check of the execute-node daemon: before any handler runs, the sender the
// transport proved is held against the class of the transaction's number.
#include <unistd.h>

#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "lib/trans/TransActionCounter.h"
#include "startd/Startd.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// The answer a refused sender gets, in a record of its own.
enum { DOOR_REFUSED = -3 };

const char* senderText(StartdSender s) {
  switch (s) {
    case StartdSender::ANY_PROVEN:
      return "any proven sender";
    case StartdSender::DAEMON:
      return "a daemon of the cluster";
    case StartdSender::CENTRAL_MANAGER:
      return "the central manager";
    case StartdSender::LOCAL_MASTER:
      return "the local master or an administrator";
    case StartdSender::STARTER:
      return "a starter of this daemon";
    case StartdSender::KBDD:
      return "the local keyboard daemon";
    case StartdSender::DAEMON_OR_OTHER_CLUSTER:
      return "a daemon of the cluster or of another cluster of the multicluster";
  }
  return "nobody";
}

}  // namespace

void Startd::registerStartdCommand(int number, const char* name, CommandHandler handler,
                                   StartdSender who) {
  // Handlers never take the execution lock: the daemon's own locks guard what they touch.
  registerCommand(number, name, handler, 0);
  senders_[number] = who;
}

StartdSender Startd::commandSender(int number) const {
  return number >= 0 && number < COMMAND_TABLE_SIZE ? senders_[number] : StartdSender::ANY_PROVEN;
}

int Startd::validate(ZqStream& stream, Socket*) {
  const int number = stream.transactionNumber();
  const StartdSender need = commandSender(number);
  auto* carrier = dynamic_cast<IdentifiedConnection*>(stream.connection());
  const ProvenIdentity& id = carrier ? carrier->identity : ProvenIdentity::unproven();
  const bool local = id.method == ProvenIdentity::LOCAL_PEER ||
                     (id.machine != nullptr && id.machine == localMachine());
  bool daemonUser;
  bool admin = false;
  {
    std::lock_guard<std::mutex> g(m_);
    daemonUser = id.uid == 0 || (admin_uid_ != static_cast<uid_t>(-1) && id.uid == admin_uid_);
    for (int i = 0; i < admins_.size(); ++i)
      if (strcmpx(admins_[i].data(), id.user.data()) == 0) admin = true;
  }
  const char* why = nullptr;
  if (!id.proven()) {
    why = "the sender is not proven";
  } else {
    switch (need) {
      case StartdSender::ANY_PROVEN:
        break;
      case StartdSender::DAEMON_OR_OTHER_CLUSTER:
        // Another cluster's key proves a machine of that cluster: the handler decides.
        if (id.method == ProvenIdentity::CLUSTER && id.machine != nullptr) break;
        [[fallthrough]];
      case StartdSender::DAEMON:
        if (id.machine == nullptr)
          why = "the sending host is not a machine of the cluster";
        else if (!daemonUser)
          why = "the sending user does not run the system's daemons";
        break;
      case StartdSender::CENTRAL_MANAGER:
        if (id.machine == nullptr || id.machine != centralManager())
          why = "the sender is not the central manager";
        else if (!daemonUser)
          why = "the sending user does not run the system's daemons";
        break;
      case StartdSender::LOCAL_MASTER:
        if (!admin && !(local && daemonUser))
          why = "the sender is neither the local master nor an administrator";
        break;
      case StartdSender::STARTER:
        // A starter proves itself by its pid on the local socket; one that fell back to the
        // port runs as the administrative user on this machine.
        if (id.method == ProvenIdentity::LOCAL_PEER) {
          if (id.uid != 0 && !isOurStarter(id.pid)) why = "the sending process is not a starter of this daemon";
        } else if (!(local && daemonUser)) {
          why = "the sender is not a starter on this machine";
        }
        break;
      case StartdSender::KBDD:
        if (id.method != ProvenIdentity::LOCAL_PEER || !daemonUser)
          why = "the sender is not the local keyboard daemon";
        break;
    }
  }
  if (why == nullptr) return 1;
  const CommandEntry* e = command(number);
  dprintfx(D_ALWAYS, "%s: transaction %d (%s) from %s, user %s, pid %d, refused: only %s may send it: %s.\n",
           myName(), number, e ? e->name.data() : "", id.host.data(), id.user.data(),
           static_cast<int>(id.pid), senderText(need), why);
  if (id.machine) id.machine->transactionCounter().incrData(TransActionCounter::REFUSED);
  answerRefusal(stream, DOOR_REFUSED);
  return 0;
}
