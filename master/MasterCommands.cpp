// The master's inbound command table: per transaction number its name and its class. The
// classes of the central-manager takeover, the job queue daemon list and the checkpoint
// orders come with those parts; until then their numbers are answered by
// NotAvailable.
#include "lib/trans/CommandDriver.h"
#include "master/ControlCommands.h"
#include "master/Master.h"
#include "master/ScheddList.h"
#include "zqapi/trans/NotAvailable.h"

class HierarchicalMessageIn;
class HierarchicalFailureIn;
class CMheartbeatCommandIn;
class CMnotifyCommandIn;
class CMrequestCommandIn;
class CMtimeoutCommand;
class CMretiringCommandIn;
class MasterCkptOrderInboundTransaction;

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
    {68, "CMheartbeat", NA(CMheartbeatCommandIn)},
    {67, "CMnotify", NA(CMnotifyCommandIn)},
    {69, "CMrequest", NA(CMrequestCommandIn)},
    {66, "CMtimeout", NA(CMtimeoutCommand)},
    {70, "CMretiring", NA(CMretiringCommandIn)},
    {71, "Control", CommandDriver<ControlCommand>::run},
    {15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run},
    {51, "RequestSchedType", CommandDriver<RequestSchedTypeInboundTransaction>::run, 0},
    {121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run},
    {94, "CkptOrder", NA(MasterCkptOrderInboundTransaction)},
};
#undef NA

}  // namespace

void Master::registerMasterCommands() {
  for (const Row& row : kTable)
    registerCommand(row.number, row.name, row.handler, row.keepsControl);
}
