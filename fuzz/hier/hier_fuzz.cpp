// Feeds arbitrary bytes to the hierarchical fan-out's decoders: a communique (103) and a
// failure report (102) with any of their records (start order with its job, job command,
// master port). The first byte chooses the form; the rest is one record body. A communique
// that decoded must encode again, and its tree must stay within its destinations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/hier/Hierarchical.h"
#include "lib/model/Job.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/log/Printer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Printer::setDefPrinter(nullptr);
  register_jobstep_records();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool failure = data[0] & 1;
  std::vector<char> bytes;
  uint32_t header = 0x80000000u | static_cast<uint32_t>(size - 1);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(header >> shift));
  bytes.insert(bytes.end(), data + 1, data + size);
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.skiprecord();
  HierarchicalCommunique c;
  if (!(failure ? c.routeFailure(in) : c.route(in))) return 0;
  for (int i : c.subtree(c.index, c.stride))
    if (i < 0 || i >= static_cast<int>(c.destinations.size())) abort();
  ZqStream out(new MemoryConnection);
  out.encode();
  if (!(failure ? c.routeFailure(out) : c.route(out))) abort();
  return 0;
}
