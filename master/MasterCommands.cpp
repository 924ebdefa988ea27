// The master's inbound command table: per transaction number its name and its class. The
// hierarchical messages are answered by NotAvailable until they are built.
#include "lib/trans/CommandDriver.h"
#include "master/CMHeartbeat.h"
#include "master/CkptOrder.h"
#include "master/ControlCommands.h"
#include "master/Master.h"
#include "master/ScheddList.h"
#include "zqapi/trans/NotAvailable.h"

class HierarchicalMessageIn;
class HierarchicalFailureIn;

namespace {

struct Row {
  int number;
  const char* name;
  CommandHandler handler;
  int keepsControl = 1;
};

#define NA(T) CommandDriver<NotAvailable<T>>::run

// In the order the master registers them.
const Row kTable[] = {
    {36, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run},
    {103, "HierarchicalMessage", NA(HierarchicalMessageIn)},
    {102, "HierarchicalFailure", NA(HierarchicalFailureIn)},
    {68, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run},
    {67, "CMnotify", CommandDriver<CMnotifyCommandIn>::run},
    {69, "CMrequest", CommandDriver<CMrequestCommandIn>::run},
    {66, "CMtimeout", CommandDriver<CMtimeoutCommand>::run},
    {70, "CMretiring", CommandDriver<CMretiringCommandIn>::run},
    {71, "Control", CommandDriver<ControlCommand>::run},
    {15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run},
    {51, "RequestSchedType", CommandDriver<RequestSchedTypeInboundTransaction>::run, 0},
    {121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run},
    {94, "CkptOrder", CommandDriver<MasterCkptOrderInboundTransaction>::run},
};
#undef NA

}  // namespace

void Master::registerMasterCommands() {
  for (const Row& row : kTable)
    registerCommand(row.number, row.name, row.handler, row.keepsControl);
}
