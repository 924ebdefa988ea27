// zqrunscheduler: asks the central manager to run a scheduling cycle now.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/UsagePieces.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"

namespace {

// Sends one zq_run_scheduler request and tells by message and exit status whether it went out.
// main lets tool_start and tool_asks_usage look at the command line first and then reads the
// options with getopt; -H and -v end the program at once, without a request.
const char* const NAME = "zqrunscheduler";
constexpr UsagePiece QUIET{65, " -q"};

void usage() {
  using namespace usage_piece;
  print_usage_pieces(NAME, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, QUIET,
                            CLOSE, CLOSE_BRACE});
}

void help() {
  using namespace usage_piece;
  print_help_pieces(
      NAME, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, QUIET, CLOSE, CLOSE_BRACE},
      {{HELP_QUESTION},
       {HELP_HELP},
       {HELP_VERSION},
       {{66, " -q  Specifies quiet mode: print no messages other than error messages."}}});
}

}  // namespace

int main(int argc, char** argv) {
  const ToolPrinters printers = tool_start(argc, argv, NAME, ToolPrinterForm{});
  Printer* out = printers.out;
  // Has to come before the getopt loop: there '?' also stands for an unknown letter and ends with
  // status 1, not 0.
  if (tool_asks_usage(argc, argv, 1)) {
    usage();
    exit(0);
  }
  // Silences getopt's own messages, which leaves the usage text as the answer to a bad option.
  opterr = 0;
  int quiet = 0, c;
  while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1) {
    switch (c) {
      case 'H':
        help();
        exit(0);
      case 'v':
        exit(print_version_line(NAME) == 0 ? 0 : 1);
      case 'q':
        quiet = 1;
        break;
      default:
        usage();
        exit(1);
    }
  }
  if (optind < argc) {
    usage();
    exit(1);
  }
  ZqError* error = nullptr;
  if (zq_run_scheduler(ZQ_API_VERSION, &error) != 0) {
    delete[] zq_error(&error, 1);
    delete error;
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorqen.\n", NAME);
    exit(1);
  }
  if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorqen.\n", NAME);
  out->rel_ref();
  exit(0);
}
