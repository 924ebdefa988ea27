/*
 * Gives the membership code a view of the negotiator's scale-across steps without showing it their
 * classes. A pass first collects the steps with a reference each, then locks them one at a time
 * and hands each to the visitor as a StepView. The view reads and writes the step's arrival states
 * and is valid only during that visit, since the pass owns the locks behind it.
 */
#include "cm/trans/ClusterMembershipSteps.h"

#include <vector>

#include "cm/machine/cmMachine.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/trans/MetaTransaction.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Semaphore.h"
#include "zqapi/log/Debug.h"

namespace {

const char* const kFn = "void ScaleAcrossMembershipSteps::forEachStep()";

// The two enumerations of an arrival state differ only in "no entry".
int toMembership(ScaleAcross::ArrivalState s) {
  // The cast relies on the other states having equal numbers in both enumerations; a state added
  // to one has to be added to the other.
  return s == ScaleAcross::NOT_FOUND ? ClusterMembershipSteps::NOT_FOUND : static_cast<int>(s);
}
ScaleAcross::ArrivalState fromMembership(int s) {
  switch (s) {
    case ClusterMembershipSteps::NOT_SENT: return ScaleAcross::NOT_SENT;
    case ClusterMembershipSteps::SENT: return ScaleAcross::SENT;
    case ClusterMembershipSteps::RECEIVED: return ScaleAcross::RECEIVED;
    case ClusterMembershipSteps::TIMEOUT: return ScaleAcross::TIMEOUT;
    default: return ScaleAcross::NOT_FOUND;
  }
}

// One step under its read lock and its "_scale_across_lock" (write), held by the pass.
class StepView : public ClusterMembershipSteps::Step {
 public:
  // Takes no lock or reference on the step itself; forEachStep holds both for as long as the view
  // exists.
  StepView(cmStep* s, ScaleAcrossStepData* sa) : s_(s), sa_(sa) {}
  ~StepView() override {
    for (ZqMCluster* c : held_) c->rel_ref(kFn);
  }
  string id() override { return s_->id(); }
  int isIdle() override { return s_->state == ::Step::IDLE; }
  int isPending() override { return s_->state == ::Step::PENDING; }
  cmMachine* scheddMachine() override {
    if (s_->job == nullptr) return nullptr;
    // Null also when no machine of that name is found or it is not a cmMachine.
    return dynamic_cast<cmMachine*>(Machine::find_machine(s_->job->scheddHost.data()));
  }
  int arrival(ZqMCluster* c) override { return toMembership(sa_->arrival_states.stateOf(c)); }
  void setArrival(ZqMCluster* c, int state) override {
    const ScaleAcross::ArrivalState to = fromMembership(state);
    // A value outside the four real states changes nothing, so an entry cannot be removed this
    // way.
    if (to == ScaleAcross::NOT_FOUND) return;
    dprintfx(D_MUSTER, "SA: step %s: cluster %s %s -> %s.\n", s_->id().data(), c->name.data(),
             ScaleAcross::stateName(sa_->arrival_states.stateOf(c)), ScaleAcross::stateName(to));
    sa_->arrival_states.state(c, to);
  }
  std::vector<ZqMCluster*> arrivalClusters() override {
    // Read under the lock the pass holds; each cluster keeps a reference until the view goes.
    std::vector<ZqMCluster*> out = sa_->arrival_states.clusters();
    // The references are collected here and dropped by the destructor, so a visitor may call this
    // more than once and must not release them itself.
    held_.insert(held_.end(), out.begin(), out.end());
    return out;
  }
  void startTimer() override { startScaleAcrossStepTimer(*sa_, s_->id()); }

 private:
  cmStep* s_;
  ScaleAcrossStepData* sa_;
  std::vector<ZqMCluster*> held_;
};

class ScaleAcrossMembershipSteps : public ClusterMembershipSteps {
 public:
  void forEachStep(const std::function<void(Step&)>& visit) override {
    std::vector<cmStep*> steps;
    cmModel::the().global_steppath.scan(
        [](cmStep* s, void* out, void*) {
          if (s->findScaleAcross() == nullptr) return;
          // The reference keeps the step alive between the scan and its turn in the loop below,
          // when the path is no longer being scanned.
          s->get_ref(kFn);
          static_cast<std::vector<cmStep*>*>(out)->push_back(s);
        },
        &steps, nullptr);
    for (cmStep* s : steps) {
      ::Step::readLock(s, kFn, __LINE__);
      // Looked up again under the read lock, because the step may have lost its scale-across data
      // since the scan.
      if (ScaleAcrossStepData* sa = s->findScaleAcross(); sa != nullptr && !sa->removed()) {
        lock_write(s->scale_across_lock, kFn, "_scale_across_lock");
        {
          // The inner block ends the view, and with it the cluster references, before the lock is
          // released.
          StepView view(s, sa);
          visit(view);
        }
        lock_release(s->scale_across_lock, kFn, "_scale_across_lock");
      }
      ::Step::unlock(s, kFn, __LINE__);
      s->rel_ref(kFn);
    }
  }
};

}  // namespace

ClusterMembershipSteps* scaleAcrossMembershipSteps() {
  // Lives as long as the process; callers get a plain pointer and must not delete it.
  static ScaleAcrossMembershipSteps steps;
  return &steps;
}
