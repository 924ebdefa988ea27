// Feeds arbitrary bytes to the decoder of the Meta transaction's list (the scale-across
// messages another cluster's negotiator sends), as a peer of protocol version 180, 181 or
// this build's. The first byte chooses the version and whether the rest is one record body
// (the record marking added here) or raw record-marked bytes. Beyond crashes, leaks and
// undefined behaviour it checks that a list that decoded encodes again and decodes to the
// same bytes, and that a list that failed holds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/model/MetaData.h"
#include "zqapi/log/Printer.h"

namespace {

std::vector<char> encoded(ContextList<MetaData>& list, int version) {
  auto* memory = new MemoryConnection;
  ZqStream out(memory);
  out.encode();
  out.setRemoteVersion(version);
  if (!sendMetaList(out, list) || !out.endofrecord(1)) abort();
  return memory->written();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Printer::setDefPrinter(nullptr);  // the decoders' log lines would only slow the run
  register_meta_records();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const bool raw = control & 1;
  static const int versions[] = {180, 181, ZqStream::CURRENT_VERSION, ZqStream::CURRENT_VERSION};
  const int version = versions[(control >> 1) & 3];

  std::vector<char> bytes;
  if (!raw) {
    uint32_t header = 0x80000000u | static_cast<uint32_t>(size - 1);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(header >> shift));
  }
  bytes.insert(bytes.end(), data + 1, data + size);
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.setRemoteVersion(version);
  in.skiprecord();

  ContextList<MetaData> list;
  if (!receiveMetaList(in, list, "fuzz")) {
    if (list.list.count != 0) abort();
    return 0;
  }
  const std::vector<char> once = encoded(list, version);
  ZqStream again(new MemoryConnection(once.data(), static_cast<unsigned>(once.size())));
  again.decode();
  again.setRemoteVersion(version);
  again.skiprecord();
  ContextList<MetaData> copy;
  if (!receiveMetaList(again, copy, "fuzz")) abort();
  if (encoded(copy, version) != once) abort();
  return 0;
}
