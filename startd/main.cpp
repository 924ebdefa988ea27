// The execute-node daemon program: one daemon object, run by the frame until it shuts down
// (the frame answers -v alone with the version line every program prints).
#include "startd/Startd.h"

int main(int argc, char** argv) {
  Startd* daemon = new Startd;
  int status = daemon->main(argc, argv);
  delete daemon;
  return status;
}
