#include "zqapi/object/PeerVersion.h"

#include <atomic>

#include "lib/object/ListSupport.h"
#include "lib/thread/Thread.h"

namespace {
std::atomic<PeerVersionReader> g_reader{nullptr};
}

PeerVersionReader set_peer_version_reader(PeerVersionReader reader) {
  return g_reader.exchange(reader);
}

int peer_protocol_version() {
  TransAction* transaction = Thread::self()->transaction();
  PeerVersionReader reader = g_reader.load();
  if (transaction == nullptr || reader == nullptr) return -1;
  return reader(transaction);
}
