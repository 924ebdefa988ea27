#pragma once
// A machine's record sent to the negotiator the way its execute-node daemon reports it
// (StartdInfo, 20) or its job queue daemon (19: only then are the step counts taken), over a
// connection from the machine's own loopback address, proven as that machine.
#include <string>

#include "lib/model/ZqMachine.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"

namespace zqtest {

inline bool reportMachine(int port, ZqMachine* m, const char* address, int number = 20) {
  SocketConnection* c = connectTcpFrom(address, port);
  if (c == nullptr) return false;
  ZqStream s(c);
  if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, m->name().data())) return false;
  datum* d = record_buffer(m);
  const bool ok = s.route(d) && s.endofrecord(1);
  delete[] d->dptr;
  delete d;
  return ok;
}

}  // namespace zqtest
