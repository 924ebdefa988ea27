// The library's checkpoint call for a step of another cluster, for the tests (zqckpt itself
// refuses -X on this platform): zq_test_relayckpt CLUSTER STEP orders a checkpoint of STEP
// through ZQ_CLUSTER_LIST=CLUSTER without waiting, prints each text it was told and exits
// with zq_ckpt's result (0 taken, 1 refused or not sent).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/query/ApiProcess.h"
#include "lib/query/ZqCommand.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CLUSTER STEP\n", argv[0]);
    return 2;
  }
  static std::string list = std::string("ZQ_CLUSTER_LIST=") + argv[1];
  putenv(list.data());
  ApiProcess::create(1);
  ZqCkptErrorData error;
  ZqCkptRequest request;
  request.step = argv[2];
  request.wait = 0;
  request.error = &error;
  const int result = zq_ckpt(&request);
  if (error.text) printf("%s\n", error.text);
  fflush(stdout);
  return result == 0 ? 0 : 1;
}
