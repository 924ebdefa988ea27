// zq_vesk-halt <jobid>: the halt program of our stand-in product for a parallel job. Run as
// the job's owner by the starter of a machine of the step, it ends the job's tasks that the
// product runs on this host: SIGTERM to each task's process group, then, for what is still
// there after ten seconds, SIGKILL. Exit status 0; 1 for wrong arguments or no task here.
#include <cstdio>

#include "platform/vesk/VeskProduct.h"

int main(int argc, char** argv) {
  if (argc != 2 || !vesk_product::validJobId(argv[1])) {
    fprintf(stderr, "usage: zq_vesk-halt <jobid>\n");
    return 1;
  }
  if (vesk_product::haltJob(argv[1], vesk_product::hostName()) == 0) {
    fprintf(stderr, "zq_vesk-halt: job %s has no task on this host\n", argv[1]);
    return 1;
  }
  return 0;
}
