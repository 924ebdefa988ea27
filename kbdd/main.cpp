// The keyboard idle daemon program: one daemon object, run by the frame until a signal ends
// it.
#include "kbdd/Kbdd.h"

int main(int argc, char** argv) {
  Kbdd* daemon = new Kbdd(1);
  daemon->main(argc, argv);
  delete daemon;
  return 0;
}
