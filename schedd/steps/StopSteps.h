#pragma once
// Stopping a dispatched step: remove (it will not run again), vacate (back to Idle to be
// scheduled again) and reject (a machine or this daemon refused it: back to Idle, or held or
// cancelled at the reject limit). Each first sends the matching job command (remove 53,
// vacate 56) to every machine that still has work on the step, and finishes the step only
// when no machine needs one any more; every later report of a machine (or failure to reach
// it) calls it again, and it starts over from the step's current state. Every state change
// goes through the one requeue path (dispatch::requeueStep), so the per-state counts follow.
// The caller holds the step's write lock.
//
// Results: 1 the step ended (the caller runs ZmDaemon::stepEnded once the lock is released),
// 0 it goes on (or nothing was to be done), -1 it could not be stored.
#include "lib/util/String.h"

class ScheddStep;
class ZmDaemon;

namespace stop {

int removeStep(ZmDaemon& d, ScheddStep* r);
int vacateStep(ZmDaemon& d, ScheddStep* r);
// Machine `index` (or, with -1, no particular machine) refused the step, which is in Reject
// Pending.
int rejectStep(ZmDaemon& d, ScheddStep* r, int index);
// This daemon refuses to start the step before any machine was involved.
int scheddRejectStep(ZmDaemon& d, ScheddStep* r);
// The step cannot run again: it ends as removed, with the reason among its messages.
int endNotRestartable(ZmDaemon& d, ScheddStep* r, const char* why);
// After a machine's code changed: the stop under way (by the step's state) is carried on.
int resume(ZmDaemon& d, ScheddStep* r);

// The reject limit (MAX_JOB_REJECT, negative for none) and what it does
// (ACTION_ON_MAX_REJECT: CANCEL, USER_HOLD or SYSTEM_HOLD).
struct RejectPolicy {
  int limit = -1;
  enum Action { CANCEL, USER_HOLD, SYSTEM_HOLD } action = SYSTEM_HOLD;
  static RejectPolicy configured();
};

// A hold order for the step (40 to the central manager: hold type 0 user, 1 system); 1 when
// queued.
int holdStep(ZmDaemon& d, ScheddStep* r, int type);

}  // namespace stop
