#include "lib/model/PerfData.h"

const ParmField<PerfData> PerfData::fields[] = {
    {SPEC_PerfCounter0, "Counter0", &PerfData::counter0},
    {SPEC_PerfCounter1, "Counter1", &PerfData::counter1},
    {SPEC_PerfCounter4, "Counter4", &PerfData::counter4},
    {SPEC_PerfCounter5, "Counter5", &PerfData::counter5},
    {SPEC_PerfReceived, "Received", &PerfData::received},
    {SPEC_PerfFailed, "Failed", &PerfData::failed},
    {SPEC_None, nullptr, &PerfData::failed},
};
ZQ_PARM_FIELDS_BODY(PerfData, ParmRecord)

using S = ScheddPerfData;
const ParmField<S> S::fields[] = {
    {SPEC_PerfIdleSteps, "IdleSteps", &S::idleSteps},
    {SPEC_PerfPendingSteps, "PendingSteps", &S::pendingSteps},
    {SPEC_PerfStartingSteps, "StartingSteps", &S::startingSteps},
    {SPEC_PerfRunningSteps, "RunningSteps", &S::runningSteps},
    {SPEC_PerfQueuedSteps, "QueuedSteps", &S::queuedSteps},
    {SPEC_PerfArrivedSteps, "ArrivedSteps", &S::arrivedSteps},
    {SPEC_PerfCompletedSteps, "CompletedSteps", &S::completedSteps},
    {SPEC_PerfRemovedSteps, "RemovedSteps", &S::removedSteps},
    {SPEC_PerfVacatedSteps, "VacatedSteps", &S::vacatedSteps},
    {SPEC_PerfRejectedSteps, "RejectedSteps", &S::rejectedSteps},
    {SPEC_None, nullptr, &S::idleSteps},
};
ZQ_PARM_FIELDS_BODY(ScheddPerfData, PerfData)

const ParmField<KdxStat> KdxStat::fields[] = {
    {SPEC_KdxCpuTotal, "CpuTotal", &KdxStat::cpuTotal},
    {SPEC_KdxCpuSnapshot, "CpuSnapshot", &KdxStat::cpuSnapshot},
    {SPEC_KdxRealMemSnapshot, "RealMemSnapshot", &KdxStat::realMemSnapshot},
    {SPEC_KdxRealMemHighWater, "RealMemHighWater", &KdxStat::realMemHighWater},
    {SPEC_KdxVirtMemSnapshot, "VirtMemSnapshot", &KdxStat::virtMemSnapshot},
    {SPEC_KdxVirtMemHighWater, "VirtMemHighWater", &KdxStat::virtMemHighWater},
    {SPEC_KdxLargePageSnapshot, "LargePageSnapshot", &KdxStat::largePageSnapshot},
    {SPEC_None, nullptr, &KdxStat::cpuSnapshot},
};
ZQ_PARM_FIELDS_BODY(KdxStat, ParmRecord)
