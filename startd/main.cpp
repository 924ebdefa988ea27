// The execute-node daemon program: one daemon object, run by the frame until it shuts down
// (the frame answers -v alone with the version line every program prints).
#include "startd/Startd.h"

int main(int argc, char** argv) {
  Startd* daemon = new Startd;
  int status = daemon->main(argc, argv);
  // The daemon object is not destroyed: its detached threads (the starters' reaper waits in
  // waitpid, the durable rounds' and the state file's writers wait on its members) still use
  // it. The frame has shut down; the process's end takes the rest.
  return status;
}
