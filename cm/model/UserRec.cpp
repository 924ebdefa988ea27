#include "cm/model/UserRec.h"

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

UserRec::UserRec(const char* n) : OwnerRec(n, ZQ_STANZA_USER) {
  if (!valid()) dprintfx(D_ALWAYS, "UserRec: User stanza is NULL.\n");
}

AuxClassRec* UserRec::get_uclass(ClassRec* c) {
  AuxClassRec* a = class_records.do_find(c->name);
  if (a) return a;
  a = new AuxClassRec(c, step_uprio_compare);
  a->initialize(this);
  class_records.do_enqueue(a, c->name);
  return a;
}
