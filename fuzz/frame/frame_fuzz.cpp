// Arbitrary bytes as one connection's input to the transaction driver: the transaction header
// and the sender's proof record, then the body of a test transaction that decodes texts, a counted list of integers and
// opaque bytes and answers. Nothing may crash, leak or allocate without bound. The sender
// proof (MUNGE, kernel credentials) needs a live peer and is exercised by the frame's tests.
#include <cstddef>
#include <cstdint>

#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Printer.h"
#include "zqapi/trans/TransHeader.h"

namespace {

class FuzzTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    ZqStream& s = stream();
    string name;
    int count = 0;
    status = s.route(name) && s.route(count);
    if (!status) return;
    if (count < 0 || count > 64) {
      status = 0;
      return;
    }
    uint64_t sum = 0;
    for (int i = 0; i < count && status; ++i) {
      int64_t v = 0;
      status = s.route(v);
      sum += static_cast<uint64_t>(v);
    }
    datum d{nullptr, 0};
    if (status) status = s.route(&d);
    s.setFreeMode();
    s.route(&d);
    if (!status) return;
    if (remoteVersion() >= 150) requestReExecute();
    s.encode();
    int answer = static_cast<int>(sum & 0x7fffffff);
    status = s.route(answer) && s.route(name) && s.endofrecord(1);
    s.decode();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* peer = [] {
    Printer::setDefPrinter(nullptr);
    return new Machine;
  }();
  string why;
  {
    // The same bytes as a receiver's challenge, which a sender decodes.
    ZqStream answer(new MemoryConnection(data, static_cast<unsigned>(size)));
    answer.decode();
    answer.skiprecord();
    TransChallenge c;
    read_trans_challenge(answer, c, why);
  }
  ZqStream stream(new MemoryConnection(data, static_cast<unsigned>(size)));
  TransHeader h;
  if (read_trans_header(stream, h, why) != HeaderRead::Ok) return 0;
  if (!read_trans_proof(stream, h.token, why)) return 0;
  stream.setRouteFlag(h.route_flag);
  stream.setRemoteVersion(h.version);
  CommandDriver<FuzzTx>::run(stream, peer, nullptr);
  return 0;
}
