// The MPICH master port (164 in; the master port down the fan-out).
#include "schedd/dispatch/MpichReady.h"

#include <memory>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "schedd/dispatch/StarterRequests.h"
#include "schedd/dispatch/StartOrder.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/log/Debug.h"

namespace mpich {

int tryToSendMasterPort(ZmDaemon& d, ScheddStep* r) {
  static const char* const fn = "void ZmDaemon::tryToSendMasterPort(ScheddStep*)";
  const char* id = r->id().data();
  dprintfx(D_SCHEDD | D_FULLDEBUG, "%s: Trying to send Master Port for step %s.\n", fn, id);
  const int n = static_cast<int>(r->machines.size());
  // Codes are looked up by the machine's position in r->machines. One machine that is not READY
  // ends the attempt: with three machines and only the third still starting, i = 2 returns 0 and
  // nothing is built.
  for (int i = 0; i < n; ++i)
    if (dispatch::codeAt(r, i) != Status::READY) return 0;
  // An empty list passes the loop above without a single check, so n == 0 is tested here;
  // machines[0] below relies on it.
  if (n == 0 || r->step()->jobType != Step::JOB_PARALLEL) return 0;
  // Until the master starter has named its port there is nothing to tell the machines.
  if (r->masterPort < 0) return 0;
  auto* c = new HierarchicalCommunique(2, 4, 1);
  dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
  for (ZqMachine* m : r->machines) {
    c->destinations.push_back(m->name());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
             m->name().data(), id);
  }
  dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, id);
  auto port = std::make_shared<ScheddMasterPort>();
  // The id lets ScheddMasterPort::reportFailure find the step again and reject it when a machine
  // cannot be reached.
  port->stepId = r->id();
  port->port = r->masterPort;
  // The first machine of the list is taken as the master's; it is also among the destinations.
  port->masterMachine = r->machines[0]->name();
  dprintfx(D_HIERARCHICAL, "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n",
           fn, id);
  c->data = port;
  Machine* self = d.localMachine();
  c->originator = self ? self->name() : string();
  dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn,
           c->originator.data(), id);
  dispatch::startRootSend(c);
  return 1;
}

}  // namespace mpich

void MpichReadyInboundTransaction::do_command() {
  static const char* const fn = "MpichReadyTx::do_command->findStep";
  ZqStream& s = stream();
  // Stays 0 unless both the step id and the port are read; an unknown step still leaves it at 1.
  status = 0;
  s.decode();
  string id;
  int port = 0;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
    return;
  }
  if (!s.route(port)) {
    dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
    return;
  }
  s.skiprecord();
  status = 1;
  dprintfx(D_SCHEDD | D_FULLDEBUG, "MPICH_READY: Received port %d for step %s.\n", port, id.data());
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(id, fn);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", id.data());
    return;
  }
  // Only a starter on a machine of the step, which holds it, names its master port.
  if (starter_requests::servesStarter(r, identity(), "MPICH_READY")) {
    Step::writeLock(r->step(), fn, __LINE__);
    // The port is kept even when the call below returns 0 because a machine is not ready, so a
    // later call can still send it.
    r->masterPort = port;
    mpich::tryToSendMasterPort(d, r);
    Step::unlock(r->step(), fn, __LINE__);
  }
  // Gives back the reference taken by findStep under the same label, also when the starter was
  // refused, and only after the unlock, which still uses r.
  r->rel_stepRef(fn);
}
