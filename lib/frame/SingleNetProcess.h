#pragma once
// The frame of a program that is one process doing one piece of work for its parent (the
// user proxy): no listeners, no frame options. main runs initialize, config, set_sigs and
// startThreads in that order, and the program ends in its own exit; should startThreads
// return, main returns the exit status.
#include "lib/frame/NetProcess.h"

class ZqSingleNetProcess : public ZqNetProcess {
 public:
  explicit ZqSingleNetProcess(int kind) : ZqNetProcess(kind) {}
  int main(int argc, char** argv) override;
  // Ends the process with status (no frame threads to stop).
  void exit(int status) override;
};
