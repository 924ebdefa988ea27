#include "lib/query/ZqQueryGrallix.h"

#include "lib/model/Grallix.h"
#include "lib/stream/ZqStream.h"

ZqQueryGrallix::ZqQueryGrallix() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

GxMachine* ZqQueryGrallix::machine(const char* host, int* count, int* rc) {
  return dynamic_cast<GxMachine*>(getObjs(QUERY_CM, host, count, rc));
}

bool ZqQueryGrallix::readAnswer(ZqStream& s, std::vector<Element*>& got, int& code) {
  GxMachine* m = nullptr;
  if (!readMachineAnswer(s, m, code)) return false;
  if (m) got.push_back(m);
  return true;
}

bool ZqQueryGrallix::readMachineAnswer(ZqStream& s, GxMachine*& machine, int& code) {
  machine = nullptr;
  int word = -1;
  if (!s.route(word)) return false;
  if (word == QUERY_NOT_AUTHORIZED) {
    code = QUERY_NOT_AUTHORIZED;
    return true;
  }
  if (word != 1) {
    // The negotiator could not load the machine (or has no Grallix): nothing to show.
    code = QUERY_NOTHING_FOUND;
    return true;
  }
  // The form of the answer follows the 1 in its record; a negotiator that sends none sends
  // the machine alone.
  int form = 1;
  if (!s.route(form)) form = 1;
  if (!s.skiprecord()) return false;
  // Handed over without a reference: the query takes its own.
  auto* m = new GxMachine;
  const auto keep = s.routeFlag();
  s.setRouteFlag(0x38000096);
  bool ok = m->routeFastPath(s) != 0;
  if (ok && form == GxMachine::kDetailForm) ok = s.skiprecord() && m->routeDetail(s) != 0;
  s.setRouteFlag(keep);
  if (!ok) {
    delete m;
    return false;
  }
  machine = m;
  code = QUERY_OK;
  return true;
}
