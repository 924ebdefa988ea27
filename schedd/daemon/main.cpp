// The job queue daemon program: one daemon object, run by the frame until it shuts down.
#include "schedd/daemon/ZmDaemon.h"

int main(int argc, char** argv) {
  ZmDaemon* daemon = new ZmDaemon(1);
  int status = daemon->main(argc, argv);
  delete daemon;
  return status;
}
