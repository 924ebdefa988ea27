/*
 * Decides what a proven sender may do, once the identity code has filled a ProvenIdentity.
 * is_daemon_user and is_daemon_sender judge by process-wide state: the stored daemon uid, the
 * configuration and this process's own user. door_admits instead works from the DoorPolicy handed
 * to it and matches the sender against the class a door asks for.
 */
#include "zqapi/identity/SenderClass.h"

#include <unistd.h>

#include <atomic>

#include "lib/trans/Machine.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"

namespace {

// Both markers are negative, so neither can equal a uid, but they differ in effect: NOT_SET sends
// is_daemon_user to the configuration, UNKNOWN_USER does not.
constexpr long long NOT_SET = -2;
constexpr long long UNKNOWN_USER = -1;
std::atomic<long long> g_daemon_uid{NOT_SET};

long long lookup(const char* name) {
  uid_t uid;
  gid_t gid;
  return name && zq_getUserID(name, uid, gid) == 0 ? static_cast<long long>(uid) : UNKNOWN_USER;
}

}  // namespace

// A null or unknown name stores UNKNOWN_USER, which ends the fallback to the configuration; root
// and the process's own user still count.
void set_daemon_user(const char* name) { g_daemon_uid.store(lookup(name)); }

int is_daemon_user(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return 1;
  long long known = g_daemon_uid.load();
  // The uid found here is not stored, so the lookup is repeated on each such call until
  // set_daemon_user runs.
  if (known == NOT_SET) {
    string admin = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq")
                       : string("zorq");
    known = lookup(admin.data());
  }
  // The sign is tested before the cast, since -1 as a uid_t would become a large valid-looking
  // uid.
  return known >= 0 && static_cast<uid_t>(known) == uid ? 1 : 0;
}

// On success *why is set to null, so callers can read it after either result.
int is_daemon_sender(const ProvenIdentity& id, const char** why) {
  const char* reason = nullptr;
  if (!id.proven() || id.machine == nullptr)
    reason = "the sender is not a proven machine";
  else if (id.method == ProvenIdentity::CLUSTER)
    reason = "the sender is a machine of another cluster";
  else if (!is_daemon_user(id.uid))
    reason = "the sending user does not run the system's daemons";
  if (why) *why = reason;
  return reason == nullptr ? 1 : 0;
}

namespace {

// The door's view of the daemon user: root, or the administrative user it was configured with.
int policy_daemon_user(uid_t uid, const DoorPolicy& p) {
  // The process's own user gets no special standing here, unlike in is_daemon_user, and daemonUid
  // counts only when it is marked known.
  return uid == 0 || (p.daemonUserKnown && uid == p.daemonUid) ? 1 : 0;
}

int is_central_manager(const ProvenIdentity& id, const DoorPolicy& p, string& why) {
  if (p.centralManager == nullptr) {
    why = "no central manager is configured";
    return 0;
  }
  // Records are compared by pointer, so the policy and the identity must take their machines from
  // the same table.
  if (id.machine != p.centralManager) {
    why = string("host ") + id.host + " is not the central manager " + p.centralManager->name();
    return 0;
  }
  if (!policy_daemon_user(id.uid, p)) {
    why = string("user ") + id.user + " is not the negotiator's user";
    return 0;
  }
  return 1;
}

}  // namespace

const char* sender_text(Sender who) {
  switch (who) {
    case Sender::ANY:
      return "any sender";
    case Sender::CENTRAL_MANAGER:
      return "the central manager";
    case Sender::CM_OR_SA_MAIN:
      return "the central manager or the scale-across main cluster";
    case Sender::ADMINISTRATOR:
      return "an administrator";
    case Sender::DAEMON:
      return "a daemon of the cluster";
    case Sender::OTHER_CLUSTER:
      return "another cluster of the multicluster";
    case Sender::DAEMON_OR_OTHER_CLUSTER:
      return "a daemon of the cluster or another cluster of the multicluster";
  }
  return "nobody";
}

int door_admits(Sender who, const ProvenIdentity& id, const DoorPolicy& p, string& why) {
  if (!id.proven() || id.machine == nullptr) {
    why = "the sender is not proven";
    return 0;
  }
  // Settled before the next test, which would refuse another cluster for every class but
  // OTHER_CLUSTER. The recursive call passes DAEMON, so it goes one level deep.
  if (who == Sender::DAEMON_OR_OTHER_CLUSTER)
    return id.method == ProvenIdentity::CLUSTER ? 1 : door_admits(Sender::DAEMON, id, p, why);
  // Another cluster's key proves a cluster, not a user or a machine of this one.
  if ((who == Sender::OTHER_CLUSTER) != (id.method == ProvenIdentity::CLUSTER)) {
    why = who == Sender::OTHER_CLUSTER ? "the sender is not another cluster of the multicluster"
                                       : "another cluster may send only the multicluster transactions";
    return 0;
  }
  switch (who) {
    case Sender::OTHER_CLUSTER:
      return 1;
    case Sender::DAEMON_OR_OTHER_CLUSTER:  // taken above
      return 0;
    case Sender::ANY:
      return 1;
    case Sender::CM_OR_SA_MAIN:
      if (p.scaleAcrossMain) return 1;
      return is_central_manager(id, p, why);
    case Sender::CENTRAL_MANAGER:
      return is_central_manager(id, p, why);
    case Sender::DAEMON:
      if (policy_daemon_user(id.uid, p)) return 1;
      why = string("user ") + id.user + " does not run the cluster's daemons";
      return 0;
    case Sender::ADMINISTRATOR:
      // Matched by user name alone: root has to be listed like anyone else, and an empty list
      // admits nobody.
      for (int i = 0; i < p.administrators.size(); ++i)
        if (strcmpx(p.administrators[i].data(), id.user.data()) == 0) return 1;
      why = string("user ") + id.user + " is not an administrator";
      return 0;
  }
  // Reached when who holds a value outside the enumeration, which is refused.
  why = "unknown sender class";
  return 0;
}
