// zq_yorl-halt <jobid>: the halt program of our stand-in product's serial session. Run as the
// job's owner, it ends every task the product runs for the job: SIGTERM to each task's
// process group, then, for what is still there after ten seconds, SIGKILL. The session runner
// then ends with its task. Exit status 0; 1 for wrong arguments or a job with no task.
#include <cstdio>

#include "platform/vesk/VeskProduct.h"

int main(int argc, char** argv) {
  if (argc != 2 || !vesk_product::validJobId(argv[1])) {
    fprintf(stderr, "usage: zq_yorl-halt <jobid>\n");
    return 1;
  }
  if (vesk_product::haltJob(argv[1]) == 0) {
    fprintf(stderr, "zq_yorl-halt: job %s has no task\n", argv[1]);
    return 1;
  }
  return 0;
}
