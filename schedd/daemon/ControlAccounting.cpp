#include "schedd/daemon/ControlAccounting.h"

#include "lib/object/Element.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace {

struct Texts {
  const char* trace;
  const char* fn;
  const char* kind;
  const char* on;
  const char* off;
};

// Returns the transaction's status: 1 when the answer went out.
int control(ZqStream& s, int bit, const Texts& t) {
  dprintfx(D_ENTRY, "%s\n", t.trace);
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) {
    dprintfx(D_ALWAYS, "%s: Error routing control value for %s\n", t.fn, t.kind);
    return 0;
  }
  int value = 0;
  if (e->sub_type() == KIND_Integer && e->to_int(value)) {
    dprintfx(D_ALWAYS, "%s\n", value ? t.on : t.off);
    ZmDaemon::theZmDaemon->setAccounting(bit, value != 0);
  }
  Element::free_elem(e);
  int one = 1;
  s.encode();
  return s.route(one) && s.endofrecord(1);
}

}  // namespace

void ControlAccountingCommand::do_command() {
  status = control(stream(), ZmDaemon::JOB_ACCOUNTING,
                   {"@@@ ControlAccounting", "virtual void ControlAccountingCommand::do_command()",
                    "ControlAccountingCommand", "Request received to resume accounting",
                    "Request received to disable accounting"});
}

void ControlReservationAccountingCommand::do_command() {
  status = control(stream(), ZmDaemon::RESERVATION_ACCOUNTING,
                   {"@@@ ControlReservationAccounting",
                    "virtual void ControlReservationAccountingCommand::do_command()",
                    "ControlReservationAccountingCommand",
                    "Request received to resume reservation accounting",
                    "Request received to disable reservation accounting"});
}
