/*
 * Asks the central manager to run a scheduling cycle and turns its one-integer answer into a
 * return code and a ZqError. The checks run in order, interface version, configuration, central
 * manager, and the first that fails returns -1 before anything is sent. The request then goes out
 * as a CmdParms record carrying the caller's uid and name, and the answer is read back on the same
 * stream.
 */
#include "lib/query/ZqAdmin.h"

#include <unistd.h>

#include "lib/model/CmdParms.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 60;

ZqError* failure(ZqError** error, ZqError* e) {
  if (error) *error = e;
  zq_record_error(nullptr);
  return e;
}

}  // namespace

int zq_run_scheduler(int version, ZqError** error) {
  if (error) *error = nullptr;
  const char* me = dprintf_command();
  if (version != ZQ_API_VERSION) {
    failure(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                               "%s: The interface version %d is not supported.\n", me, version));
    return -1;
  }
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured()) {
    failure(error, zq_no_config_error(me));
    return -1;
  }
  Machine* cm = p->centralManager();
  if (cm == nullptr) {
    failure(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                               "%s: No central manager is configured.\n", me));
    return -1;
  }
  ZqSettings* c = ZqConfig::this_cluster;
  const int port = c ? c->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
  auto* request = new CmdParms(CmdParms::CMD_USER);
  // The lambda below uses request and answer by reference, which holds because the exchange
  // returns only after its queue has stopped; this reference is given back after that.
  request->get_ref("zq_run_scheduler");
  request->uid = static_cast<int>(getuid());
  request->userName = user_name_of(getuid());
  int answer = -100;
  const bool ok = zq_tool_exchange(
      134, cm, port,
      [&](ZqStream& s) {
        s.encode();
        Element* e = request;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        return s.route(answer) != 0;
      },
      CONNECT_S, ANSWER_S);
  request->rel_ref("zq_run_scheduler");
  // False covers a failed connection, a failed send and an answer that did not arrive, so answer
  // is meaningful only past this point.
  if (!ok) {
    failure(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                               "%s: Cannot reach the central manager on %s.\n", me,
                               cm->name().data()));
    return -1;
  }
  // -7 and -4 are passed on as they are; any other nonzero answer becomes -1 with its number kept
  // in the text. An answer of -6 returns -1 and prints (-6).
  switch (answer) {
    case 0:
      return 0;
    case -7:
      failure(error, new ZqError(D_CATALOG | 3, 1, nullptr, 1, 18,
                                 "%1$s: 2512-025 Only the Zorqen administrator is permitted to "
                                 "issue this command.\n",
                                 me));
      return -7;
    case -4:
      failure(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                 "%s: The negotiator runs its cycles on a timer "
                                 "(NEGOTIATOR_INTERVAL is not 0); it takes no request for one.\n",
                                 me));
      return -4;
    default:
      failure(error, new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                 "%s: The central manager refused the request (%d).\n", me,
                                 answer));
      return -1;
  }
}
