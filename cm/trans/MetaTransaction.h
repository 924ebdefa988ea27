#pragma once
// The receiving side of the scale-across messages (172) once the list is read and the sending
// cluster proven: each message goes to the step or negotiator state that waits for it and
// wakes the waiter (cm/model/ScaleAcrossStepData.h, cm/scale/ClusterStates.h). Nothing here
// schedules; the scheduling flows consume what is queued.
//
// Who may say what: the main cluster takes no orders and a local cluster no responses; a
// local cluster takes orders only from its main cluster (another local cluster must not
// start or hold its steps); the main cluster queues a payload only from a cluster it asked
// about that step (SENT or TIMEOUT), so an unasked cluster adds no share to a division.
// Refused messages are logged and skipped; the rest of the list is still handled. A cluster
// outside scale-across scheduling refuses the whole list, answering -1.
//
// Locks: one at a time, never the negotiator's "_scale_across_lock" with a step's;
// "global_steppath" only for the look-up.
#include "lib/model/MetaData.h"
#include "lib/object/ContextList.h"

class ScaleAcrossStepData;
class ZqMCluster;
class cmStep;

// Handles the messages of a list from the proven cluster from, in list order.
void handleMetaMessages(ZqMCluster* from, ContextList<MetaData>& messages);
// The step with the id in the negotiator's step table, with a reference; null when none.
cmStep* findMetaStep(const string& id, const char* fn);
// Arms the step's timer for the response time-out (SCALE_ACROSS_RESPONSE_TIMEOUT), with its
// log line; the step's "_scale_across_lock" held.
void startScaleAcrossStepTimer(ScaleAcrossStepData& sa, const string& step_id);
