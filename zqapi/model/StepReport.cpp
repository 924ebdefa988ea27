// The step report of transaction 63 (declared with the starter links): it routes a Step, so
// it lives with the model the transport layer does not link.
#include "lib/trans/StarterLinks.h"

#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"

int encode_step_report(Step* step, datum& block) {
  block.dptr = nullptr;
  block.dsize = 0;
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  out.setRouteFlag(STEP_REPORT_ROUTE);
  Element* e = step;
  int ok = Element::route_element(out, e) && out.endofrecord(1);
  datum* d = mem->writtenDatum();
  if (d != nullptr) {
    block = *d;
    delete d;
  }
  return ok ? 1 : 0;
}

Step* decode_step_report(const datum& block) {
  if (block.dptr == nullptr || block.dsize <= 0) return nullptr;
  ZqStream in(new MemoryConnection(block));
  in.decode();
  in.setRouteFlag(STEP_REPORT_ROUTE);
  in.skiprecord();
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  Step* step = dynamic_cast<Step*>(e);
  if (step == nullptr) {
    Element::free_elem(e);
    return nullptr;
  }
  step->get_ref("Step* decode_step_report(const datum&)");
  return step;
}
