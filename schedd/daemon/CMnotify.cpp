#include "schedd/daemon/CMnotify.h"

#include "lib/trans/Machine.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

void CMnotifyInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ CM_Notify\n");
  ZqStream& s = stream();
  s.decode();
  string host;
  if (!s.route(host) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive the central manager's name.\n");
    status = 0;
    return;
  }
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  if (d == nullptr) {
    status = 0;
    return;
  }
  // Only the master of this machine points the daemon elsewhere; the door proved a daemon
  // of the cluster.
  const ProvenIdentity& id = identity();
  const bool local = id.method == ProvenIdentity::LOCAL_PEER ||
                     (id.machine != nullptr && id.machine == d->localMachine());
  if (!local) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: refused from %s: only the master of this machine may send it.\n",
             id.host.length() ? id.host.data() : "an unknown host");
    status = 0;
    return;
  }
  Machine* cm = Machine::find_machine(host.data());
  if (cm == nullptr) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a machine of the cluster; the central manager stays %s.\n",
             host.data(), d->centralManager() ? d->centralManager()->name().data() : "unknown");
    status = 1;
    return;
  }
  if (cm == d->centralManager()) {
    dprintfx(D_FULLDEBUG, "CM_NOTIFY: the central manager stays %s.\n", cm->name().data());
    status = 1;
    return;
  }
  dprintfx(D_ALWAYS, "CM_NOTIFY: the central manager is now %s.\n", cm->name().data());
  d->reset_cm_queues(cm);
  // The negotiator there learns of this daemon and fetches its jobs (22 asks it to).
  d->updateCentralManager();
  d->resetCM();
  status = 1;
}
