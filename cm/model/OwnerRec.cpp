/*
 * Fills an owner's limits from its own stanza or the "default" one of its kind, and at the end
 * frees the per-class records and the name it owns.
 */
#include "cm/model/OwnerRec.h"

#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "zqapi/config/ZqStanza.h"

OwnerRec::OwnerRec(const char* n, int kind)
    : name(strdupx(n)), class_records(auxclass_name_compare) {
  ZqStanza* s = ZqConfig::find_stanza(name, kind);
  if (s == nullptr) s = ZqConfig::get_stanza("default", kind);
  // Returning here leaves valid_ false and the limits at their initial values.
  if (s == nullptr) return;
  maxjobs = s->get_int("maxjobs", -1);
  max_queued = s->get_int("maxqueued", -1);
  max_idle = s->get_int("maxidle", -1);
  max_total_tasks = s->get_int("max_total_tasks", -1);
  max_reservations = s->get_int("max_reservations", -1);
  max_reservation_duration = s->get_int("max_reservation_duration", -1);
  max_reservation_expiration = s->get_int64("max_reservation_expiration", -1);
  fair_shares = s->get_int("fair_shares", 0);
  s->rel_ref("OwnerRec::OwnerRec(char*, int)");
  valid_ = true;
}

OwnerRec::~OwnerRec() {
  // The tree holds bare pointers, so the records are deleted one by one.
  class_records.do_scan([](AuxClassRec* a, void*, void*) { delete a; }, nullptr, nullptr);
  delete[] name;
}
