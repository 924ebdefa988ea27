/*
 * Chooses the local clusters that get a copy of a job's first step, queues one order for them to
 * the job's schedd machine, and follows the outcome in the step's arrival states. distributeJob()
 * marks clusters SENT under the step's lock, gives the lock up while it queues the order, then
 * takes it again to start the timer or undo the marks. waitForDistribute() blocks while an entry
 * is SENT; distributeOrderRefused() and distributeFailed() change entries from the daemon's
 * notices and wake it. receiveJobMaps() stands apart: it reads the maps that follow a returned job
 * and applies them without letting them change the job's identity.
 */
#include "cm/scale/Distribution.h"

#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/trans/MetaTransaction.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/model/ZqMCluster.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kDistribute = "int distributeJob(cmJob*)";

// Null for a null job as well as for a first step that is not a cmStep, so callers need a single
// check.
cmStep* firstStep(cmJob* job) {
  UiLink<Step>* link = nullptr;
  return job ? dynamic_cast<cmStep*>(job->getFirstJobStep(link)) : nullptr;
}

// "Cluster <name>: <why>\n", the step's query message shows them.
void note(cmStep* step, const string& cluster, const char* why) {
  step->addDistributionNote(string("Cluster ") + cluster + ": " + why + "\n");
}

// Cluster records of the arrival states' clusters by name.
ZqMCluster* entryCluster(ScaleAcrossStepData& sa, const string& name) {
  ZqMCluster* found = nullptr;
  // clusters() expects the step's lock to be held and returns a reference on each cluster. The
  // first one whose name matches keeps its reference for the caller; the others, including a later
  // one of the same name, are released in the loop.
  for (ZqMCluster* c : sa.arrival_states.clusters()) {
    if (found == nullptr && strcmpx(c->name.data(), name.data()) == 0)
      found = c;  // the caller releases it
    else
      c->rel_ref("ScaleAcrossClusterStates::clusters()");
  }
  return found;
}

// The name that stands for a map's route flag in the messages.
const char* mapName(int kind) {
  // Two kinds share one name here; the result only words the log lines and does not decide how a
  // map is decoded.
  switch (kind) {
    case 0x3A000069: return "job map";
    case 0x3A00006A:
    case 0x3A00006B: return "credential map";
    default: return "unknown map";
  }
}

// Decodes the map's bytes into record (routed with the map's kind as route flag).
int decodeMap(const datum& map, int kind, Element* record) {
  ZqStream in(new MemoryConnection(map));
  in.decode();
  in.setRouteFlag(static_cast<RouteFlag_t>(kind));
  if (!in.skiprecord()) return 0;
  Element* e = record;
  // Decoding must fill the very object passed in: a result that points to another object counts as
  // a failure, because the caller would go on with a record that was not filled.
  return Element::route_decode(in, e) && e == record ? 1 : 0;
}

// A credential's fields as bytes, and back.
std::vector<char> credentialBytes(Credential& c) {
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  c.routeFastPath(out);
  // Closes the record so that restoreCredential() can find it with skiprecord(). The returned
  // bytes are a copy made before the stream goes out of scope.
  out.endofrecord(1);
  return mem->written();
}
void restoreCredential(Credential& c, const std::vector<char>& bytes) {
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  // The same routeFastPath() serves both directions, so the fields are read back in the order in
  // which they were written.
  in.decode();
  if (in.skiprecord()) c.routeFastPath(in);
}

int applyJobMap(cmJob* job, const datum& map, int kind) {
  static const char* const fn = "int cm::receiveJobMaps(ZqStream&, cmJob*)";
  // The map is decoded twice. The first pass fills a throwaway job, so a map that does not decode
  // or that names another job is turned away before the real job is touched.
  auto* probe = new cmJob;
  probe->get_ref(fn);
  const int decoded = decodeMap(map, kind, probe);
  // The name is copied out because the release on the next line may destroy the scratch job.
  const string named = probe->name;
  probe->rel_ref(fn);
  if (!decoded) return 0;
  if (strcmpx(named.data(), job->name.data()) != 0) {
    dprintfx(D_ALWAYS, "%s: SA: the %s for job %s names job %s: not applied.\n", fn, mapName(kind),
             job->name.data(), named.data());
    return 0;
  }
  // What no map may change: the job's id, its owner and the credentials it runs with.
  const int number = job->number;
  const string submitting_user = job->submittingUser;
  const std::vector<char> cred = credentialBytes(job->credential());
  const int ok = decodeMap(map, kind, job);
  job->name = named;
  job->number = number;
  job->submittingUser = submitting_user;
  restoreCredential(job->credential(), cred);
  return ok;
}

}  // namespace

int receiveJobMaps(ZqStream& stream, cmJob* job) {
  static const char* const fn = "int cm::receiveJobMaps(ZqStream&, cmJob*)";
  // The flag is set before anything is read, so the step counts as a distributed copy even when
  // reading the maps fails below.
  if (cmStep* first = firstStep(job)) first->stepVars().flags |= StepVars::DISTRIBUTING_COPY;
  // The stream carries exactly two slots. A slot of kind 0 has no bytes after it, so a job with
  // one map arrives as, say, a kind and its bytes followed by a lone 0.
  for (int i = 0; i < 2; ++i) {
    int kind = 0;
    if (!stream.route(kind)) {
      dprintfx(D_ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", fn,
               job->name.data());
      return 0;
    }
    if (kind == 0) continue;
    datum map{nullptr, 0};
    if (!stream.route(&map, kMaxJobMapBytes)) {
      // A read that fails partway may have allocated the buffer already; the pointer starts as
      // null, so the delete does no harm when it has not.
      delete[] map.dptr;
      dprintfx(D_ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", fn,
               mapName(kind), job->name.data());
      return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Applying %s buffer to scale across job %s.\n", fn, mapName(kind),
             job->name.data());
    // A map that is not applied does not end the loop: its bytes have been consumed, so the stream
    // stands at the next slot and the other map still gets its chance.
    if (!applyJobMap(job, map, kind))
      dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, mapName(kind),
               job->name.data());
    delete[] map.dptr;
  }
  return 1;
}

void insertSendingList(cmStep* step, ZqMCluster* c, Vector<string>& sending) {
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  const ScaleAcross::ArrivalState st = sa.arrival_states.stateOf(c);
  if (c->hasFlag(ZqMCluster::UP) && c->hasFlag(ZqMCluster::CONTACT_KNOWN)) {
    // A reachable cluster in another state is passed over without a note: it is being waited for,
    // has answered or has timed out.
    if (st == ScaleAcross::NOT_FOUND || st == ScaleAcross::NOT_SENT) {
      sending.insert(c->name);
      sa.arrival_states.state(c, ScaleAcross::SENT);
    }
    return;
  }
  // Being down takes precedence: a cluster that is down and whose contact is also unknown is noted
  // only as down.
  note(step, c->name, c->hasFlag(ZqMCluster::UP) ? "CM contact is unknown." : "cluster is down");
  // The cluster gets an entry although nothing is sent; NOT_SENT does not hold up a waiter and
  // lets a later call send the job. An existing entry is not overwritten, so a cluster that goes
  // down while SENT stays SENT until an answer, a notice or the timeout changes it.
  if (st == ScaleAcross::NOT_FOUND) sa.arrival_states.state(c, ScaleAcross::NOT_SENT);
}

int distributeJob(cmJob* job) {
  cmStep* step = firstStep(job);
  if (step == nullptr || step->findScaleAcross() == nullptr) return 0;
  ClusterInfo* info = job->clusterInfo();
  if (info == nullptr) {
    dprintfx(D_NEGOTIATE, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
             job->name.data());
    return 0;
  }
  Vector<string> requested(info->requestedClusters);
  ScaleAcrossStepData& sa = *step->getScaleAcross();
  Vector<string> sending(0, 5);
  lock_write(step->scale_across_lock, kDistribute, "_scale_across_lock");
  // The notes describe the latest attempt only, so those of the previous one go before clusters
  // are looked at again.
  step->clearDistributionNotes();
  // The word "any" counts only when it stands alone; in a longer list it is looked up like any
  // other cluster name.
  if (requested.size() == 0 ||
      (requested.size() == 1 && strcmpx(requested[0].data(), "any") == 0)) {
    dprintfx(D_NEGOTIATE, "SA: Distribute: request cluster list is empty or 'any'.\n");
    for (ZqMCluster* c : ZqMCluster::known()) {
      if (c->hasFlag(ZqMCluster::LOCAL_CLUSTER) && !c->hasFlag(ZqMCluster::MAIN_CLUSTER))
        insertSendingList(step, c, sending);
      c->rel_ref(kDistribute);
    }
  } else {
    for (int i = 0; i < requested.size(); ++i) {
      const string& name = requested[i];
      ZqMCluster* c = ZqMCluster::find(name.data());
      if (c == nullptr)
        note(step, name, "unknown cluster");
      else if (c->hasFlag(ZqMCluster::MAIN_CLUSTER))
        note(step, name, "the main cluster");
      else if (!c->hasFlag(ZqMCluster::LOCAL_CLUSTER))
        note(step, name, "does not allow scale-across jobs");
      else
        insertSendingList(step, c, sending);
      // Releases the reference from find(); an entry made for the cluster holds its own.
      if (c) c->rel_ref(kDistribute);
    }
  }
  if (step->distributionNotes().length())
    dprintfx(D_NEGOTIATE, "SA: Distribute: %s", step->distributionNotes().data());
  // The entries are already SENT when the lock is given up, so an answer that comes right after
  // the order is queued finds an entry it can change.
  lock_release(step->scale_across_lock, kDistribute, "_scale_across_lock");
  // With nobody to send to, no order is queued and no timer is started; the notes keep the
  // reasons.
  if (sending.size() == 0) return 0;

  string names;
  for (int i = 0; i < sending.size(); ++i) names += sending[i] + " ";
  dprintfx(D_NEGOTIATE, "SA: Distribute: job %s to clusters %s\n", job->name.data(), names.data());
  auto* daemon = dynamic_cast<cmMachine*>(Machine::find_machine(job->scheddHost.data()));
  int queued = 0;
  if (daemon == nullptr) {
    dprintfx(D_ALWAYS, "SA: Distribute: schedd_machine(%s)==NULL\n", job->scheddHost.data());
  } else {
    queued = cmModel::the().queue_to_schedd(daemon,
                                            new DistributeJobOutboundTransaction(job->name, sending));
  }
  lock_write(step->scale_across_lock, kDistribute, "_scale_across_lock");
  if (queued) {
    // The timer starts only for an order that was queued. It bounds waitForDistribute(), which
    // would otherwise find no time left.
    startScaleAcrossStepTimer(sa, step->id());
  } else {
    // Nothing will answer for these clusters: they are offered again next time.
    for (int i = 0; i < sending.size(); ++i)
      if (ZqMCluster* c = entryCluster(sa, sending[i])) {
        // The lock was free in between, so the state is looked at again and only entries still
        // SENT go back. If the machine is not found for clusters A and B, both return to NOT_SENT
        // and the result is 0.
        if (sa.arrival_states.stateOf(c) == ScaleAcross::SENT)
          sa.arrival_states.state(c, ScaleAcross::NOT_SENT);
        c->rel_ref("ScaleAcrossClusterStates::clusters()");
      }
  }
  lock_release(step->scale_across_lock, kDistribute, "_scale_across_lock");
  return queued;
}

int waitForDistribute(cmStep* step) {
  static const char* const fn = "int cmStep::waitForDistribute()";
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr) return -1;
  // The step may be removed during the wait; this reference keeps it, and the data that sa points
  // to, usable until the end of the function.
  step->get_ref(fn);
  int rc = 1;
  // If nothing is SENT at the start the loop is skipped and the result is 1. Otherwise a wake-up
  // leads back to this test while time is left: with two of three clusters answered, the third
  // keeps the loop going until it answers or the time is up.
  while (sa->arrival_states.isPending()) {
    if (sa->arrival_states.wait() == -1 || sa->removed()) {
      rc = -1;
      break;
    }
    // The time left decides, armed or not: a wait never outlasts the step timer.
    if (sa->step_timer.remaining_ms() > 0) continue;
    dprintfx(D_NEGOTIATE, "SA: Distribute: step %s timeout waiting for StepArrived\n",
             step->id().data());
    sa->arrival_states.timeout();
    rc = 0;
    break;
  }
  // When the step is going, the timer and the event are left as they are; both other outcomes
  // clean up.
  if (rc >= 0) {
    if (rc == 1)
      dprintfx(D_NEGOTIATE, "SA: Distribute: step %s all StepArrived responses received\n",
               step->id().data());
    sa->step_timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", step->id().data());
    sa->step_event.lock.p();
    // A post left over from this exchange would otherwise end the next wait on the step's event at
    // once.
    sa->step_event.posted = 0;
    sa->step_event.lock.v();
    dprintfx(D_NEGOTIATE, "SA: Distribute: step %s is ready\n", step->id().data());
  }
  step->rel_ref(fn);  // may be the last: nothing of the step is read after it
  return rc;
}

string distributionNotes(cmStep* step) {
  static const char* const fn = "string distributionNotes(cmStep*)";
  ScaleAcrossStepData* sa = step->findScaleAcross();
  if (sa == nullptr) return string();
  // distributeJob() clears and refills the notes under the write lock, so they are copied under
  // the read lock.
  lock_read(step->scale_across_lock, fn, "_scale_across_lock");
  string out = step->distributionNotes();
  lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  return out;
}

void distributeOrderRefused(const string& job_id, const Vector<string>& clusters, int ack) {
  static const char* const fn = "virtual void DistributeJobOutboundTransaction::do_command()";
  // The answer is only logged here and not tested, so this must be called just for a refusal.
  dprintfx(D_ALWAYS, "SA: %s:get ack=%d\n", fn, ack);
  string key = job_id;
  cmJob* job = cmModel::the().jobpath.find(&key);
  cmStep* step = firstStep(job);
  ScaleAcrossStepData* sa = step ? step->findScaleAcross() : nullptr;
  if (sa == nullptr) {
    dprintfx(D_ALWAYS, "SA: %s failed\n", fn);
  } else {
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    for (int i = 0; i < clusters.size(); ++i)
      if (ZqMCluster* c = entryCluster(*sa, clusters[i])) {
        // Clusters that have answered since keep RECEIVED, because postRetry() moves only SENT and
        // TIMEOUT entries; it also wakes the waiter, which then finds fewer entries pending.
        sa->arrival_states.postRetry(c);
        c->rel_ref("ScaleAcrossClusterStates::clusters()");
      }
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  }
  // The lookup's reference is released here on both paths, including the one where the step has no
  // scale-across data.
  if (job) job->rel_ref(fn);
}

int distributeFailed(const string& step_id, int reason, const string& cluster, Machine* daemon) {
  static const char* const fn = "virtual void DistributeFailInboundTransaction::do_command()";
  if (scaleAcrossClusterRole() == 0) {
    dprintfx(D_ALWAYS,
             "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not "
             "accept DistributeFailInboundTransaction.\n");
    return 0;
  }
  ZqMCluster* c = ZqMCluster::find(cluster.data());
  if (c == nullptr) {
    dprintfx(D_ALWAYS,
             "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster "
             "name %s\n",
             cluster.data());
    return 0;
  }
  cmStep* step = findMetaStep(step_id, fn);
  const char* from = daemon ? daemon->name().data() : "an unknown machine";
  int changed = 0;
  if (step == nullptr) {
    dprintfx(D_ALWAYS,
             "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
             step_id.data(), from);
  } else if (ScaleAcrossStepData* sa = step->findScaleAcross()) {
    // The step's own job queue daemon distributed it; no other daemon speaks for its copies.
    Machine* owner = step->job ? Machine::find_machine(step->job->scheddHost.data()) : nullptr;
    // One hold of the lock covers both the look at the state and the post, so the entry cannot
    // change between them.
    lock_write(step->scale_across_lock, fn, "_scale_across_lock");
    const ScaleAcross::ArrivalState st = sa->arrival_states.stateOf(c);
    // An owner that cannot be found is refused first: if daemon were null too, the two pointers
    // would compare equal and the notice would pass.
    if (owner == nullptr || owner != daemon) {
      dprintfx(D_ALWAYS,
               "SA: DistributeFailInboundTransaction: ERROR - step %s is not of the job queue "
               "daemon on %s. Ignored.\n",
               step_id.data(), from);
    } else if (st == ScaleAcross::NOT_FOUND || st == ScaleAcross::NOT_SENT) {
      dprintfx(D_ALWAYS,
               "SA: DistributeFailInboundTransaction: ERROR - step %s was not sent to cluster %s "
               "(state %s). Ignored.\n",
               step_id.data(), cluster.data(), ScaleAcross::stateName(st));
    } else {
      // Reason 1 makes the entry NOT_SENT, so the next distributeJob() can send to the cluster
      // again. Another reason makes it TIMEOUT, which insertSendingList() passes over. In both
      // cases the waiter no longer waits for this cluster.
      if (reason == 1)
        sa->arrival_states.postRetry(c);
      else
        sa->arrival_states.postFailure(c);
      changed = 1;
    }
    lock_release(step->scale_across_lock, fn, "_scale_across_lock");
  }
  if (step) step->rel_ref(fn);
  c->rel_ref(fn);
  return changed;
}
