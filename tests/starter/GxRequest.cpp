// A Grallix launcher's requests to its step's starter, for the tests: zq_test_gxrequest NUMBER
// [COMM] sends NUMBER (151 job info, 188 job error) on the child socket of the starter of the
// step named by ZORQ_STEP_ID in COMM (default ZORQ_COMM_DIR), prints "partition <id> name <step>" as the starter
// answers, and acknowledges. Exit 0 when the exchange went whole, 2 when it did not.
#include <stdio.h>
#include <stdlib.h>

#include "lib/stream/ZqStream.h"
#include "lib/trans/StarterLinks.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"

int main(int argc, char** argv) {
  const char* step = getenv("ZORQ_STEP_ID");
  const char* comm = argc == 3 ? argv[2] : getenv("ZORQ_COMM_DIR");
  const int number = argc == 2 || argc == 3 ? atoi(argv[1]) : 0;
  if (step == nullptr || comm == nullptr || (number != 151 && number != 188)) {
    fprintf(stderr, "usage: ZORQ_STEP_ID=id %s 151|188 [comm-directory]\n", argv[0]);
    return 1;
  }
  string why;
  SocketConnection* c = connect_unix(starter_child_socket_path(comm, step).data(), 10, -1, why);
  if (c == nullptr) {
    fprintf(stderr, "cannot reach the starter: %s\n", why.data());
    return 2;
  }
  ZqStream s(c);
  s.setTimeout(10);
  s.decode();
  s.skiprecord();
  s.encode();
  // The request is the header alone, ended as every sender ends its request before it waits:
  // the starter reads it whole before it answers.
  if (!open_transaction(s, route_flag_word(ROUTE_API, ROUTE_STARTER, number), "", 0, true, why) ||
      !(s.encode(), s.endofrecord(1))) {
    fprintf(stderr, "the request did not reach the starter: %s\n", why.data());
    return 2;
  }
  s.decode();
  string partition, name;
  if (!(s.route(partition) && s.route(name) && s.skiprecord())) {
    fprintf(stderr, "no answer from the starter\n");
    return 2;
  }
  // Said before the acknowledgement: after a job error the starter ends the step, this too.
  printf("partition %s name %s\n", partition.data() ? partition.data() : "", name.data() ? name.data() : "");
  fflush(stdout);
  s.encode();
  int ack = 0;
  return s.route(ack) && s.endofrecord(1) ? 0 : 2;
}
