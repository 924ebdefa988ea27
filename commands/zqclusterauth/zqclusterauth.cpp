// zqclusterauth: creates the cluster's authentication material (a key pair, a certificate
// and the directory of authorized keys) through the library.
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

const char* const NAME = "zqclusterauth";
constexpr UsagePiece CREATE{129, " -k"};

void usage() {
  using namespace usage_piece;
  print_usage_pieces(NAME, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, CREATE, CLOSE_BRACE});
}

void help() {
  using namespace usage_piece;
  print_help_pieces(NAME, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, CREATE, CLOSE_BRACE},
                    {{HELP_QUESTION},
                     {HELP_HELP},
                     {HELP_VERSION},
                     {CREATE,
                      {5,
                       "  Creates a public and private key, a security certificate,\n     and a "
                       "directory for authorized keys.",
                       54}}});
}

}  // namespace

int main(int argc, char** argv) {
  const ToolPrinters printers = tool_start(argc, argv, NAME, ToolPrinterForm{});
  Printer* out = printers.out;
  Printer* err = printers.err;
  if (tool_asks_usage(argc, argv, 1)) {
    usage();
    exit(0);
  }
  opterr = 0;
  int create = 0, c;
  while ((c = getopt(argc, argv, "v?Hk")) != -1) {
    switch (c) {
      case 'H':
        help();
        exit(0);
      case 'v':
        exit(print_version_line(NAME) == 0 ? 0 : 1);
      case 'k':
        ++create;
        break;
      default:
        usage();
        exit(1);
    }
  }
  if (create != 1 || optind < argc) {
    usage();
    exit(1);
  }
  ZqClusterAuthRequest request;
  ZqClusterAuthRequest* requests[] = {&request, nullptr};
  ZqError* error = nullptr;
  // What the library prints while it works goes to standard error.
  Printer::setDefPrinter(err);
  const int rc = zq_cluster_auth(ZQ_API_VERSION, &error, requests);
  Printer::setDefPrinter(out);
  if (error) {
    delete[] zq_error(&error, 1);
    delete error;
  }
  exit(rc == 0 ? 0 : 1);
}
