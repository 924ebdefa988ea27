#include "cm/trans/DaemonInfo.h"

#include "cm/sched/JobStartPreemptCollection.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "lib/model/QueryParms.h"
#include "zqapi/log/Debug.h"

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() { delete parms_; }

void DaemonInfoInboundTransaction::do_command() {
  static const char* const fn = "virtual void DaemonInfoInboundTransaction::do_command()";
  dprintfx(D_ENTRY, "@@@ DaemonInfo\n");
  parms_ = new QueryParms;
  status = decode_request(*parms_);
  if (!status) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    return;
  }
  // The dump walks every record of the negotiator into its log: an administrator's request
  // only, as the proven sender shows it.
  if (!take_proven_user("DaemonInfo") || !isAdministrator()) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: %s is not an administrator; request ignored.\n",
             userName().length() ? userName().data() : "an unproven sender");
    return;
  }
  if (!(parms_->flags & QueryParms::QUERY_PERFORMANCE)) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
  PreemptResourcesTracker::printAnalysis();
  JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
  // Read under the collection's lock, so the dump sees no half-made change of the
  // negotiator thread.
  lock_read(c->lock, fn, "JobStartPreemptCollection");
  c->print();
  lock_release(c->lock, fn, "JobStartPreemptCollection");
  PreemptResourcesTracker::printGlobalStepPath();
  PreemptResourcesTracker::printInventory();
}
