// The starter program: one daemon object on the single-threaded frame.
#include "starter/Starter.h"

int main(int argc, char** argv) {
  Starter* starter = new Starter(2);
  starter->main(argc, argv);
  delete starter;
  return 0;
}
