// The job queue daemon's inbound command table: per transaction number its name, its class,
// whether it runs under the execution lock (KEEPS) or only under the daemon's own locks
// (RELEASES, or READ_WHOLE: the same, with the request read whole first), and who may send it
// (the frame's door checks the proven sender before any handler runs;
// zqapi/identity/SenderClass.h). A KEEPS number's request is read whole by the frame before its
// handler takes the lock. Numbers not listed have no handler.
// The start orders (3) and the usage reports (60) need only the step's own lock and the
// daemon's data locks: behind the execution lock they waited for every submission and query.
// A start order decodes the step's new dispatch under the step's write lock, so its request is
// read whole first.
#include "lib/trans/CommandDriver.h"
#include "schedd/checkpoint/Checkpoint.h"
#include "schedd/daemon/CMnotify.h"
#include "schedd/daemon/ControlAccounting.h"
#include "schedd/steps/CompleteJob.h"
#include "schedd/orders/FairShareOrder.h"
#include "schedd/steps/ForcedChanges.h"
#include "schedd/dispatch/MpichReady.h"
#include "schedd/intake/JobArrival.h"
#include "schedd/steps/MachineFailure.h"
#include "schedd/intake/GetHistory.h"
#include "schedd/intake/JobCheck.h"
#include "schedd/orders/ModifyOrder.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/CopyOutputFiles.h"
#include "schedd/cluster/ForwardJob.h"
#include "schedd/cluster/DistributeJob.h"
#include "schedd/cluster/JobMove.h"
#include "schedd/cluster/MClusterQuery.h"
#include "schedd/cluster/MoveSpool.h"
#include "schedd/cluster/RefetchJobs.h"
#include "schedd/cluster/RemoteMail.h"
#include "schedd/cluster/InboundJob.h"
#include "schedd/cluster/RemoteCMContact.h"
#include "schedd/cluster/RemoveRemoteJob.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/orders/PreemptOrders.h"
#include "zqapi/identity/SenderClass.h"
#include "schedd/intake/Query.h"
#include "schedd/reservations/Reservations.h"
#include "schedd/daemon/ScheddControl.h"
#include "schedd/intake/SendAllJobs.h"
#include "schedd/dispatch/StarterRequests.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/dispatch/StartOrder.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/dispatch/StatusUpdate.h"
#include "zqapi/trans/NotAvailable.h"
#include "schedd/daemon/ZmDaemon.h"

// Classes built by the daemon's later subsystems; until then their numbers are answered by
// NotAvailable.
class ScheddRemoteCkptUpdateInboundTransaction;

namespace {
enum {
  RELEASES = CommandEntry::RELEASES,
  KEEPS = CommandEntry::KEEPS,
  READ_WHOLE = CommandEntry::RELEASES_READ_WHOLE
};

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  int control;
  Sender sender;
};

#define NA(T) CommandDriver<NotAvailable<T>>::run

const Row kTable[] = {
    {2, "MachineFailure", CommandDriver<MachineFailureInboundTransaction>::run, KEEPS, Sender::CM_OR_SA_MAIN},
    {3, "JobStart", CommandDriver<JobStartInboundTransaction>::run, READ_WHOLE, Sender::CENTRAL_MANAGER},
    {4, "JobFlags", CommandDriver<JobFlagsInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {5, "JobPrio", CommandDriver<JobPrioInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {6, "JobRemove", CommandDriver<JobRemoveInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {25, "SendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {30, "GetJobid", CommandDriver<GetJobidInboundTransaction>::run, RELEASES, Sender::ANY},
    {31, "Query", CommandDriver<QueryInboundTransaction>::run, KEEPS, Sender::ANY},
    {34, "JobArrived", CommandDriver<JobArrivedInboundTransaction>::run, RELEASES, Sender::ANY},
    {35, "JobModify", CommandDriver<JobModifyInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {45, "DrainSchedd", CommandDriver<DrainInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {46, "ResumeSchedd", CommandDriver<ResumeInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {47, "FlushSchedd", CommandDriver<FlushInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {49, "GetHistory", CommandDriver<GetHistoryInboundTransaction>::run, KEEPS, Sender::ADMINISTRATOR},
    // Another cluster at the door; the handler takes it only from a job queue daemon of the
    // cluster the job was sent to (clustersender::isDaemonOfCluster).
    {58, "CopyOutputFilesCmd", CommandDriver<CopyOutputFilesInboundTx>::run, RELEASES, Sender::OTHER_CLUSTER},
    {59, "SendExecutable", CommandDriver<SendExecutableInboundTransaction>::run, RELEASES, Sender::DAEMON_OR_OTHER_CLUSTER},
    {60, "AcctUpdate", CommandDriver<AcctUpdateInboundTransaction>::run, RELEASES, Sender::DAEMON_OR_OTHER_CLUSTER},
    {63, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run, RELEASES, Sender::DAEMON_OR_OTHER_CLUSTER},
    {65, "JobNotRun", CommandDriver<JobNotrunInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {67, "CM_Notify", CommandDriver<CMnotifyInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {71, "Purge", CommandDriver<ControlInboundTransaction>::run, KEEPS, Sender::ADMINISTRATOR},
    {72, "JobCheck", CommandDriver<JobCheckInboundTransaction>::run, KEEPS, Sender::ANY},
    {81, "SendCredentials", CommandDriver<SendCredentialsInboundTransaction>::run, KEEPS, Sender::DAEMON_OR_OTHER_CLUSTER},
    {82, "DaemonInfo", CommandDriver<DaemonInfoInboundTransaction>::run, KEEPS, Sender::ADMINISTRATOR},
    {88, "SendJobStep", CommandDriver<SendJobStepInboundTransaction>::run, KEEPS, Sender::DAEMON_OR_OTHER_CLUSTER},
    {89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run, KEEPS, Sender::ANY},
    {93, "CkptUpdate", CommandDriver<ScheddCkptUpdateInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {94, "CkptOrder", CommandDriver<ScheddCkptOrderInboundTransaction>::run, KEEPS, Sender::ANY},
    {95, "JobPreempt", CommandDriver<JobPreemptInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {96, "JobResume", CommandDriver<JobResumeInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {102, "HierarchicalFailureCmd", CommandDriver<HierarchicalFailureIn>::run, KEEPS, Sender::DAEMON_OR_OTHER_CLUSTER},
    {104, "RemoteCMContactCmd", CommandDriver<RemoteCMContactInboundTransaction>::run, KEEPS, Sender::OTHER_CLUSTER},
    // Other clusters' central managers at the door; the handlers take each only from a central
    // manager of the cluster it names, for a step that lists that cluster.
    {108, "SendJobMapCmd", CommandDriver<SendJobMapInboundTransaction>::run, KEEPS, Sender::OTHER_CLUSTER},
    {109, "LocalResourcesTx", CommandDriver<LocalResourcesInboundTransaction>::run, KEEPS, Sender::OTHER_CLUSTER},
    {110, "ScaleAcrossDispatch", CommandDriver<JobStartInboundTransaction>::run, READ_WHOLE, Sender::CENTRAL_MANAGER},
    {113, "ControlAccounting", CommandDriver<ControlAccountingCommand>::run, KEEPS, Sender::ADMINISTRATOR},
    {116, "RefetchJobsTx", CommandDriver<RefetchJobsInboundTx>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {118, "EnableNegotiatorQueue", CommandDriver<EnableNegotiatorQueueInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {123, "MakeReservationCmd", CommandDriver<MakeReservationInboundTransaction>::run, KEEPS, Sender::ANY},
    {124, "ChangeReservationCmd", CommandDriver<ChangeReservationInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {125, "RemoveReservationCmd", CommandDriver<RemoveReservationInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {126, "JobBindCmd", CommandDriver<JobBindInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {131, "SendAllReservationsCmd", CommandDriver<SendAllReservationsInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {133, "JobTerminate", CommandDriver<JobTerminateInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    // A tool of this cluster; the relay writes the proven caller into the request.
    {135, "RemoteCmd", CommandDriver<RemoteCmdInboundTransaction>::run, READ_WHOLE, Sender::ANY},
    // Answers from a daemon of this cluster or, checked by the handler, from a job queue
    // daemon of a configured cluster.
    {136, "RemoteReturnCmd", CommandDriver<RemoteReturnInboundTransaction>::run, READ_WHOLE, Sender::DAEMON_OR_OTHER_CLUSTER},
    // Another cluster at the door; the handler takes it only from a job queue daemon of the
    // cluster the job names as its sender (clustersender::isClusterDaemonSender).
    {137, "RemoteJobCmd", CommandDriver<RemoteJobInboundTransaction>::run, RELEASES, Sender::OTHER_CLUSTER},
    // A job submitted at another daemon of this cluster; the handler takes it only for a job
    // that daemon numbered (forwardjob::takeForwarded).
    {138, "ForwardRemoteJobCmd", CommandDriver<ForwardRemoteJobInboundTransaction>::run, RELEASES, Sender::DAEMON},
    // Another cluster at the door; the handler takes it only from one of its job queue
    // daemons (clustersender::isClusterDaemonSender).
    {139, "RemoteMailCmd", CommandDriver<RemoteMailInboundTransaction>::run, RELEASES, Sender::OTHER_CLUSTER},
    {141, "QueryMClusterCmd", CommandDriver<QueryMClusterCmdInboundTransaction>::run, KEEPS, Sender::ANY},
    // The handler takes it from a job queue daemon of the cluster the request names.
    {142, "ScheddRemoteCmd", CommandDriver<ScheddRemoteCmdInboundTransaction>::run, READ_WHOLE, Sender::OTHER_CLUSTER},
    {143, "MoveJobCmd", CommandDriver<MoveJobInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {144, "RemoveMovedJobCmd", CommandDriver<RemoveMovedJobInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {145, "ControlReservationAccounting", CommandDriver<ControlReservationAccountingCommand>::run, KEEPS, Sender::ADMINISTRATOR},
    {146, "RemoteCkptUpdate", NA(ScheddRemoteCkptUpdateInboundTransaction), KEEPS, Sender::DAEMON},
    // Only this cluster's central manager; the handler cancels only a job from another cluster.
    {148, "RemoveDuplicateRemoteJobCmd", CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {149, "ForwardMailCmd", CommandDriver<ForwardMailInboundTransaction>::run, RELEASES, Sender::DAEMON},
    {152, "ClearJobQueueKeyCmd", CommandDriver<ClearJobQueueKeyInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {155, "FairShareOrderCmd", CommandDriver<FairShareOrderInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    {156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run, KEEPS, Sender::ADMINISTRATOR},
    {158, "HierarchicalStatusCmd", CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run, RELEASES, Sender::DAEMON},
    {160, "HierarchicalAcctCmd", CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run, RELEASES, Sender::DAEMON},
    {164, "MpichReadyCmd", CommandDriver<MpichReadyInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {166, "MpichTerminateStepCmd", CommandDriver<MpichTerminateStepInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {170, "Dumplogs", CommandDriver<DumplogsInboundTransaction>::run, KEEPS, Sender::DAEMON},
    {173, "DistributeJobCmd", CommandDriver<DistributeJobInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
    // Another cluster at the door; the handler takes it only from a central manager of the
    // cluster it names (clustersender::isCentralManagerOf).
    {181, "RemoteSendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run, KEEPS, Sender::OTHER_CLUSTER},
    // Sent by another cluster's negotiator after this daemon's reset there; it changes nothing here.
    {182, "RemoteEnableNegotiatorQueue", CommandDriver<EnableNegotiatorQueueInboundTransaction>::run, KEEPS,
     Sender::DAEMON_OR_OTHER_CLUSTER},
    {187, "ClusterFailure", CommandDriver<ClusterFailureInboundTransaction>::run, KEEPS, Sender::CENTRAL_MANAGER},
};
#undef NA
}  // namespace

void ZmDaemon::initialize(int argc, char** argv) {
  ZqNetProcess::initialize(argc, argv);
  registerScheddHierarchicalData();
  for (const Row& row : kTable)
    registerCommand(row.number, row.name, row.handler, row.control, row.sender);
}
