// The negotiator program: one daemon object, run by the frame until it shuts down.
#include "cm/daemon/cm.h"

int main(int argc, char** argv) {
  cm* daemon = new cm;
  int status = daemon->main(argc, argv);
  daemon->releaseSteps();
  delete daemon;
  return status;
}
