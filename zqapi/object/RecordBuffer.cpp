#include "zqapi/object/RecordBuffer.h"

#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"

datum* record_buffer(Element* record) {
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  Element* e = record;
  if (!Element::route_element(out, e) || !out.endofrecord(1)) return nullptr;
  return mem->writtenDatum();
}
