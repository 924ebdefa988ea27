/*
 * Picks other clusters by request mode and by their flags, and queues a reset transaction for each
 * to its first central manager. The outcome feeds back through the shared cluster object: a
 * delivered reset sets CONTACT_KNOWN, one that runs out of attempts clears it, and later refetches
 * go by that flag. Clearing a job queue key is a separate path that works on this daemon's job
 * queue alone.
 */
#include "schedd/cluster/RefetchJobs.h"

#include "lib/model/ZqMCluster.h"
#include "lib/query/ZqCommand.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"

namespace refetch {

namespace {

// The comparison ignores case, so a listed "ClusterA" matches a cluster named "clustera"; an empty
// list matches nothing.
bool listedIn(const SimpleVector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i)
    if (stricmp(names[i].data(), name.data()) == 0) return true;
  return false;
}

}  // namespace

// Only the first configured central manager is tried. Without one the result is 0, and refetch
// then leaves the cluster out of its returned list.
int queueReset(ZqMCluster* c) {
  Machine* m = c->central_managers.size() > 0 ? Machine::get_machine(c->central_managers[0].data()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(VERIDO) No central manager is configured for cluster %s; no reset is sent.\n",
             c->name.data());
    return 0;
  }
  // The port comes from this cluster's own configuration, not from the target's; 9614 stands in
  // when no configuration is loaded.
  const int port = ZqConfig::this_cluster
                       ? ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535)
                       : 9614;
  auto* tx = new RemoteScheddResetOutboundTransaction(c);
  return m->queueTransaction(tx, SOCKET_STREAM, port);
}

SimpleVector<string> refetch(int mode, const SimpleVector<string>& listed) {
  static const char* const fn = "RefetchJobsInboundTx::do_command";
  SimpleVector<string> reset(0, 5);
  std::vector<ZqMCluster*> all = ZqMCluster::known();
  bool member = false;
  // Membership has to be settled over the whole list first, since the local cluster may come after
  // the clusters that depend on it. Without membership the loop below still runs, but only to drop
  // the references.
  for (ZqMCluster* c : all) member = member || isThisMyLocalCluster(c->name.data());
  if (!member) dprintfx(D_ALWAYS, "%s: Multi-cluster environment is not configured.\n", fn);
  for (ZqMCluster* c : all) {
    if (member && !isThisMyLocalCluster(c->name.data())) {
      bool take = false;
      if (mode == MODE_LISTED) {
        if (listedIn(listed, c->name)) {
          take = true;
          // Newly up: its contact is asked for with the first reset.
          if (c->changeFlag(ZqMCluster::UP, 1) && !c->hasFlag(ZqMCluster::CONTACT_KNOWN)) {
            dprintfx(D_MUSTER, "%s: Requesting contact with the central manager of cluster %s.\n", fn,
                     c->name.data());
            if (queueReset(c)) reset.insert(c->name);
            // The contact request is already this cluster's reset, so the step below must not
            // queue a second one. A newly up cluster whose contact is known skips this branch and
            // gets its single reset there.
            take = false;
          }
        }
      } else {
        take = c->hasFlag(ZqMCluster::LOCAL_CLUSTER) != 0;
      }
      if (take && c->hasFlag(ZqMCluster::UP) && c->hasFlag(ZqMCluster::CONTACT_KNOWN)) {
        dprintfx(D_ALWAYS, "%s: Queuing reset to cluster %s.\n", fn, c->name.data());
        if (queueReset(c)) reset.insert(c->name);
      }
    }
    // Released on every path, skipped clusters included. A queued reset is unaffected, as it holds
    // its own reference.
    c->rel_ref(fn);
  }
  return reset;
}

}  // namespace refetch

void RefetchJobsInboundTx::do_command() {
  static const char* const fn = "RefetchJobsInboundTx::do_command";
  dprintfx(D_ENTRY, "@@@ RefetchJobsTx\n");
  ZqStream& s = stream();
  s.decode();
  int mode = -1;
  Vector<string> names(0, 5);
  int ok = s.route(mode);
  if (ok && mode == refetch::MODE_LISTED) ok = names.route(s);
  // Mode starts at -1, so a value that was never read cannot pass for a valid mode. A bad request
  // ends here with no answer sent.
  if (!ok || (mode != refetch::MODE_SCALE_ACROSS && mode != refetch::MODE_LISTED)) {
    dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
    status = 0;
    return;
  }
  s.skiprecord();
  SimpleVector<string> listed(0, 5);
  for (int i = 0; i < names.size(); ++i) listed.insert(names[i]);
  refetch::refetch(mode, listed);
  // The 1 goes out once the resets are queued; it says nothing about their delivery, and it is the
  // same when no cluster was picked.
  s.encode();
  int one = 1;
  status = s.route(one) && s.endofrecord(1);
}

void ClearJobQueueKeyInboundTransaction::do_command() {
  static const char* const fn = "ClearJobQueueKeyInboundTransaction::do_command";
  ZqStream& s = stream();
  s.decode();
  int key = 0;
  if (!s.route(key)) {
    dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
    status = 0;
    return;
  }
  s.skiprecord();
  dprintfx(D_ENTRY, "@@@ ClearJobQueueKeyCmd key %d\n", key);
  dprintfx(D_FULLDEBUG, "%s: Clearing jobqueue_key %d.\n", fn, key);
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  // Set before the checks because the request itself was read in full: a refused key, a missing
  // job queue or a failed clear does not count as a failed transaction.
  status = 1;
  if (d == nullptr || d->jobQueue == nullptr || key <= 0) return;
  // The record of a job this daemon holds is that job's only stored copy.
  if (d->jobQueueKeyHeld(key)) {
    dprintfx(D_ALWAYS, "%s: jobqueue_key %d belongs to a job of this daemon; it is not cleared.\n", fn, key);
    return;
  }
  if (d->jobQueue->clearJobQueueKey(key) < 0)
    dprintfx(D_ALWAYS, "%s: Cannot clear jobqueue_key %d.\n", fn, key);
}

RemoteScheddResetOutboundTransaction::RemoteScheddResetOutboundTransaction(ZqMCluster* cluster)
    : OutboundTransAction(NUMBER, SOCKET_STREAM), cluster_(cluster) {
  cluster_->get_ref("RemoteScheddResetOutboundTransaction");
  // Another cluster's negotiator hears this daemon proven with this cluster's key.
  setPeerCluster(cluster_->name);
}

RemoteScheddResetOutboundTransaction::~RemoteScheddResetOutboundTransaction() {
  cluster_->rel_ref("RemoteScheddResetOutboundTransaction");
}

void RemoteScheddResetOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  status = s->endofrecord(1) ? 1 : 0;
  // No reply is read: the contact counts as known once the empty record has been sent. The message
  // appears only when the flag actually changes, not for every reset.
  if (status && cluster_->changeFlag(ZqMCluster::CONTACT_KNOWN, 1))
    dprintfx(D_MUSTER, "(VERIDO) The contact of cluster %s's central manager is known.\n", cluster_->name.data());
  if (!status)
    dprintfx(D_ALWAYS, "(VERIDO) Cannot send the reset to the central manager of cluster %s.\n",
             cluster_->name.data());
}

// With ATTEMPT_LIMIT at 3, the first three calls return 1 to try again; the fourth makes attempts_
// 4, forgets the contact and returns 0 to give up.
int RemoteScheddResetOutboundTransaction::reInit(int) {
  if (++attempts_ <= ATTEMPT_LIMIT) return 1;
  if (cluster_->changeFlag(ZqMCluster::CONTACT_KNOWN, 0))
    dprintfx(D_ALWAYS, "(VERIDO) The central manager of cluster %s cannot be reached; its contact is unknown.\n",
             cluster_->name.data());
  return 0;
}
