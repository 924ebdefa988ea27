#pragma once
// A machine's record sent to the negotiator the way its execute-node daemon reports it
// (StartdInfo, 20, over a connection from the machine's own loopback address, proven as it).
#include <string>

#include "lib/model/ZqMachine.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"

namespace zqtest {

inline bool reportMachine(int port, ZqMachine* m, const char* address) {
  SocketConnection* c = connectTcpFrom(address, port);
  if (c == nullptr) return false;
  ZqStream s(c);
  if (!sendHeader(s, 20, true, ZqStream::CURRENT_VERSION, m->name().data())) return false;
  datum* d = record_buffer(m);
  const bool ok = s.route(d) && s.endofrecord(1);
  delete[] d->dptr;
  delete d;
  return ok;
}

}  // namespace zqtest
