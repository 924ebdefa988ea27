// zq_vesk-checkpoint jobid directory [-k]: takes one checkpoint of a job through the
// checkpoint product into directory, then points the parent's "ckpt_current" at it.
// Exit status: 0 done, 1 the product failed (or SIGINT aborted the checkpoint), 2 wrong
// arguments, 3 the directory, the library or the link failed.
#include <signal.h>

#include <cstring>
#include <string>

#include "helpers/vesk/CkptDir.h"
#include "helpers/vesk/VeskCommon.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

// SIGINT (the master's abort of the checkpoint) ends the checkpoint as a failure of the
// product's call: exit status 1, and the directory never becomes the current checkpoint.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

int abortedCheckpoint() {
  vesk::errorMessage("vesk_checkpoint returns \"%s\" (%s)\n", "VESK_EINTR", "the checkpoint was interrupted");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::cmdName = "zq_vesk-checkpoint";
  vesk::refuseRoot(3);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  vesk::setupPrinters();
  if (argc != 3 && argc != 4) {
    vesk::errorMessage("Incorrect parameters passed (received %d args).\n", argc);
    return 2;
  }
  if (argv[1][0] == '\0') {
    vesk::errorMessage("First argument must be the jobid.\n");
    return 2;
  }
  if (argv[2][0] == '\0') {
    vesk::errorMessage("Second argument must be the checkpoint directory .\n");
    return 2;
  }
  const char* jobid = argv[1];
  const std::string dir = argv[2];
  dprintfx(1, "jobid is %s.\n", jobid);
  dprintfx(1, "checkpoint directory is %s.\n", dir.c_str());
  const char* option = nullptr;
  if (argc == 4 && strcmp(argv[3], "-k") == 0) {
    option = argv[3];
    dprintfx(1, "option is %s.\n", option);
  }
  try {
    vesk::verifyPath(dir);
    vesk::loadVeskLibrary();
  } catch (ZqError* e) {
    vesk::printError(e);
    return 3;
  }
  if (interrupted) return abortedCheckpoint();
  if (_vesk_failure_t* f = vesk::vesk_func.checkpoint(jobid, dir.c_str(), option, 0, 0)) {
    vesk::errorMessage("vesk_checkpoint returns \"%s\" (%s)\n", f->result ? f->result : "",
             f->explanation ? f->explanation : "");
    return 1;
  }
  if (interrupted) return abortedCheckpoint();
  try {
    vesk::setCurrentLink(dir);
  } catch (ZqError* e) {
    vesk::printError(e);
    return 3;
  }
  vesk::closeVeskLibrary();
  return 0;
}
