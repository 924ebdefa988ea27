// A Grallix step's partition at the start and the end of the step, for the start collection.
#include "cm/grallix/cmGxStart.h"

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "cm/reservation/cmReservation.h"
#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"

namespace {
// Carries a Grallix step's partition through its run: it is started and shown on the step,
// reusable partitions in its way are destroyed, and at the end it is kept or destroyed. The rest
// are wrappers that find the machine model or the partition manager through cm::thecm, take the
// lock and pass the work on. The step's gx_interfering list links the parts, and since a start
// empties it, partitions must be given up before that. Where both locks are needed, the machine's
// is taken before the manager's.
const char* const kLock = "gx_part_manager.lock";

// Gives text such as "2x1x1"; a small partition, whose shape is zero, shows as "0x0x0".
string shapeText(const Size3D& s) {
  return string(s.x) + "x" + string(s.y) + "x" + string(s.z);
}

// What the step shows of the partition it runs on.
void copyToStep(cmStep* step, cmGxPartition* p) {
  StepGrallix& g = step->grallix.make();
  g.gxPartitionId = p->name;
  // The step's field is an int while the partition may count more, so 3000000000 c-nodes would
  // show as 2147483647 instead of wrapping.
  g.gxSize = p->cnodes > INT32_MAX ? INT32_MAX : static_cast<int>(p->cnodes);
  g.gxShape = shapeText(p->shape);
  g.gxConnection = p->connection;
  // The name lists are emptied before filling, so a step started again does not keep names from an
  // earlier partition.
  g.gxBPs.clear();
  for (int i = 0; i < p->bpNames.size(); ++i) g.gxBPs.insert(p->bpNames[i]);
  g.gxNodeCards.clear();
  for (int i = 0; i < p->nodeCardNames.size(); ++i) g.gxNodeCards.insert(p->nodeCardNames[i]);
  g.gxIONodes.clear();
  for (int i = 0; i < p->ioNodeNames.size(); ++i) g.gxIONodes.insert(p->ioNodeNames[i]);
  g.gxPartitionState = p->state;
}
}  // namespace

int gxStartStepPartition(cmStep* step, cmGxPartitionManager* manager) {
  static const char* const fn = "int gxStartStepPartition(cmStep*, cmGxPartitionManager*)";
  cmGxPartition* p = step->gxPartition();
  if (p == nullptr || manager == nullptr) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: grallix step's partition is NULL!\n", fn);
    return 1;
  }
  // Gathers what the manager needs from the step before the lock is taken. start also carries a
  // result: its message is what a refused step is given.
  GxStepStart start;
  start.step = step;
  start.stepId = step->id();
  start.owner = step->owner;
  if (const StepVarsGrallix* gx = step->stepVars().grallix.find()) {
    start.partitionType = gx->gxPartitionType;
    for (int i = 0; i < gx->gxUserList.size(); ++i) start.userList.push_back(gx->gxUserList[i]);
  }
  start.interfering = step->gx_interfering;
  string why;
  lock_write(manager->lock, fn, kLock);
  const int rc = manager->startStepPartition(p, start, why);
  if (rc == 0) {
    // Copied under the lock, so that state and names belong to the same moment as the successful
    // start.
    copyToStep(step, p);
    // Once set, the mark stays; otherwise it is set for a partition that was not loaded from the
    // control system.
    p->createdByZorqen = p->createdByZorqen || !p->loadedFromControlSystem;
  }
  lock_release(manager->lock, fn, kLock);
  // Cleared on success and on refusal alike; start holds its own copy.
  step->gx_interfering.clear();
  if (rc == 0) {
    dprintfx(D_ALWAYS, "ZQ: GX: Step %s: started on partition %s\n", step->id().data(), p->name.data());
    return 0;
  }
  // Two texts for two readers: why goes to the log, start.message to the step.
  dprintfx(D_ALWAYS, "%s", why.data());
  step->addMessage(start.message.data());
  return 1;
}

// Works in two passes: the first picks and holds the partitions under the read lock, the second
// destroys them without it.
void gxGiveUpInterferingPartitions(cmStep* step, cmGxPartitionManager* manager) {
  static const char* const fn = "void gxGiveUpInterferingPartitions(cmStep*, cmGxPartitionManager*)";
  if (manager == nullptr || step->gx_interfering.empty()) return;
  std::vector<cmGxPartition*> held;
  lock_read(manager->lock, fn, kLock);
  for (const string& id : step->gx_interfering) {
    cmGxPartition* p = manager->findPartition(id);
    // State 2 is READY. Unknown ids, partitions in other states and those already asked to go are
    // passed over.
    if (p == nullptr || p->state != 2 || p->destroyRequested) continue;
    p->get_ref(fn);
    held.push_back(p);
  }
  lock_release(manager->lock, fn, kLock);
  // The destroys talk to the control system: the records are held, the lock is not.
  for (cmGxPartition* p : held) {
    // The weight is set on the partition first because update_reuse_weights copies it from there
    // to the BPs, wires and node cards.
    p->reuseWeight = 1;
    p->update_reuse_weights();
    p->destroyPartition();
    p->rel_ref(fn);
  }
}

void gxStepEnded(cmStep* step, cmGxPartitionManager* manager, bool reuse, bool preempted) {
  static const char* const fn = "void gxStepEnded(cmStep*, cmGxPartitionManager*, bool, bool)";
  if (manager == nullptr) return;
  const StepVarsGrallix* gx = step->stepVars().grallix.find();
  // A step without Grallix variables counts as HPC, so a missing request alone does not get its
  // partition destroyed.
  const bool hpc = gx == nullptr || gx->gxPartitionType == 0;
  cmGxPartition* p = step->gxPartition();
  // Keeps the record alive after the step lets go of it below, until the matching rel_ref at the
  // end.
  if (p) p->get_ref(fn);
  // The step's run is over: whether the partition can serve another does not count it.
  if (p) p->clearStep(step);
  // With reuse on, no preemption and an HPC type the partition stays booted; changing any one of
  // the three destroys it.
  const bool destroy = p && (!reuse || preempted || !hpc);
  lock_write(manager->lock, fn, kLock);
  for (const string& id : step->gx_interfering) manager->addTerminatingAndAvailablePartition(id);
  if (p && !destroy && !cmGxPartitionManager::isReusable(p)) manager->addTerminatingAndAvailablePartition(p->name);
  if (destroy) manager->addTerminatingAndAvailablePartition(p->name);
  lock_release(manager->lock, fn, kLock);
  // Called after the lock is released, as in gxGiveUpInterferingPartitions, and after the
  // partition has been put on the list.
  if (destroy) p->destroyPartition();
  // The run is over: a step that goes back to idle (vacated, rejected) no longer holds the
  // partition, or the next set-up would tie it to the idle step again and count its BPs busy
  // for the step itself.
  step->gxPartition(nullptr);
  step->gx_partition_assigned = 0;
  if (StepGrallix* g = step->grallix.find()) g->gxPartitionId = "";
  if (p) p->rel_ref(fn);
}

void gxTrackStep(cmStep* step, GxTrack verb) {
  static const char* const fn = "void gxTrackStep(cmStep*, GxTrack)";
  cmGxPartition* p = step ? step->gxPartition() : nullptr;
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  // Steps of other job types pass through here without effect, so callers need not sort them out.
  if (p == nullptr || m == nullptr || step->jobType != Step::JOB_GRALLIX) return;
  lock_write(m->machineLock(), fn, "gx_machine.lock");
  switch (verb) {
    case GxTrack::Initialize: m->initializeRequirementsOnResources(p); break;
    case GxTrack::Increase: m->increaseRequirementsOnResourcesBy(p); break;
    case GxTrack::Decrease: m->decreaseRequirementsOnResourcesBy(p); break;
    case GxTrack::DecreaseVirtual: m->decreaseVirtualResourcesByRequirements(p); break;
    case GxTrack::IncreaseVirtual: m->increaseVirtualResourcesByRequirements(p); break;
    // The one verb that also needs the step; the others work from the partition alone.
    case GxTrack::DecreaseReal: m->decreaseRealResourcesByRequirements(step, p); break;
    case GxTrack::IncreaseReal: m->increaseRealResourcesByRequirements(p); break;
  }
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}

void gxTrackNewSpace(int space) {
  static const char* const fn = "void gxTrackNewSpace(int)";
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  if (m == nullptr) return;
  lock_write(m->machineLock(), fn, "gx_machine.lock");
  m->initializeVirtualResourcesFromVirtualSpace(space);
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}

void gxMarkTopDogInterference(cmStep* topDog) {
  static const char* const fn = "void gxMarkTopDogInterference(cmStep*)";
  cmGxPartitionManager* parts = cm::thecm ? cm::thecm->gxPartitionManager() : nullptr;
  if (parts == nullptr || topDog->jobType != Step::JOB_GRALLIX) return;
  lock_write(parts->lock, fn, kLock);
  // Marking changes the manager's partitions, hence the write lock; a step that is not a Grallix
  // step marks nothing.
  parts->setReusablePartitionTopDogInterference(topDog->gx_interfering);
  lock_release(parts->lock, fn, kLock);
}

void gxTakeReusablePartitions() {
  static const char* const fn = "void gxTakeReusablePartitions()";
  cmGxPartitionManager* parts = cm::thecm ? cm::thecm->gxPartitionManager() : nullptr;
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  if (parts == nullptr || m == nullptr) return;
  // The machine lock comes first and is released last. Code that needs both locks must keep this
  // order, or two threads could each wait for the other.
  lock_write(m->machineLock(), fn, "gx_machine.lock");
  lock_read(parts->lock, fn, kLock);
  parts->decreaseVirtualByReusablePartitions();
  lock_release(parts->lock, fn, kLock);
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}

void gxReservedPartitionCounts(cmReservation* r, bool take) {
  // The last argument selects the real counts rather than the window's virtual ones. A null
  // reservation is passed on as a null partition.
  gxReservedPartitionUnits(r ? r->getReservationGxPartition() : nullptr, take, true);
}

void gxIncludeReservation(cmReservation* r) {
  static const char* const fn = "void gxIncludeReservation(cmReservation*)";
  cmGxMachine* m = cm::thecm ? cm::thecm->gxMachine() : nullptr;
  if (m == nullptr) return;
  lock_write(m->machineLock(), fn, "gx_machine.lock");
  // The marks are reset even when r is null or has no partition, so those of the previous
  // reservation do not carry over to the next step.
  m->initializeReservationIncludeResources();
  if (r && r->getReservationGxPartition()) m->addReservationToIncludeResources(r);
  lock_release(m->machineLock(), fn, "gx_machine.lock");
}
