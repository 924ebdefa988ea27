#include "cm/grallix/QueryGrallix.h"

#include <strings.h>

#include <vector>

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "lib/model/QueryParms.h"
#include "zqapi/log/Debug.h"

void QueryGrallix::do_command() {
  static const char* const fn = "virtual void QueryGrallix::do_command()";
  dprintfx(D_FULLDEBUG, "Got Query Grallix command\n");
  ZqStream& s = stream();
  QueryParms parms(0);
  // A request that does not decode is answered as any failure.
  const bool decoded = decode_request(parms) != 0;
  flags_ = decoded ? parms.flags : 0;
  // Each name is a bridge call: the list is bounded, and a name given twice is asked once.
  bool bounded = parms.gxObjects.size() <= kMaxNames;
  for (int i = 0; bounded && i < parms.gxObjects.size(); ++i) {
    const string& n = parms.gxObjects[i];
    if (n.length() > kMaxNameLength) bounded = false;
    bool seen = false;
    for (int k = 0; !seen && k < names_.size(); ++k) seen = names_[k] == n;
    if (!seen) names_.insert(n);
  }
  // An empty list reads as one empty name.
  if (names_.size() == 0) names_.insert(string(""));
  cm* d = cm::thecm;
  cmGxManager* manager = d ? d->gxManager() : nullptr;
  GxMachine* answer = nullptr;
  Semaphore* held = nullptr;
  cmGxMachine* temporary = nullptr;
  bool filtered = false;
  bool ok = false;
  if (!decoded) {
    dprintfx(D_ALWAYS, "%s: the request could not be read\n", fn);
  } else if (!bounded) {
    dprintfx(D_ALWAYS, "%s: too many or too long names in the request\n", fn);
  } else if (d == nullptr || !d->gxEnabledAndActive()) {
    dprintfx(D_ALWAYS, "%s: Grallix is not enabled or is not active\n", fn);
  } else if (manager == nullptr) {
    dprintfx(D_ALWAYS, "%s: Grallix active but GxManager not initialized\n", fn);
  } else if (flags_ == QueryParms::QUERY_ALL || flags_ == QueryParms::QUERY_GX_BASE_PARTITION) {
    cmGxMachine* m = d->gxQueryMachine();
    if (m != nullptr) {
      held = &m->machineLock();
      lock_write(*held, fn, "gx_query_machine.lock");
      filtered = flags_ == QueryParms::QUERY_GX_BASE_PARTITION && strcasecmp(names_[0].data(), "all") != 0;
      const int rc = manager->loadResources(m, 2);
      manager->readBPDrainFile(m);
      if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: ERROR loading GxMachine for Grallix Query\n", fn);
      } else {
        manager->getGxJobCounts(m->totalJobs, m->runningJobs);
        m->setLastUpdate();
        if (filtered) m->enableBPRoute(&names_);
        answer = m;
        ok = true;
      }
    }
  } else if (flags_ == QueryParms::QUERY_GX_PARTITION) {
    cmGxPartitionManager* pm = d->gxPartitionManager();
    if (pm != nullptr) {
      temporary = new cmGxMachine;
      temporary->get_ref(fn);
      held = &temporary->machineLock();
      lock_write(*held, fn, "gx_query_machine.lock");
      std::vector<string> names;
      for (int i = 0; i < names_.size(); ++i) names.push_back(names_[i]);
      // The records look their components up in the scheduling model, which the cycle may
      // wipe meanwhile.
      Semaphore& model = d->gxMachine()->machineLock();
      lock_read(model, fn, "gx_machine.lock");
      const int rc = pm->loadPartitions(temporary, names);
      // The sizes of the machine go with the partitions: a partition's size is its shape in
      // BPs times the c-nodes of one.
      for (int k = 0; k < 5; ++k) temporary->sizes[k] = d->gxMachine()->sizes[k];
      lock_release(model, fn, "gx_machine.lock");
      if (rc != 0) dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Grallix Query\n", fn);
      if (cmGxMachine* q = d->gxQueryMachine()) temporary->texts[9] = q->texts[9];
      answer = temporary;
      ok = rc == 0;
    }
  }
  // The machine and its detail are encoded under the machine's lock and sent after it: a
  // slow reader holds up no other query.
  std::vector<char> machineBytes, detailBytes;
  if (ok) {
    ok = s.encodeApart([answer](ZqStream& o) { return answer->routeFastPath(o); }, 0x38000096, machineBytes) &&
         s.encodeApart([answer](ZqStream& o) { return answer->routeDetail(o); }, 0x38000096, detailBytes);
    if (!ok) dprintfx(D_ALWAYS, "%s: the Grallix machine could not be encoded\n", fn);
    if (filtered) answer->enableBPRoute(nullptr);
  }
  if (held) lock_release(*held, fn, "gx_query_machine.lock");
  s.encode();
  int word = ok ? 1 : 0;
  // After the 1, the form of what follows: the machine's record and then its detail in one
  // of its own. A reader that knows no form skips the rest of this record and reads the
  // machine alone.
  int form = GxMachine::kDetailForm;
  int sent = s.route(word) && (!ok || s.route(form)) && s.endofrecord(1);
  if (ok && sent) sent = s.putApart(machineBytes) && s.endofrecord(1) && s.putApart(detailBytes);
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", fn);
    sent = 0;
  }
  if (temporary) temporary->rel_ref(fn);
  status = sent;
}
