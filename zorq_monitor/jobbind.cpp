// Bind to Reservation: the central manager's reservations that can still take steps are
// offered in a choice; the chosen id goes to zqbind with the selected steps.
#include <Xm/SelectioB.h>

#include "lib/model/Reservation.h"
#include "lib/query/ZqQuery.h"
#include "lib/query/ZqReservation.h"
#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"
#include "zqapi/log/ZqError.h"

namespace {

std::vector<std::string> offered;  // the ids of the open choice

void no_reservations() { xzorq_dprintf(0x81, 33, 308, "There are no reservations to bind jobs to.\n"); }
void receive_error() { xzorq_dprintf(0x81, 33, 307, "2539-124 Error receiving reservation data.\n"); }

void bind_refresh(XtPointer, XtIntervalId*) { JobRefresh(nullptr, nullptr, nullptr); }

void JobBindCb(Widget w, XtPointer, XtPointer call) {
  const std::string id = choice_value(call);
  XtDestroyWidget(XtParent(w));
  bool listed = false;
  for (const std::string& o : offered) listed = listed || o == id;
  if (!listed) {
    xzorq_dprintf(0x81, 33, 305, "2539-122 The value entered does not match an existing reservation ID.\n");
    return;
  }
  cmdSendJobCommand({"zqbind", "-R", id}, true, true, CHECK_OWNER);
  XtAppAddTimeOut(AppContext, 1000, bind_refresh, nullptr);
}

void JobBindNoMatch(Widget w, XtPointer, XtPointer) {
  XtDestroyWidget(XtParent(w));
  xzorq_dprintf(0x81, 33, 305, "2539-122 The value entered does not match an existing reservation ID.\n");
}

}  // namespace

void JobBind(Widget, XtPointer, XtPointer) {
  if (!job_has_selection()) return;
  ZqQueryReservations* q = nullptr;
  try {
    q = new ZqQueryReservations;
  } catch (ZqError* e) {
    delete e;
  }
  if (q == nullptr) {
    receive_error();
    xzorq_dprintf(kGuiDebug, "zq_query(RESERVATIONS) did not return an object.\n ");
    return;
  }
  if (const int rc = q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0); rc == -1) {
    receive_error();
    xzorq_dprintf(kGuiDebug, "zq_set_request rc = %d\n", rc);
    delete q;
    return;
  }
  int count = 0, rc = 0;
  Reservation* r = q->firstReservation(&count, &rc);
  if (rc == QUERY_NOTHING_FOUND || (rc == 0 && (r == nullptr || count == 0))) {
    no_reservations();
    delete q;
    return;
  }
  if (rc != 0) {
    receive_error();
    xzorq_dprintf(kGuiDebug, "zq_get_objs error is %d.\n", rc);
    delete q;
    return;
  }
  offered.clear();
  for (; r != nullptr; r = q->nextReservation()) {
    // Being cancelled or complete: nothing can be bound to it any more.
    if (r->state == 4 || r->state == 5) continue;
    std::string id = r->id.data();
    if (id.size() > 24) id.resize(24);
    offered.push_back(id);
  }
  delete q;
  if (offered.empty()) {
    no_reservations();
    return;
  }
  tkCreateChoicesBox(toplevel, cat_text(34, 133, "Select a Reservation ID"), "Res_ID_selection",
                     cat_text(34, 134, "Bind to Reservation"), offered, JobBindCb, JobBindNoMatch, 258, true,
                     nullptr, false, nullptr);
}
