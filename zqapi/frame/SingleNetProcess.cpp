#include "lib/frame/SingleNetProcess.h"

#include <cstdlib>

int ZqSingleNetProcess::main(int argc, char** argv) {
  initialize(argc, argv);
  config();
  set_sigs();
  startThreads();
  return exit_status_;
}

void ZqSingleNetProcess::exit(int status) {
  exit_status_ = status;
  ::exit(status);
}
