#pragma once
// The end of steps and jobs at the job queue daemon: a step whose machines have all finished
// it is completed (its end and history record stored, the user mailed, the central manager
// told with the exit status, the nodes told to drop its files); each step's end is counted
// once towards its job; when the last step has ended a thread of its own terminates the job
// (spool files removed, history written, the job removed from the store). A job leaves the
// store only after every step's end and history record are on disk, so that a stop at any
// moment leaves it queued (and terminated at the next start-up) or gone with its history.
#include <cstdint>

class ScheddJob;
class ScheddStep;
class ZmDaemon;

namespace completion {

// A machine has reported that it finished the step (the step lock held for write).
void handleCompletion(ZmDaemon& d, ScheddStep* r);
// Ends the step in code (8 Completed, 10 Removed, 13 Not Run) under its write lock: stored
// with its history record first, then the user, the central manager (unless it ordered the
// end) and the nodes are told. 1, or -1 with nothing changed when it cannot be stored.
int completeStep(ZmDaemon& d, ScheddStep* r, int code);
// The messages of machine index's status are added to the step's.
void setStepMessages(ScheddStep* r, int index);

// From ZmDaemon::enqueueStep: a step that entered an end state is counted towards its job
// once; the last one starts the job's termination.
void countEnded(ZmDaemon& d, ScheddStep* r);
// Starts the job's termination on a thread of its own (tried a few times); the thread's
// number, or negative when none could be started: the job's termination is then due, and
// the next finishJob runs it on its caller's thread.
int startStepsTerminatedThread(ZmDaemon& d, ScheddJob* j);
// After a step ended, with no step lock held: a termination that is due runs here; one that
// runs on its thread is waited for (bounded), so that an order is answered once its job is
// gone.
void finishJob(ZmDaemon& d, ScheddJob* j);
// Spool files, history, store: the job's end (its termination thread's work).
void stepsHaveTerminated(ZmDaemon& d, ScheddJob* j);

// Start-up: every stored step is put through its state again; the ended steps are counted,
// and a job whose steps had all ended before a stop is terminated now.
void requeueAllSteps(ZmDaemon& d);

// The way termination threads are started (tests put one that fails): like Thread::start.
using ThreadStarter = int (*)(void (*fn)(void*), void* arg, const char* name);
void setThreadStarter(ThreadStarter starter);

}  // namespace completion
