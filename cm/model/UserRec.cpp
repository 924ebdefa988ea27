/*
 * Builds a user's record on top of the owner limits and hands out its per-class records, which are
 * made on first request and then found again by class name.
 */
#include "cm/model/UserRec.h"

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/cmModel.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

UserRec::UserRec(const char* n) : OwnerRec(n, ZQ_STANZA_USER) {
  // The object is still constructed, with default limits; the caller learns of it from valid().
  if (!valid()) {
    dprintfx(D_ALWAYS, "UserRec: User stanza is NULL.\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name,
           max_total_tasks);
  dprintfx(D_RESERVATION,
           "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %lld seconds\n",
           name, max_reservations, max_reservation_duration,
           static_cast<long long>(max_reservation_expiration));
  if (cmModel::the().fairShareInEffect())
    dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
}

AuxClassRec* UserRec::get_uclass(ClassRec* c) {
  AuxClassRec* a = class_records.do_find(c->name);
  if (a) return a;
  a = new AuxClassRec(c, step_uprio_compare);
  // Initialized before it enters the tree, which from then on owns it: ~OwnerRec deletes it.
  a->initialize(this);
  class_records.do_enqueue(a, c->name);
  return a;
}
