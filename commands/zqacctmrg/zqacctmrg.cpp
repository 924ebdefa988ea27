// zqacctmrg: gathers the job (or, with -R, the reservation) history of the job queue daemons
// into one new global history file, globalhist.YYYYMMDDHHmm, in the GLOBAL_HISTORY directory
// or the one -d names. Every machine is tried; the tool fails when any transfer failed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil/AdminCheck.h"
#include "commands/cmdutil/ToolStart.h"
#include "commands/zqacctmrg/AcctMrgCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Version.h"

namespace {

const char* const NAME = "zqacctmrg";

void usage() {
  dprintfx(0x83, 3, 1,
           "%1$s: Usage: zqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", NAME);
}

void help() {
  dprintfx(0x83, 3, 8,
           "%1$s: Usage: zqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n"
           "Options:\n"
           "  -?  Provides a short usage message.\n"
           "  -H  Provides extended help information.\n"
           "  -v  Outputs the name of the command, release number, service level, service\n"
           "      level date, and operating system used to build the command.\n"
           "  -R  Collects reservation history rather than job history.\n"
           "  -h hostlist\n"
           "      Is a blank delimited list of machines to collect the history from. By\n"
           "      default the history is collected from all machines in the Zorqen cluster.\n"
           "  -d directory\n"
           "      Is the directory of the new global history file. By default it is the\n"
           "      directory that the GLOBAL_HISTORY keyword of the configuration file names.\n"
           "\n"
           "  zqacctmrg merges the history files of the machines into a single history file\n"
           "  named globalhist.YYYYMMDDHHmm, or reservation_globalhist.YYYYMMDDHHmm with -R.\n"
           "  By default it collects from all machines of the administration file.\n",
           NAME);
}

}  // namespace

int main(int argc, char** argv) {
  const ToolPrinterForm form{.discard = true};
  const ToolPrinters printers = tool_start(argc, argv, NAME, form);
  Printer* out = printers.out;
  if (tool_asks_usage(argc, argv, 1)) {
    usage();
    exit(0);
  }
  bool reservations = false, have_dir = false, have_hosts = false;
  std::string dir;
  std::vector<std::string> hosts;
  opterr = 0;
  int c;
  // "+": no reordering, so that the words after -h are read as its hosts in place.
  while ((c = getopt(argc, argv, "+H?vRh:d:")) != -1) {
    switch (c) {
      case 'H':
        help();
        exit(0);
      case 'v':
        exit(print_version_line(NAME) == 0 ? 0 : 1);
      case 'R':
        reservations = true;
        break;
      case 'h':
        have_hosts = true;
        hosts.clear();
        if (optarg[0] != '\0') hosts.emplace_back(optarg);
        while (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0')
          hosts.emplace_back(argv[optind++]);
        break;
      case 'd':
        have_dir = true;
        dir = optarg;
        break;
      case '?':
        usage();
        exit(optopt == '?' ? 0 : 1);
      default:
        usage();
        exit(1);
    }
  }
  if (optind < argc) {
    usage();
    exit(1);
  }

  // The library's messages while it reads the configuration are not the tool's.
  AcctMrgCommand* cmd = nullptr;
  tool_make_or_exit(printers.discard, out, [&] { cmd = new AcctMrgCommand(NAME, reservations); });

  ZqSettings* cluster = ZqConfig::this_cluster;
  const string mech = cluster->get_text("SEC_MECHANISM");
  if (cluster->get_bool("DCE_ENABLEMENT", 0)) {
    const char* key = stricmp(mech.data(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
    if (cluster->get_text(key).length() == 0) tool_refuse_unset_keyword(NAME, "DCE", key);
  }
  if (stricmp(mech.data(), "TALVEX") == 0 && cluster->get_text("SEC_ADMIN_GROUP").length() == 0)
    tool_refuse_unset_keyword(NAME, "TALVEX", "SEC_ADMIN_GROUP");

  // The courtesy check: the job queue daemons decide from the proven sender.
  if (tool_admin_refusal(cmd->verifyConfig(), NAME)) exit(1);
  if (have_dir) cmd->directory = dir;
  if (cmd->directory.empty()) {
    dprintfx(0x83, 3, 7,
             "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not "
             "specify output directory.\n",
             NAME);
    exit(1);
  }

  if (!have_hosts) {
    SimpleVector<string> names;
    if (ZqConfig::machine_list(names) < 0) {
      dprintfx(0x83, 1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", NAME);
      exit(1);
    }
    for (int i = 0; i < names.size(); ++i)
      if (names[i].length() && strcmpx(names[i].data(), "default") != 0) hosts.emplace_back(names[i].data());
  }
  for (std::string& h : hosts) {
    string full(h.c_str());
    formFullHostname(full);
    h = full.data();
  }

  cmd->buildFileName();
  if (const int err = cmd->createFile()) {
    dprintfx(0x83, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n", NAME,
             cmd->fileName.c_str(), err);
    // A merge is never added to another one's file.
    if (err == EEXIST)
      dprintfx(3, "%s: %s exists already; run the merge again in the next minute.\n", NAME,
               cmd->fileName.c_str());
    exit(1);
  }

  int failed = 0;
  for (const std::string& h : hosts) {
    // What the library logs of the connection is not the tool's output.
    Printer::setDefPrinter(printers.discard);
    const int rc = cmd->sendTransaction(AcctMrgCommand::DAEMON_SCHEDD, h.c_str());
    Printer::setDefPrinter(out);
    switch (rc) {
      case AcctMrgCommand::TRANSFERRED:
        dprintfx(0x83, 3, 9, "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n",
                 NAME, h.c_str(), static_cast<unsigned long long>(cmd->bytesReceived));
        break;
      case AcctMrgCommand::SEND_FAILED:
        dprintfx(0x83, 1, 12, "%1$s: 2512-017 Command transmission to Zorq_schedd on host %2$s failed.\n",
                 NAME, h.c_str());
        failed = 1;
        break;
      case AcctMrgCommand::NO_SPACE:
        dprintfx(0x83, 3, 5,
                 "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
                 NAME, cmd->fileName.c_str(), h.c_str());
        failed = 1;
        break;
      case AcctMrgCommand::EMPTY:
        dprintfx(0x83, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", NAME, h.c_str());
        break;
      case AcctMrgCommand::NO_HISTORY:
        dprintfx(0x83, 3, 2, "%1$s: No history file is available on host %2$s.\n", NAME, h.c_str());
        break;
      case AcctMrgCommand::RECEIVE_FAILED:
        dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", NAME, h.c_str());
        failed = 1;
        break;
      default:
        dprintfx(0x83, 1, 15, "%1$s: 2512-021 Cannot connect to Zorq_schedd on host %2$s.\n", NAME,
                 h.c_str());
        failed = 1;
    }
    if (!cmd->why.empty()) dprintfx(3, "%s: %s: %s.\n", NAME, h.c_str(), cmd->why.c_str());
  }
  cmd->finish();
  delete cmd;
  exit(failed);
}
