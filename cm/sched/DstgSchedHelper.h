#pragma once
// The data-staging scheduler of the backfill cycle. A job with data staging has an inbound
// staging step that copies its input in, the application step that uses it and an outbound
// staging step that copies the results out; each step's data-staging dependency text names
// the ids of the steps it still waits for (blank or comma separated).
//
// Staged just in time (DSTG_TIME = JIT), the application step first gets a window in the
// future (when its inbound step is expected to be done), the inbound step is then staged on
// the machines the window's placement names, and the window's resources stay held on the
// time line until the application step starts. Staged at submission (AT_SUBMIT), the steps
// simply wait for their dependencies. Either way a step whose dependencies are open waits on
// its class records' not queued side, and is released (or, when its inbound step failed,
// removed) as the steps it waits for end.
//
// One object for the negotiator (instance()); everything runs on the negotiator's thread
// under the cycle's locks, except the window list, which has its own lock.
#include <cstdint>
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"

class Accumulator;
class Hard;
class Job;
class SchedWindow;
class SchedWindowAllocation;
class StepQueues;
class cmStep;

class DstgSchedHelper {
 public:
  // checkScheduleDstgStep's answers.
  enum { SCHEDULE_ORDINARY = 0, STARTED = 1, SCHEDULED_IN_FUTURE = 2, NOTHING_NOW = 3 };

  static DstgSchedHelper* instance();

  // --- Step kinds and the job's three steps ---
  static bool isInbound(cmStep* s);
  static bool isOutbound(cmStep* s);
  // An application step that uses staging (its data-staging application flag).
  static bool isApplication(cmStep* s);
  // The job has a step of any of the three kinds.
  static bool hasStaging(Job* job);
  // The job's first step when it is an inbound step; its first outbound step; its first
  // application step of dependency level 1.
  static cmStep* getDstgInStep(Job* job);
  static cmStep* getDstgOutStep(Job* job);
  static cmStep* getDstgAppStep(Job* job);
  // 0: the step waits for no step; 1: only for inbound staging steps of its job; 2: for
  // another step too (its windows wait until those are settled).
  static int dependencyLevel(cmStep* s);
  // The dependency text names the step's id (as a whole word); its removal from the text.
  static bool dependsOn(cmStep* s, const string& id);
  static bool removeId(string& text, const string& id);
  // The node mode of the step's master task (its first node's first task without one):
  // 1 stage on the application step's master machine, 2 on all its machines, else 0.
  static int dstgNode(cmStep* s);

  // --- The per-step decision (the step arrives write-locked) ---
  int checkScheduleDstgStep(Hard* hard, cmStep* step);
  SchedWindowAllocation* scheduleDstgStep(Hard* hard, cmStep* step);
  // false when the plan was refused (the step stays as it was).
  bool startDstgStep(Hard* hard, cmStep* step, Accumulator* acc);
  int64_t getEarliestStartTime(cmStep* step);
  void setQueryReport(Hard* hard, cmStep* step);
  // The top-dog search: the windows opening strictly between from and to that have no
  // allocation this cycle are entered in the virtual spaces.
  void insertSchedWindowVirtualSpaces(Hard* hard, cmStep* step, int64_t from, int64_t to);

  // --- The window list ---
  // The step's window with a reference for the caller, or null.
  SchedWindow* findSchedWindow(cmStep* step);
  int findSchedWindowInList(cmStep* step);
  // 1 inserted (a reference taken), 0 when the step has a window already.
  int insertSchedWindowInList(SchedWindow* window, cmStep* step);
  // 1 removed (the list's reference released), 0 when the step has none.
  int removeSchedWindowInList(cmStep* step);
  // The step's window allocation deleted, then its window taken out of the list.
  void removeSchedWindowForStep(cmStep* step);
  SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
  // Every window released; the count left (0).
  int removeAllSchedWindows();
  int countOfSchedWindows();

  // --- Host lists: the staging steps stage where the window placed the application step ---
  // held: the step the caller holds locked (not locked again here).
  void setHostListForStagingSteps(cmStep* held, SchedWindow* window);
  // Each node of the step without a host-list entry names entry k (node k); its machine map
  // is made again.
  static void indexHostList(cmStep* s);

  // --- Dependencies ---
  // 1: queue the step as usual; 0: it waits on the not queued side for its dependencies.
  int evaluateDstgDependency(cmStep* step);
  // The ids of the job's steps that ended are no dependencies any more.
  void verifyDstgDependencies(cmStep* step);
  // ended leaves step's dependencies; a step left waiting for nothing is queued anew.
  int removeDstgDependency(StepQueues& queues, cmStep* step, cmStep* ended);
  // A staging or application step has ended (or been reconsidered): its dependents are
  // released, or removed when an inbound step failed; its window goes.
  int checkDstgDependentSteps(StepQueues& queues, cmStep* step);

  // The cluster's setting: staging at submission rather than just in time.
  static bool atSubmit();
  static int64_t minSchedulingInterval();

 private:
  Semaphore list_lock_{1, 0, 0};
  std::vector<SchedWindow*> windows_;  // one reference each
};
