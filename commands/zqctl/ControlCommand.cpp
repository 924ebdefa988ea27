#include "commands/zqctl/ControlCommand.h"

#include "commands/cmdutil/AdminCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// A master or job queue daemon that does not answer within these ends the exchange.
constexpr int CONNECT_S = 20, ANSWER_S = 60;

}  // namespace

ControlCommand::ControlCommand(const char* program) : program_(program) {
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured() || ZqConfig::local_machine == nullptr)
    throw zq_no_config_error(program);
  masterProgram = ZqConfig::local_machine->get_text("MASTER");
}

int ControlCommand::verifyConfig() {
  const int rc = tool_admin_check();
  if (rc == -1 || rc == -2) return rc;
  struct stat st;
  if (masterProgram.length() == 0 || stat(masterProgram.data(), &st) != 0) return -8;
  return rc;
}

int ControlCommand::verifyClasses(const CtlParms& parms, int, char**) {
  if (parms.words.size() == 0) return -1;
  for (int i = 0; i < parms.words.size(); ++i) {
    ZqStanza* s = ZqConfig::find_stanza(parms.words[i].data(), ZQ_STANZA_CLASS);
    if (s == nullptr || strcmpx(parms.words[i].data(), "default") == 0) {
      if (s) s->rel_ref();
      dprintfx(D_ALWAYS | D_NOHEADER, "%s: The class %s is not defined in the administration file.\n",
               program_.data(), parms.words[i].data());
      return 0;
    }
    s->rel_ref();
  }
  return 1;
}

int ControlCommand::sendTransaction(CtlParms& parms, int daemon, const char* host) {
  errorCode = 0;
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = daemon == DAEMON_SCHEDD
                       ? (c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605)
                       : (c ? c->get_int("MASTER_STREAM_PORT", 9616, 1, 65535) : 9616);
  string name(host ? host : "");
  if (name.length() == 0) return 0;
  adjustHostName(name);
  parms.uid = static_cast<int>(getuid());
  parms.userName = user_name_of(getuid());
  int answer = -100;
  const bool ok = zq_tool_exchange(
      71, Machine::get_machine(name.data()), port,
      [&](ZqStream& s) {
        s.encode();
        Element* e = &parms;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        return s.route(answer) != 0;
      },
      CONNECT_S, ANSWER_S);
  if (!ok) return 0;
  // The master answers 0 or -1; the job queue daemon takes a purge with 1, and its door
  // refuses a sender who is no administrator with DOOR_REFUSED.
  if (answer == 0 || (daemon == DAEMON_SCHEDD && answer == 1))
    errorCode = 0;
  else if ((daemon == DAEMON_MASTER && answer == -1) || answer == DOOR_REFUSED)
    errorCode = ERR_NOT_ADMINISTRATOR;
  else
    errorCode = -1;
  return 1;
}
