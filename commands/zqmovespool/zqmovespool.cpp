// zqmovespool: moves the job records of a lost job queue daemon's spool directory to the job
// queue daemon of another machine, and reports each job whose records were not transferred.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/UsagePieces.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqMoveSpool.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

const char* const NAME = "zqmovespool";
constexpr UsagePiece DIR_OPTION{82, " -d"}, DIRECTORY{155, " directory"}, HOST_OPTION{86, " -h"},
    HOSTNAME{154, " hostname"};
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;

void usage() {
  using namespace usage_piece;
  print_usage_pieces(NAME, {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, DIR_OPTION,
                            DIRECTORY, CLOSE, HOST_OPTION, HOSTNAME, CLOSE_BRACE});
}

void help() {
  using namespace usage_piece;
  print_help_pieces(NAME,
                    {OPEN_BRACE, QUESTION, BAR, HELP, BAR, VERSION, BAR, OPEN, DIR_OPTION,
                     DIRECTORY, CLOSE, HOST_OPTION, HOSTNAME, CLOSE_BRACE},
                    {{HELP_QUESTION},
                     {HELP_HELP},
                     {HELP_VERSION},
                     {DIR_OPTION, DIRECTORY, {156, "\n\n     Specifies a directory name."}},
                     {HOST_OPTION, HOSTNAME, {157, "\n\n     Specifies a single hostname."}}});
}

// The library's report on one job.
int zq_print_job_status(char* job, int failed, void** error) {
  ZqError** e = reinterpret_cast<ZqError**>(error);
  char* text = nullptr;
  if (failed) {
    Printer::setDefPrinter(severe_printer);
    text = zq_error(e, 2);
    Printer::setDefPrinter(out_printer);
    dprintfx(0x83, 58, 4, "The records for job %1$s were not transferred.\n", job);
  } else {
    Printer::setDefPrinter(out_printer);
    text = zq_error(e, 1);
  }
  delete[] text;
  Printer::setDefPrinter(severe_printer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ToolPrinters printers = tool_printers(NAME);
  out_printer = printers.out;
  severe_printer = printers.err;
  tool_check_ascii(argc, argv, NAME);
  std::string host, directory;
  bool have_host = false, have_directory = false;
  {
    ZqGetOpt opts(argc, argv, "?Hqvh:d:", ' ');
    char letter = 0;
    while (opts.next(letter) != -1) {
      switch (letter) {
        case '?':
          usage();
          exit(0);
        case 'H':
          help();
          exit(0);
        case 'v':
          exit(print_version_line(NAME) == 0 ? 0 : 1);
        case 'q':
          break;
        case 'h':
          have_host = opts.value() != nullptr;
          host = have_host ? opts.value() : "";
          break;
        case 'd':
          have_directory = opts.value() != nullptr;
          directory = have_directory ? opts.value() : "";
          break;
        default:
          usage();
          exit(1);
      }
    }
  }
  if (!have_host || host.empty()) {
    usage();
    exit(1);
  }
  if (!have_directory) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      char buf[128];
      dprintfx(0x83, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", NAME,
               zq_linux_strerror_r(errno, buf, sizeof buf));
      exit(1);
    }
    directory = cwd;
  }
  dprintfx(0x83, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n",
           directory.c_str(), host.c_str());

  char* hosts[] = {host.data(), nullptr};
  ZqMoveSpoolRequest request;
  request.hosts = hosts;
  request.spool = directory.data();
  ZqMoveSpoolRequest* requests[] = {&request, nullptr};
  ZqError* error = nullptr;
  Printer::setDefPrinter(severe_printer);
  const int rc = zq_move_spool(ZQ_API_VERSION, requests, zq_print_job_status, &error);
  Printer::setDefPrinter(out_printer);
  if (rc != 0) {
    delete[] zq_error(&error, 1);
  } else {
    dprintfx(0x83, 58, 3, "The transfer is complete.\n");
  }
  delete error;
  Printer::setDefPrinter(nullptr);
  out_printer->rel_ref();
  severe_printer->rel_ref();
  exit(rc != 0 ? 1 : 0);
}
