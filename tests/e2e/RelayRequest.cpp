// Requests for another cluster that no tool here sends, for the tests:
//   zq_test_relay ckpt CLUSTER STEP   the library's checkpoint call for STEP through
//                                     ZQ_CLUSTER_LIST=CLUSTER, not waiting (zqckpt itself
//                                     refuses -X on this platform);
//   zq_test_relay favor CLUSTER JOB   a favour record relayed as it is (no kind that
//                                     the other cluster carries out).
// Prints each text it was told; exits 0 when the request was taken, 1 when it was refused or
// not sent.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/model/StepCmdParms.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/RemoteRelay.h"
#include "lib/query/ZqCommand.h"

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "ckpt") != 0 && strcmp(argv[1], "favor") != 0)) {
    fprintf(stderr, "usage: %s ckpt|favor CLUSTER STEP-OR-JOB\n", argv[0]);
    return 2;
  }
  static std::string list = std::string("ZQ_CLUSTER_LIST=") + argv[2];
  putenv(list.data());
  ApiProcess::create(1);
  if (strcmp(argv[1], "favor") == 0) {
    ZqFavorjobParms parms;
    const char* jobs[] = {argv[3], nullptr};
    parms.setZqFavorjobParms(ZqFavorjobParms::FAVOR, nullptr, jobs);
    int rc = -1;
    std::string why;
    const int relayed = zq_relay_command(parms, argv[2], -1, REMOTE_WAIT_S, &rc, why,
                                         [](const ZqRelayAnswer& a) { printf("%s", a.messages.c_str()); });
    if (relayed != 0) printf("not relayed: %s\n", why.c_str());
    fflush(stdout);
    return relayed == 0 && rc >= 0 ? 0 : 1;
  }
  ZqCkptErrorData error;
  ZqCkptRequest request;
  request.step = argv[3];
  request.wait = 0;
  request.error = &error;
  const int result = zq_ckpt(&request);
  if (error.text) printf("%s\n", error.text);
  fflush(stdout);
  return result == 0 ? 0 : 1;
}
