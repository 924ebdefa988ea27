// zqmovejob: moves one job to another cluster of the multicluster through the central
// manager. It prints nothing of its own on success; the library says what failed.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/UsagePieces.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"

namespace {

char cmdName[] = "zqmovejob";

using namespace usage_piece;
constexpr UsagePiece C_OPT{126, " -C"}, CLUSTER_NAME{128, " cluster_name"}, J_OPT{88, " -j"},
    JOB_ID{127, " job_id"};

[[noreturn]] void usage(int status) {
  print_usage_pieces(cmdName, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, C_OPT,
                               CLUSTER_NAME, J_OPT, JOB_ID, CLOSE_BRACE});
  exit(status);
}

[[noreturn]] void help() {
  print_help_pieces(
      cmdName,
      {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, C_OPT, CLUSTER_NAME, J_OPT, JOB_ID,
       CLOSE_BRACE},
      {{HELP_QUESTION},
       {HELP_HELP},
       {HELP_VERSION},
       {C_OPT, CLUSTER_NAME,
        {1, "\n\n     Specifies a single cluster name that the job will be moved to.", 54}},
       {J_OPT, JOB_ID, {2, "\n\n     Specifies a job id to be moved.\n.", 54}}});
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = cmdName;
  ToolPrinterForm form;
  form.zq = true;
  form.err_mask = 0x80000000;
  ToolPrinters printers = tool_printers(cmdName, form);
  tool_check_ascii(argc, argv, cmdName);
  if (tool_asks_usage(argc, argv, 0)) usage(0);

  ZqMoveJobRequest request;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, "v?HC:j:")) != -1) {
    switch (c) {
      case 'H': help();
      case 'v': exit(print_version_line(cmdName) == 0 ? 0 : 1);
      case 'C': request.cluster = optarg; break;
      case 'j': request.job = optarg; break;
      default: usage(1);
    }
  }
  if (request.cluster == nullptr || request.job == nullptr) usage(1);

  ZqError* error = nullptr;
  ZqMoveJobRequest* requests[] = {&request, nullptr};
  // The texts of the move's way, as the daemons send them, and the library's error text go
  // to standard output.
  Printer::setDefPrinter(printers.out);
  const int result = zq_move_job(ZQ_API_VERSION, &error, requests);
  delete[] zq_error(&error, 1);
  delete error;
  tool_release_printers(printers);
  return result == 0 ? 0 : 1;
}
