// Feeds arbitrary bytes to the decoders of the commands' parameter and result records: one
// record of any kind the factory knows, as one record body (the record marking added here).
// Beyond crashes, leaks and undefined behaviour it checks that what a decode produced encodes
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/model/SharedRecords.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Printer::setDefPrinter(nullptr);  // the decoders' log lines would only slow the run
  register_shared_records();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes;
  uint32_t header = 0x80000000u | static_cast<uint32_t>(size);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(header >> shift));
  bytes.insert(bytes.end(), data, data + size);
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.skiprecord();

  Element* element = nullptr;
  if (Element::route_decode(in, element) && element) {
    auto* out = new ZqStream(new MemoryConnection);
    out->encode();
    const int ok = Element::route_element(*out, element);
    delete out;
    if (!ok) abort();
  }
  Element::free_elem(element);
  return 0;
}
