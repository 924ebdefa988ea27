/*
 * Builds the per-owner accounting records and tests a user's or group's queue limits within a
 * class. Limits come from the named stanza or, without one, from "default"; a value of -1 means no
 * limit. A user's class record gets its limits from initialize after construction, while
 * get_gclass creates a group's on demand and leaves its limits at -1.
 */
#include "cm/model/GroupRec.h"

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmModel.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {
ZqStanza* stanzaOf(const char* name, int kind) {
  ZqStanza* s = ZqConfig::find_stanza(name, kind);
  return s ? s : ZqConfig::get_stanza("default", kind);
}
}  // namespace

AuxClassRec::AuxClassRec(ClassRec* c, int (*compare)(void*, void*))
    : class_rec(c), queued_queue(compare), not_queued_queue(compare) {}

int AuxClassRec::initialize(UserRec* u) {
  static const char* const label = "void AuxClassRec::initialize(UserRec*)";
  // Set before the look-ups, so the record knows its user even when 0 is returned.
  user_rec = u;
  ZqStanza* s = stanzaOf(class_rec->name, ZQ_STANZA_CLASS);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
    return 0;
  }
  ZqStanza* sub = s->get_substanza(u->name, ZQ_STANZA_USER);
  if (sub == nullptr) {
    dprintfx(D_ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
    // Each return after the stanza is found has to release it; the substanza is released as well
    // once it exists.
    s->rel_ref(label);
    return 0;
  }
  max_queued = sub->get_int("maxqueued", -1);
  max_idle = sub->get_int("maxidle", -1);
  maxjobs = sub->get_int("maxjobs", -1);
  max_total_tasks = sub->get_int("max_total_tasks", -1);
  sub->rel_ref(label);
  s->rel_ref(label);
  return 1;
}

int AuxClassRec::test_maxqueued() {
  const int queued = queuedCount();
  dprintfx(D_QUEUE, "test_maxqueued: class %s user %s (%d): %d queued (%d max) %d idle (%d max).\n",
           class_rec->name, user_rec ? user_rec->name : "", at_max, queued, max_queued, idle_count,
           max_idle);
  // The counts must be below the limits, as the step asking is not yet counted: with max_queued 3,
  // 2 queued passes and 3 does not. A limit of 0 admits none. at_max is set here but not cleared
  // on success.
  if ((max_queued < 0 || queued < max_queued) && (max_idle < 0 || idle_count < max_idle)) return 1;
  at_max = 1;
  return 0;
}

GroupRec::GroupRec(const char* n) : OwnerRec(n, ZQ_STANZA_GROUP) {
  if (!valid()) {
    dprintfx(D_ALWAYS, "GroupRec: Group stanza is NULL.\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name,
           max_total_tasks);
  dprintfx(0x100000000ULL,
           "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
           "max_reservation_expiration = %lld seconds\n",
           name, max_reservations, max_reservation_duration,
           static_cast<long long>(max_reservation_expiration));
  if (cmModel::fairShareOn())
    dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

AuxClassRec* GroupRec::get_gclass(ClassRec* c) {
  AuxClassRec* a = class_records.do_find(c->name);
  if (a) return a;
  // The first request for a class creates the record; later ones find it under the class name, so
  // the counts stay in one place.
  a = new AuxClassRec(c, step_prio_compare);
  class_records.do_enqueue(a, c->name);
  return a;
}
