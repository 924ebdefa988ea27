// The master's inbound command table: per transaction number its name, its class, whether it
// runs under the execution lock (KEEPS) or without it (RELEASES), and who may send it (the
// frame's door checks the proven sender before any handler runs; zqapi/identity/
// SenderClass.h). What masters, negotiators and the local daemons send is DAEMON; a handler
// narrows it where a number belongs to one machine (66 from this machine, 67 naming its
// sender, 70 from an entry of the central-manager list). The control request (71) is open to
// every user: its handler answers one who is no administrator with -1, which zqctl reads. A
// KEEPS number's request is read whole by the frame before its handler takes the lock; the job
// queue daemon list (15) carries no request, and senders of the earlier exchange end none, so
// it is answered at once (NO_REQUEST). The hierarchical messages run without the lock: a node
// forwards to its children over the network.
#include "lib/trans/CommandDriver.h"
#include "master/CMHeartbeat.h"
#include "master/CkptOrder.h"
#include "master/ControlCommands.h"
#include "master/MasterHierarchical.h"
#include "master/Master.h"
#include "master/ScheddList.h"
#include "zqapi/identity/SenderClass.h"

namespace {
enum { RELEASES = 0, KEEPS = 1, NO_REQUEST = CommandEntry::KEEPS_NO_REQUEST };

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  int control;
  Sender sender;
};

// In the order the master registers them.
const Row kTable[] = {
    {36, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run, KEEPS, Sender::DAEMON},
    {103, "HierarchicalMessage", CommandDriver<MasterHierarchicalMessageIn>::run, RELEASES,
     Sender::DAEMON},
    {102, "HierarchicalFailure", CommandDriver<MasterHierarchicalFailureIn>::run, RELEASES,
     Sender::DAEMON},
    {68, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run, KEEPS, Sender::DAEMON},
    {67, "CMnotify", CommandDriver<CMnotifyCommandIn>::run, KEEPS, Sender::DAEMON},
    {69, "CMrequest", CommandDriver<CMrequestCommandIn>::run, KEEPS, Sender::DAEMON},
    {66, "CMtimeout", CommandDriver<CMtimeoutCommand>::run, KEEPS, Sender::DAEMON},
    {70, "CMretiring", CommandDriver<CMretiringCommandIn>::run, KEEPS, Sender::DAEMON},
    {71, "Control", CommandDriver<ControlCommand>::run, KEEPS, Sender::ANY},
    {15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run, NO_REQUEST,
     Sender::ANY},
    {51, "RequestSchedType", CommandDriver<RequestSchedTypeInboundTransaction>::run, RELEASES,
     Sender::ANY},
    {121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run, KEEPS, Sender::DAEMON},
    {94, "CkptOrder", CommandDriver<MasterCkptOrderInboundTransaction>::run, KEEPS, Sender::DAEMON},
};

}  // namespace

void Master::registerMasterCommands() {
  for (const Row& row : kTable)
    registerCommand(row.number, row.name, row.handler, row.control, row.sender);
}
