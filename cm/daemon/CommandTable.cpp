// The negotiator's inbound command table: per transaction number its name, its class and
// whether it runs under the execution lock (KEEPS) or only under the negotiator's own named
// locks (RELEASES). Numbers not listed have no handler.
#include "cm/trans/AdminCommands.h"
#include "cm/trans/ClassQuery.h"
#include "cm/trans/DaemonInfo.h"
#include "cm/trans/HoldRelease.h"
#include "cm/trans/JobIntake.h"
#include "cm/trans/MoveSpoolJobs.h"
#include "cm/trans/MultiCluster.h"
#include "cm/trans/Queries.h"
#include "zqapi/trans/NotAvailable.h"
#include "cm/trans/ScheddTracking.h"
#include "cm/trans/StartdTransactions.h"
#include "cm/trans/StatusUpdates.h"
#include "cm/trans/StepNotices.h"
#include "cm/daemon/cm.h"
#include "lib/trans/CommandDriver.h"

// Classes built by the negotiator's later subsystems; until then their numbers are answered
// by NotAvailable.
class ScheddInfoInboundTransaction;
class ScheddResetCommand;
class ScheddInfoCommand;
class ScheddShutdownCommand;
class ModifyJobInboundTransaction;
class PrioCommand;
class OrderUserCommand;
class OrderJobCommand;
class StartCommand;
class PreemptJobInboundTransaction;
class MakeReservationInboundTransaction;
class ChangeReservationInboundTransaction;
class RemoveReservationInboundTransaction;
class JobBindInboundTransaction;
class QueryReservationsInboundTransaction;
class ReservationSyncInboundTransaction;
class QueryGrallix;
class SendFairShareDataInboundTransaction;
class QueryFairShareInboundTransaction;
class FairShareOrderInboundTransaction;
class SendCMDaemonsRunsHereInboundTransaction;

namespace {
enum { RELEASES = 0, KEEPS = 1 };

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  int control;
};

#define NA(T) CommandDriver<NotAvailable<T>>::run

const Row kTable[] = {
    {7, "JobNew", CommandDriver<JobNewCommand>::run, RELEASES},
    {8, "JobRemoved", CommandDriver<JobRemovedCommand>::run, RELEASES},
    {9, "JobStarted", CommandDriver<JobStartedCommand>::run, RELEASES},
    {10, "JobCompleted", CommandDriver<JobCompletedCommand>::run, RELEASES},
    {11, "JobRejected", CommandDriver<JobRejectedCommand>::run, RELEASES},
    {12, "JobVacated", CommandDriver<JobVacatedCommand>::run, RELEASES},
    {14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run,
     RELEASES},
    {18, "QueryClusters", CommandDriver<QueryClusters>::run, RELEASES},
    {19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run, RELEASES},
    {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run, RELEASES},
    {21, "CleanMachCmd", CommandDriver<CleanMachCommand>::run, KEEPS},
    {22, "ScheddReset", CommandDriver<ScheddResetCommand>::run, KEEPS},
    {23, "ScheddInfo", CommandDriver<ScheddInfoCommand>::run, KEEPS},
    {24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run, KEEPS},
    {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run, KEEPS},
    {31, "QueryJobs", CommandDriver<QueryJobs>::run, RELEASES},
    {32, "QueryMachines", CommandDriver<QueryMachines>::run, RELEASES},
    {35, "ModifyJob", NA(ModifyJobInboundTransaction), KEEPS},
    {38, "Prio", NA(PrioCommand), KEEPS},
    {39, "Remove", CommandDriver<RemoveCommand>::run, KEEPS},
    {40, "Hold", CommandDriver<HoldCommand>::run, KEEPS},
    {41, "OrderUser", NA(OrderUserCommand), KEEPS},
    {42, "OrderJob", NA(OrderJobCommand), KEEPS},
    {82, "DaemonInfo", CommandDriver<DaemonInfoInboundTransaction>::run, KEEPS},
    {84, "Start", NA(StartCommand), KEEPS},
    {90, "StepLimitCmd", CommandDriver<StepLimitInboundTransaction>::run, KEEPS},
    {93, "CkptUpdate", CommandDriver<CmCkptUpdateInboundTransaction>::run, KEEPS},
    {95, "PreemptJob", NA(PreemptJobInboundTransaction), KEEPS},
    {98, "PreemptedJob", CommandDriver<JobPreemptedInboundTransaction>::run, RELEASES},
    {99, "ResumedJob", CommandDriver<JobResumedInboundTransaction>::run, RELEASES},
    {114, "StartingJob", CommandDriver<JobStartingInboundTransaction>::run, RELEASES},
    {119, "QueryClasses", CommandDriver<QueryClassesInboundTransaction>::run, KEEPS},
    {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run, RELEASES},
    {123, "MakeReservation", NA(MakeReservationInboundTransaction), KEEPS},
    {124, "ChangeReservation", NA(ChangeReservationInboundTransaction), KEEPS},
    {125, "RemoveReservation", NA(RemoveReservationInboundTransaction), KEEPS},
    {126, "JobBind", NA(JobBindInboundTransaction), KEEPS},
    {127, "QueryReservations", NA(QueryReservationsInboundTransaction), KEEPS},
    {132, "ReservationSync", NA(ReservationSyncInboundTransaction), KEEPS},
    {134, "RunScheduler", CommandDriver<RunSchedulerInboundTransaction>::run, KEEPS},
    {143, "MoveJob", CommandDriver<MoveJobInboundTransaction>::run, KEEPS},
    {147, "QueryJobSchedd", CommandDriver<QueryJobs>::run, RELEASES},
    {150, "QueryGrallix", NA(QueryGrallix), KEEPS},
    {153, "sendFairShareData", NA(SendFairShareDataInboundTransaction), KEEPS},
    {154, "QueryFairShare", NA(QueryFairShareInboundTransaction), KEEPS},
    {155, "FairShareOrder", NA(FairShareOrderInboundTransaction), KEEPS},
    {156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run, KEEPS},
    {169, "SendDaemonsRunsHere", CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run,
     KEEPS},
    {171, "RecurringJobArrived", CommandDriver<RecurringJobArrivedCommand>::run, RELEASES},
    {172, "MetaCmd", CommandDriver<MetaInboundTransaction>::run, KEEPS},
    {174, "RemoteJobRejected", CommandDriver<JobRejectedCommand>::run, RELEASES},
    {175, "RemoteJobStarted", CommandDriver<JobStartedCommand>::run, RELEASES},
    {176, "RemoteJobRemoved", CommandDriver<JobRemovedCommand>::run, RELEASES},
    {177, "RemoteJobVacated", CommandDriver<JobVacatedCommand>::run, RELEASES},
    {178, "RemoteJobCompleted", CommandDriver<JobCompletedCommand>::run, RELEASES},
    {179, "RemoteStartingJob", CommandDriver<JobStartingInboundTransaction>::run, RELEASES},
    {180, "RemoteScheddReset", CommandDriver<ScheddResetCommand>::run, KEEPS},
    {183, "DistributeFailCmd", CommandDriver<DistributeFailInboundTransaction>::run, KEEPS},
    {184, "PollingLocalCMCmd", CommandDriver<PollingLocalCMInboundTransaction>::run, KEEPS},
    {185, "LocalCMResetCmd", CommandDriver<LocalCMResetInboundTransaction>::run, KEEPS},
    {186, "LocalCMShutdownCmd", CommandDriver<LocalCMShutdownInboundTransaction>::run, KEEPS},
};
#undef NA

// Numbers whose handler reads one request record before it answers or acts, and whose
// senders send that record before they wait: the frame reads it whole before the handler
// takes the execution lock, so a sender that stalls in it keeps no other transaction waiting.
// The user commands among them (21, 39, 40, 82, 119) decode one request element. Not here: the
// rows that read nothing (22, 24, 27, 180, 184: the header is the request, or the record is
// empty), those that run without the execution lock, and those not built yet.
const int kRequestAhead[] = {21, 23, 39, 40, 82, 90, 93, 119, 156, 169, 172, 183, 185, 186};
}  // namespace

void cm::initialize(int argc, char** argv) {
  ZqNetProcess::initialize(argc, argv);
  for (const Row& row : kTable) registerCommand(row.number, row.name, row.handler, row.control);
  for (int number : kRequestAhead) setRequestAhead(number);
}
