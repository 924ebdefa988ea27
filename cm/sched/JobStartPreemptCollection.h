#pragma once
// The backfill scheduler's job start collection: the steps it decided to start (starting
// steps) and the running steps that must be preempted first (preempt-pending steps), with the
// dependencies between them. A starting step that waits for nothing is started at once; any
// other waits until every step it depends on is preempted or gone, and is dropped after
// STUCK_SECONDS. The two kinds of container point at each other by positions in the
// collection's sets, which stay valid while other entries come and go.
//
// Everything runs under the collection's lock, written, unless an operation says it takes the
// lock itself; "Update Queues" is held around every change of a step's state.
#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"
#include "lib/util/SimpleVector.h"

class JobStartPreemptCollection;
class PreemptPendingCMStepContainer;
class Scheduler;
class StartingCMStepContainer;
class cmStep;

// One container per step: ordered by the step's identity.
struct lt_pp_container_p {
  bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

using StartingList = std::list<StartingCMStepContainer*>;
using StartingPos = StartingList::iterator;
using PreemptPendingSet = std::set<PreemptPendingCMStepContainer*, lt_pp_container_p>;
using PreemptPendingPos = PreemptPendingSet::iterator;

// How a step's requirements are counted while it starts: a step starting from idle ends
// (TERMINATE), a preempted step resumes (SUSPEND).
enum BackfillPreemptMethod { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

class StartingCMStepContainer {
 public:
  // Holds a reference on the step.
  StartingCMStepContainer(JobStartPreemptCollection* owner, cmStep* step, int method, int64_t created);
  ~StartingCMStepContainer();
  StartingCMStepContainer(const StartingCMStepContainer&) = delete;
  StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

  // 1 when the step may start now: it is still Idle or Preempted and every step it depends
  // on, directly and indirectly, is preempted or gone.
  int isIndependent();
  int isIndependentDirectly();
  int isIndependentIndirectly();
  void removeIndirectDependency(PreemptPendingPos p);
  // Drops each direct dependency whose preemption is done, with its container.
  void removePreemptSuccessDirectDependencies();
  // Drops every reference in both directions; own is this container's position.
  void removeAllDependencies(StartingPos own);
  // Write-locks, and releases, the step of every direct dependency in list order, except
  // held (a step the caller holds already).
  void lock_p_steps(cmStep* held);
  void unlock_p_steps(cmStep* held);
  // The ids of the steps it depends on directly, in order (the user's view of the wait).
  void buildPreemptWaitList(Vector<string>* list);
  void print();

  JobStartPreemptCollection* owner;
  cmStep* step;
  std::list<PreemptPendingPos> direct;
  std::list<PreemptPendingPos> indirect;
  int method;
  int64_t created;
};

class PreemptPendingCMStepContainer {
 public:
  // Holds a reference on the step unless it only serves as a lookup key.
  PreemptPendingCMStepContainer(JobStartPreemptCollection* owner, cmStep* step, bool key_only = false);
  virtual ~PreemptPendingCMStepContainer();
  PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
  PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

  // SUSPEND for the suspend method, TERMINATE for the others.
  virtual int getPreemptMethod();
  // The preemption is done: reported preempted, or the step no longer runs. A step that was
  // rejected or not run has left its machines as well and counts as gone, so the step that
  // waits for it is not held back until it is dropped as stuck.
  virtual bool isPreempted();
  virtual bool isPreemptable();
  void removeDirectDependency();
  void removeIndirectDependency(std::list<StartingPos>::iterator entry);
  void removeIndirectDependency(StartingPos s);
  void removeIndirectPreemptorDependencies(PreemptPendingPos own);
  // Orders the preemption by the container's method; a step still starting is preempted once
  // its start is confirmed. by: the preempting party, or null for the direct preemptor.
  void preempt(const char* by);
  void print();

  JobStartPreemptCollection* owner;
  cmStep* step;
  StartingPos direct_preemptor;  // the starting list's end: none
  std::list<StartingPos> indirect_preemptors;
  bool preempted = false;
  // 0 suspend, 1 vacate, 2 remove, 3 vacate with system hold, 4 vacate with user hold.
  int method = 0;
  bool on_to_be_preempted = false;

 private:
  bool key_only_;
};

class JobStartPreemptCollection {
 public:
  // A starting step older than this (seconds) is dropped.
  enum { STUCK_SECONDS = 1800 };
  static JobStartPreemptCollection* me;
  // The collection, made when absent.
  static JobStartPreemptCollection* instance();

  JobStartPreemptCollection() = default;
  ~JobStartPreemptCollection();
  JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
  JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

  Semaphore lock{1, 0, 0};
  Scheduler* scheduler = nullptr;

  // Starts the step, or keeps it as a starting step when it must wait: for the running steps
  // of preempt (whose preemption is ordered now), for the steps of waitFor (already being
  // preempted for others), or for the end of the cycle (its preempt_candidate mark).
  void addStartingCMStep(cmStep* step, std::vector<cmStep*>& preempt, std::vector<cmStep*>& waitFor);
  void addStartingCMStep(cmStep* step);

  StartingPos insertStartingCMStepContainer(StartingCMStepContainer* c);
  StartingPos findStartingStep(cmStep* step);
  StartingPos findStartingStep(StartingCMStepContainer* c);
  PreemptPendingPos findPreemptPendingStep(cmStep* step);
  PreemptPendingPos findPreemptPendingStep(PreemptPendingCMStepContainer* c);
  // The step's preempt-pending container, made empty when absent.
  PreemptPendingPos getPreemptPendingCMStepContainer(cmStep* step);
  std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* step);
  void addToBePreemptedStep(PreemptPendingCMStepContainer* c);
  void removeToBePreemptedStep(PreemptPendingCMStepContainer* c);

  void removeStartingCMStep(StartingCMStepContainer* c, StartingPos pos);
  void removeStartingCMStep(StartingCMStepContainer* c);
  void removeStuckStartingCMStep(StartingPos pos);
  // Takes the lock itself.
  void removeStuckStartingCMSteps();

  // held: a step the caller holds locked (not locked again).
  void pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* held);
  StartingPos dispatchStartableCMStep(StartingPos pos);
  StartingPos startStartableCMStep(StartingPos pos, cmStep* held);
  // Takes the lock itself: starts every starting step that waits for nothing any more.
  void startStartableCMSteps();

  // The job queue daemons' reports. A start or resume confirmed: a step waiting on the
  // to-be-preempted list is preempted now.
  void startSuccessEventHandler(cmStep* step);
  // The step was preempted (already Preempted, its resources given back).
  void preemptSuccessEventHandler(cmStep* step);
  // The step ended (or was refused): it leaves everything planned for it; the position of a
  // starting step that this end freed (or the list's end), for postTerminateSuccessEventHandler
  // once the step is queued in its final state.
  StartingPos terminateSuccessEventHandler(cmStep* step);
  void postTerminateSuccessEventHandler(cmStep* step, StartingPos pos);
  // Takes the lock itself: at the set-up of a cycle, starts what can start and drops the
  // completed dependencies of the rest.
  void removePreemptSuccessCMSteps();

  // A starting step whose resources are needed elsewhere: preempted when it already started,
  // removed in any case.
  void preemptStartingCMStep(StartingCMStepContainer* c);

  int buildPreemptWaitList(StartingCMStepContainer* c);
  int buildPreemptWaitList(cmStep* step);
  void print();

  // The start or resume order. WithLocking takes the step's lock itself; the others expect
  // the caller to hold it. Coscheduled steps of one job start together. A step planned on a
  // machine that left the server path gets no order (a start's plan is undone, the step
  // stays Idle for the next cycle; a resume stays Preempted); so does a Grallix step whose
  // partition could not be defined, booted or given to its owner (cm/grallix/cmGxStart).
  void dispatchStartCMStepTransactionWithLocking(cmStep* step);
  void dispatchStartCMStepTransaction(cmStep* step);
  void dispatchStartSingleCMStepTransaction(cmStep* step);

  StartingPos startingEnd() { return starting_.end(); }
  PreemptPendingPos preemptPendingEnd() { return pending_.end(); }
  int startingCount() const { return static_cast<int>(starting_.size()); }
  int pendingCount() const { return static_cast<int>(pending_.size()); }
  int toBePreemptedCount() const { return static_cast<int>(to_be_preempted_.size()); }
  std::vector<PreemptPendingCMStepContainer*>::iterator toBePreemptedEnd() { return to_be_preempted_.end(); }
  StartingList& startingSet() { return starting_; }
  PreemptPendingSet& preemptPendingSet() { return pending_; }
  // Frees a preempt-pending container and takes it out of the set and off the
  // to-be-preempted list.
  void erasePreemptPending(PreemptPendingPos pos);

 private:
  // A preempt-pending step without a direct preemptor is done: its indirect preemptors let go
  // of it (starting those that wait for nothing else) and its container goes.
  void releaseIndirectPreemptors(PreemptPendingPos pos, cmStep* held);

  StartingList starting_;
  PreemptPendingSet pending_;
  std::vector<PreemptPendingCMStepContainer*> to_be_preempted_;
};
