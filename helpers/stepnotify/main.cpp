// zqstepnotify: the monitor program that `zqsubmit -s` names for a job. The job queue daemon
// runs it as the job's owner when a step starts running and when it ends, with the step id,
// the waiting tool's "host:port", the state's name and the completion code; a step that is
// done for good is told to the tool with one notice.
#include <cstdio>
#include <cstring>

#include "lib/query/ApiProcess.h"
#include "lib/query/StepNotice.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-v") == 0) return print_version_line("zqstepnotify") == 0 ? 0 : 1;
  if (argc < 4) {
    fprintf(stderr, "Usage: zqstepnotify <step id> <host:port> <state> [<completion code>]\n");
    return 1;
  }
  if (!step_notice_final_state(argv[3])) return 0;
  // The configuration names this machine's munged; what the library says of it is not ours
  // to show (the daemon logs what the program prints).
  Printer::setDefPrinter(nullptr);
  try {
    ApiProcess::create(0);
  } catch (ZqError* e) {
    delete e;
  }
  string why;
  if (step_notice_send(argv[2], why) != 0) {
    fprintf(stderr, "zqstepnotify: step %s: %s.\n", argv[1], why.data());
    return 1;
  }
  return 0;
}
