/*
 * Decides whether a proven sender belongs to the class a request demands, and says why when it
 * does not. door_admits first insists on a proven identity with a machine record, then picks the
 * test by sender class; the central manager test wants both the configured host and a fitting
 * user. The answer is 1 or 0, and why is written only on a refusal.
 */
#include "schedd/ScheddDoor.h"

#include "lib/trans/Machine.h"

namespace {

int is_central_manager(const ProvenIdentity& id, const DoorPolicy& p, string& why) {
  if (p.centralManager == nullptr) {
    why = "no central manager is configured";
    return 0;
  }
  if (id.machine != p.centralManager) {
    why = string("host ") + id.host + " is not the central manager " + p.centralManager->name();
    return 0;
  }
  // Uid 0 passes at once; daemonUid is compared only while daemonUserKnown is set, so an unknown
  // daemon user cannot match by accident.
  if (id.uid != 0 && !(p.daemonUserKnown && id.uid == p.daemonUid)) {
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
  }
  return "nobody";
}

int door_admits(Sender who, const ProvenIdentity& id, const DoorPolicy& p, string& why) {
  if (!id.proven() || id.machine == nullptr) {
    why = "the sender is not proven";
    return 0;
  }
  switch (who) {
    case Sender::ANY:
      return 1;
    case Sender::CM_OR_SA_MAIN:
      if (p.scaleAcrossMain) return 1;
      return is_central_manager(id, p, why);
    case Sender::CENTRAL_MANAGER:
      return is_central_manager(id, p, why);
    case Sender::ADMINISTRATOR:
      for (int i = 0; i < p.administrators.size(); ++i)
        if (strcmpx(p.administrators[i].data(), id.user.data()) == 0) return 1;
      why = string("user ") + id.user + " is not an administrator";
      return 0;
  }
  why = "unknown sender class";
  return 0;
}
