// The negotiator's inbound command table: per transaction number its name, its class,
// whether it runs under the execution lock (KEEPS) or only under the negotiator's own named
// locks (RELEASES), and who may send it (the frame's door checks the proven sender before any
// handler runs; zqapi/identity/SenderClass.h). What the other daemons send is DAEMON, what the
// other clusters' negotiators send OTHER_CLUSTER (proven by their cluster keys); the
// commands and queries of the tools are open to every user (ANY), and those of them meant for
// administrators answer anyone else with their own refusal, which the tools read. A KEEPS
// number's request is read whole by the frame before its handler takes the lock. Numbers not
// listed have no handler.
#include "cm/grallix/QueryGrallix.h"
#include "cm/trans/AdminCommands.h"
#include "cm/trans/ClassQuery.h"
#include "cm/trans/ClusterMembership.h"
#include "cm/trans/DaemonInfo.h"
#include "cm/trans/FairShareCommands.h"
#include "cm/trans/HoldRelease.h"
#include "cm/trans/JobIntake.h"
#include "cm/trans/ModifyJob.h"
#include "cm/trans/MoveSpoolJobs.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/PreemptBind.h"
#include "cm/trans/PrioOrder.h"
#include "cm/trans/ReservationChange.h"
#include "cm/trans/ReservationRemove.h"
#include "cm/trans/Reservations.h"
#include "cm/trans/Queries.h"
#include "cm/trans/StartCommand.h"
#include "zqapi/trans/NotAvailable.h"
#include "cm/trans/ScheddTracking.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/trans/StatusUpdates.h"
#include "cm/trans/StepNotices.h"
#include "cm/daemon/cm.h"
#include "lib/trans/CommandDriver.h"
#include "zqapi/identity/SenderClass.h"

// Classes built by the negotiator's later subsystems; until then their numbers are answered
// by NotAvailable.
class ScheddInfoInboundTransaction;
class ScheddResetCommand;
class ScheddInfoCommand;
class ScheddShutdownCommand;
class SendCMDaemonsRunsHereInboundTransaction;

namespace {
enum { RELEASES = 0, KEEPS = 1 };

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  int control;
  Sender sender;
};

#define NA(T) CommandDriver<NotAvailable<T>>::run

const Row kTable[] = {
    {7, "JobNew", CommandDriver<JobNewCommand>::run, RELEASES, Sender::DAEMON},
    {8, "JobRemoved", CommandDriver<JobRemovedCommand>::run, RELEASES, Sender::DAEMON},
    {9, "JobStarted", CommandDriver<JobStartedCommand>::run, RELEASES, Sender::DAEMON},
    {10, "JobCompleted", CommandDriver<JobCompletedCommand>::run, RELEASES, Sender::DAEMON},
    {11, "JobRejected", CommandDriver<JobRejectedCommand>::run, RELEASES, Sender::DAEMON},
    {12, "JobVacated", CommandDriver<JobVacatedCommand>::run, RELEASES, Sender::DAEMON},
    {14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run,
     RELEASES, Sender::ANY},
    {18, "QueryClusters", CommandDriver<QueryClusters>::run, RELEASES, Sender::ANY},
    {19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run, RELEASES, Sender::DAEMON},
    {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run, RELEASES, Sender::DAEMON},
    {21, "CleanMachCmd", CommandDriver<CleanMachCommand>::run, KEEPS, Sender::ANY},
    {22, "ScheddReset", CommandDriver<ScheddResetCommand>::run, KEEPS, Sender::DAEMON},
    {23, "ScheddInfo", CommandDriver<ScheddInfoCommand>::run, KEEPS, Sender::DAEMON},
    {24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run, KEEPS, Sender::DAEMON},
    {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run, KEEPS, Sender::DAEMON},
    {31, "QueryJobs", CommandDriver<QueryJobs>::run, RELEASES, Sender::ANY},
    {32, "QueryMachines", CommandDriver<QueryMachines>::run, RELEASES, Sender::ANY},
    {35, "ModifyJob", CommandDriver<ModifyJobInboundTransaction>::run, KEEPS, Sender::ANY},
    {38, "Prio", CommandDriver<PrioCommand>::run, KEEPS, Sender::ANY},
    {39, "Remove", CommandDriver<RemoveCommand>::run, KEEPS, Sender::ANY},
    {40, "Hold", CommandDriver<HoldCommand>::run, KEEPS, Sender::ANY},
    {41, "OrderUser", CommandDriver<OrderUserCommand>::run, KEEPS, Sender::ANY},
    {42, "OrderJob", CommandDriver<OrderJobCommand>::run, KEEPS, Sender::ANY},
    {82, "DaemonInfo", CommandDriver<DaemonInfoInboundTransaction>::run, KEEPS, Sender::ANY},
    {84, "Start", CommandDriver<StartCommand>::run, KEEPS, Sender::ANY},
    {90, "StepLimitCmd", CommandDriver<StepLimitInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {93, "CkptUpdate", CommandDriver<CmCkptUpdateInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {95, "PreemptJob", CommandDriver<PreemptJobInboundTransaction>::run, KEEPS, Sender::ANY},
    {98, "PreemptedJob", CommandDriver<JobPreemptedInboundTransaction>::run,
     RELEASES, Sender::DAEMON},
    {99, "ResumedJob", CommandDriver<JobResumedInboundTransaction>::run, RELEASES, Sender::DAEMON},
    // Relayed by this cluster's inbound job queue daemon, which the handler checks.
    {104, "RemoteCMContactCmd", CommandDriver<RemoteCMContactInboundTransaction>::run, KEEPS,
     Sender::DAEMON},
    {114, "StartingJob", CommandDriver<JobStartingInboundTransaction>::run,
     RELEASES, Sender::DAEMON},
    {119, "QueryClasses", CommandDriver<QueryClassesInboundTransaction>::run, KEEPS, Sender::ANY},
    {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run,
     RELEASES, Sender::DAEMON},
    // A make request comes relayed by the owner's job queue daemon (its machine is checked
    // against the request's schedd host).
    {123, "MakeReservation", CommandDriver<MakeReservationInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {124, "ChangeReservation", CommandDriver<ChangeReservationInboundTransaction>::run, KEEPS, Sender::ANY},
    {125, "RemoveReservation", CommandDriver<RemoveReservationInboundTransaction>::run, KEEPS, Sender::ANY},
    {126, "JobBind", CommandDriver<JobBindInboundTransaction>::run, KEEPS, Sender::ANY},
    {127, "QueryReservations", CommandDriver<QueryReservationsInboundTransaction>::run, RELEASES, Sender::ANY},
    {132, "ReservationSync", CommandDriver<ReservationSyncInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {134, "RunScheduler", CommandDriver<RunSchedulerInboundTransaction>::run, KEEPS, Sender::ANY},
    {143, "MoveJob", CommandDriver<MoveJobInboundTransaction>::run, KEEPS, Sender::ANY},
    {147, "QueryJobSchedd", CommandDriver<QueryJobs>::run, RELEASES, Sender::ANY},
    {150, "QueryGrallix", CommandDriver<QueryGrallix>::run, KEEPS, Sender::ANY},
    {153, "sendFairShareData", CommandDriver<SendFairShareDataInboundTransaction>::run, KEEPS,
     Sender::DAEMON},
    {154, "QueryFairShare", CommandDriver<QueryFairShareInboundTransaction>::run, KEEPS,
     Sender::ANY},
    {155, "FairShareOrder", CommandDriver<FairShareOrderInboundTransaction>::run, KEEPS,
     Sender::ANY},
    {156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run, KEEPS, Sender::ANY},
    {169, "SendDaemonsRunsHere", CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run,
     KEEPS, Sender::DAEMON},
    {171, "RecurringJobArrived", CommandDriver<RecurringJobArrivedCommand>::run,
     RELEASES, Sender::DAEMON},
    {172, "MetaCmd", CommandDriver<MetaInboundTransaction>::run, KEEPS, Sender::OTHER_CLUSTER},
    // The job queue daemon that owns a scale-across job reports its steps to the other
    // clusters' negotiators, and resets there: the handlers take another cluster's sender
    // only as one of its job queue daemons, and its reports only for the steps it owns.
    {174, "RemoteJobRejected", CommandDriver<JobRejectedCommand>::run, RELEASES,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {175, "RemoteJobStarted", CommandDriver<JobStartedCommand>::run, RELEASES,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {176, "RemoteJobRemoved", CommandDriver<JobRemovedCommand>::run, RELEASES,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {177, "RemoteJobVacated", CommandDriver<JobVacatedCommand>::run, RELEASES,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {178, "RemoteJobCompleted", CommandDriver<JobCompletedCommand>::run, RELEASES,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {179, "RemoteStartingJob", CommandDriver<JobStartingInboundTransaction>::run,
     RELEASES, Sender::DAEMON_OR_OTHER_CLUSTER},
    {180, "RemoteScheddReset", CommandDriver<ScheddResetCommand>::run, KEEPS,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {183, "DistributeFailCmd", CommandDriver<DistributeFailInboundTransaction>::run,
     KEEPS, Sender::DAEMON},
    {184, "PollingLocalCMCmd", CommandDriver<PollingLocalCMInboundTransaction>::run,
     KEEPS, Sender::OTHER_CLUSTER},
    {185, "LocalCMResetCmd", CommandDriver<LocalCMResetInboundTransaction>::run,
     KEEPS, Sender::OTHER_CLUSTER},
    {186, "LocalCMShutdownCmd", CommandDriver<LocalCMShutdownInboundTransaction>::run,
     KEEPS, Sender::OTHER_CLUSTER},
};
#undef NA

}  // namespace

void cm::initialize(int argc, char** argv) {
  ZqNetProcess::initialize(argc, argv);
  for (const Row& row : kTable)
    registerCommand(row.number, row.name, row.handler, row.control, row.sender);
}
