// zqctl: the administrator's daemon control tool. It starts the master of the local machine,
// and of other machines by running itself there through the remote shell; it sends the
// control orders (71) to the master of each target machine and purge to their job queue
// daemons; it runs the master's version report.
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/cmdutil/AdminCheck.h"
#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/zqctl/ControlCommand.h"
#include "lib/model/AdminParms.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Version.h"

extern char** environ;

namespace {

const char* const NAME = "zqctl";
int silent = 0;

void short_usage() {
  dprintfx(0x83, 8, 7, "%1$s: Usage: zqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n",
           NAME);
}

void usage() {
  if (silent) return;
  dprintfx(0x83, 8, 16,
           "%1$s: Usage: zqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
           "\t-H means \"display usage\"\n"
           "\t-v means \"display command version\"\n"
           "\t-q means \"display error messages only\"\n"
           "\t-g means \"send command to all machines in the cluster\"\n"
           "\t-h means \"send command to <hostname>\"\n"
           "\tWhere <keyword> is one of\n"
           "\t\t\"version\"\n"
           "\t\t\"start [drained]\"\n"
           "\t\t\"stop\"\n"
           "\t\t\"recycle\"\n"
           "\t\t\"reconfig\"\n"
           "\t\t\"dumplogs\"\n"
           "\t\t\"flush\"\n"
           "\t\t\"suspend\"\n"
           "\t\t\"drain [schedd | startd [<classlist> | avodadures]]\"\n"
           "\t\t\"resume [schedd | startd [<classlist> | avodadures]]\"\n"
           "\t\t\"purge <machinelist>\"\n"
           "\t\t\"capture <eventname>\"\n",
           NAME);
}

[[noreturn]] void incompatible(const char* option, const char* other) {
  dprintfx(0x83, 1, 31,
           "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
           "%3$s.\n",
           NAME, option, other);
  short_usage();
  exit(1);
}

void sigint_handler(int) {}

void pause100ms() {
  timespec t{0, 100000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Words the remote shell hands on: its far side joins them into one command line for a
// shell, so only words that no shell reads as more than one plain word may go.
bool plainWord(const std::string& w, const char* extra) {
  if (w.empty() || w.size() > 1024) return false;
  for (char c : w)
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr(extra, c) != nullptr)) return false;
  return true;
}
bool plainHost(const std::string& h) {
  return h.size() < ZQ_HOSTNAME_LEN && h[0] != '-' && plainWord(h, ".-_");
}
bool plainArgument(const std::string& a) { return plainWord(a, "._,:/@+=-"); }

// Runs argv[0] with argv as its vector, no shell in between, and waits for it. remote: the
// child gets no descriptor of the tool beyond 0 to 2. The wait status, or -1 when the child
// could not be started.
int runChild(const std::vector<std::string>& args, bool remote) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (remote) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void notStarting(const char* host) {
  dprintfx(0x83, 8, 6, "%s: Not starting Zorqen on %s.\n", NAME, host);
}

}  // namespace

int main(int argc, char** argv) {
  const ToolPrinters printers = tool_start(argc, argv, NAME, ToolPrinterForm{});
  Printer* out = printers.out;
  Printer* err = printers.err;
  if (tool_asks_usage(argc, argv, 0)) {
    usage();
    exit(0);
  }

  opterr = 0;
  silent = 0;
  bool gflag = false, hflag = false;
  std::string hostArg;
  int c;
  while ((c = getopt(argc, argv, "h:avgqs?H")) != -1) {
    switch (c) {
      case 'H':
        usage();
        exit(0);
      case 'v':
        exit(print_version_line(NAME) == 0 ? 0 : 1);
      case 'q':
        silent = 1;
        break;
      case 'g':
        if (hflag) incompatible("-g", "-h");
        gflag = true;
        break;
      case 'h':
        if (gflag) incompatible("-h", "-g");
        hflag = true;
        hostArg = optarg ? optarg : "";
        break;
      case 'a':
      case 's':
        usage();
        exit(1);
      default:
        short_usage();
        exit(1);
    }
  }
  if (optind >= argc) {
    usage();
    exit(1);
  }
  for (int i = optind; i < argc; ++i)
    if (argv[i][0] == '-') {
      usage();
      exit(1);
    }
  const std::string keyword = argv[optind];

  // While the configuration loads for a start its messages go to standard error.
  const bool isStart = keyword == "start";
  ControlCommand* cmd = nullptr;
  tool_make_or_exit(isStart ? err : out, out, [&] { cmd = new ControlCommand(NAME); });
  ZqSettings* cluster = ZqConfig::this_cluster;
  ZqSettings* local = ZqConfig::local_machine;
  const string mech = cluster->get_text("SEC_MECHANISM");

  // This build has no DCE services: with DCE enabled nobody's DCE identity can be known.
  if (cluster->get_bool("DCE_ENABLEMENT", 0)) {
    dprintfx(0x83, 8, 28,
             "%1$s: 2512-190 DCE is enabled for this Zorqen cluster. However, %2$s is unable to "
             "determine your DCE identity. Your DCE credentials may have expired.\n",
             NAME, NAME);
    exit(1);
  }
  if (stricmp(mech.data(), "TALVEX") == 0) {
    for (const char* key : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
      if (cluster->get_text(key).length() == 0) tool_refuse_unset_keyword(NAME, "TALVEX", key);
  }

  // The courtesy check: the receiving daemons decide from the proven sender.
  switch (const int rc = cmd->verifyConfig()) {
    case 0:
      break;
    case -1:
    case -2:
      tool_admin_refusal(rc, NAME);
      exit(1);
    case -3:
      if (isStart) break;
      tool_admin_refusal(rc, NAME);
      exit(1);
    case -8:
      dprintfx(0x83, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", NAME,
               cmd->masterProgram.data());
      exit(1);
    default:
      exit(1);
  }

  std::string target;
  if (hflag) {
    string full(hostArg.c_str());
    formFullHostname(full);
    target = full.data();
  } else {
    target = localOfficialHostname();
  }

  auto* parms = new CtlParms(CmdParms::CMD_USER);
  parms->get_ref("zqctl");
  switch (parms->setCtlParms(argc, argv, optind)) {
    case -1:
      dprintfx(0x83, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n",
               NAME);
      usage();
      exit(1);
    case -2:
      dprintfx(0x83, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", NAME,
               keyword.c_str());
      usage();
      exit(1);
    case -3:
      dprintfx(0x83, 8, 12,
               "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", NAME);
      usage();
      exit(1);
    default:
      break;
  }
  const int code = parms->code;

  if ((code == CtlParms::CTL_DRAIN_CLASS || code == CtlParms::CTL_RESUME_CLASS) &&
      !(parms->words.size() > 0 && strcmpx(parms->words[0].data(), "avodadures") == 0)) {
    char* hosts[2] = {strdup(target.c_str()), nullptr};
    const int ok = cmd->verifyClasses(*parms, code == CtlParms::CTL_RESUME_CLASS && hflag ? 1 : 0,
                                      gflag ? nullptr : hosts);
    free(hosts[0]);
    if (ok <= 0) exit(22);
  }

  std::vector<std::string> hosts;
  if (gflag) {
    SimpleVector<string> names;
    ZqConfig::machine_list(names);
    for (int i = 0; i < names.size(); ++i) hosts.push_back(names[i].data());
  } else {
    hosts.push_back(target);
  }

  if (code != CtlParms::CTL_START_DRAINED && code != CtlParms::CTL_VERSION &&
      code != CtlParms::CTL_PURGE) {
    struct sigaction sa {};
    sa.sa_handler = sigint_handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
  }

  std::string rsh = "/usr/bin/rsh";
  const string configured = local->get_text("ZQ_RSH_COMMAND", "default");
  if (strcmpx(configured.data(), "default") != 0) {
    struct stat st;
    if (stat(configured.data(), &st) != 0) {
      dprintfx(0x83, 26, 181,
               "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, "
               "\"%4$s\" is not found on the system.  Please verify that the full path name of "
               "the executable is specified.\n",
               NAME, "ZQ_RSH_COMMAND", configured.data(), configured.data());
      exit(1);
    }
    rsh = configured.data();
  }
  if (hosts.empty()) exit(0);

  const std::string localHost = localOfficialHostname();
  const std::string master = cmd->masterProgram.data();
  const bool authenticate = cluster->get_bool("MACHINE_AUTHENTICATE", 0) != 0;
  SimpleVector<string> machines;
  ZqConfig::machine_list(machines);
  auto listed = [&](Machine* m) {
    for (int i = 0; m && i < machines.size(); ++i)
      if (Machine::nameCompare(m->name().data(), machines[i].data()) == 0) return true;
    return false;
  };
  // What the remote tool is given: the options as parsed (never -g, so a combined option
  // word cannot make the far side address the whole cluster again), the keyword and its words.
  std::vector<std::string> remoteArgs;
  if (silent) remoteArgs.push_back("-q");
  if (hflag) {
    remoteArgs.push_back("-h");
    remoteArgs.push_back(hostArg);
  }
  for (int i = optind; i < argc; ++i) remoteArgs.push_back(argv[i]);
  bool remoteArgsPlain = true;
  for (const std::string& a : remoteArgs) remoteArgsPlain = remoteArgsPlain && plainArgument(a);
  const string bin = local->get_text("BIN");
  const string core = local->get_text("MASTER_COREDIR");
  std::string lang = getenv("LANG") ? getenv("LANG") : "";
  if (!lang.empty() && !plainWord(lang, "._@-")) lang = "C";

  int failed = 0;
  for (const std::string& host : hosts) {
    switch (code) {
      case CtlParms::CTL_PURGE:
        if (cmd->sendTransaction(*parms, ControlCommand::DAEMON_SCHEDD, host.c_str()) == 0 ||
            cmd->errorCode != 0) {
          dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n",
                   NAME, keyword.c_str(), host.c_str());
          ++failed;
          cmd->errorCode = 0;
        } else if (!silent) {
          dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", NAME, keyword.c_str(),
                   host.c_str());
        }
        break;
      case CtlParms::CTL_VERSION: {
        if (host == localHost) {
          if (runChild({master, "-V"}, false) == -1) ++failed;
        } else if (!plainHost(host)) {
          dprintfx(D_ALWAYS | D_NOHEADER, "%s: The host name \"%s\" cannot be given to the remote shell.\n",
                   NAME, host.c_str());
          ++failed;
        } else if (runChild({rsh, host, "-n", "LANG=" + lang, master, "-V"}, true) == -1) {
          ++failed;
        }
        break;
      }
      case CtlParms::CTL_START:
      case CtlParms::CTL_START_DRAINED: {
        if (authenticate) {
          Machine* m = Machine::get_machine(host.c_str());
          if (m == nullptr) {
            dprintfx(0x83, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n",
                     NAME, host.c_str());
            ++failed;
          }
          if (!listed(m)) {
            dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", NAME, host.c_str());
            notStarting(host.c_str());
            continue;
          }
        }
        if (host != localHost) {
          if (!plainHost(host) || !remoteArgsPlain) {
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "%s: The host name or the arguments cannot be given to the remote shell.\n",
                     NAME);
            notStarting(host.c_str());
            ++failed;
            continue;
          }
          std::vector<std::string> args{rsh, host, "-n", std::string(bin.data()) + "/zqctl"};
          args.insert(args.end(), remoteArgs.begin(), remoteArgs.end());
          const int st = runChild(args, true);
          // The remote tool's own failure counts too where the remote shell reports it.
          if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            notStarting(host.c_str());
            ++failed;
          }
          pause100ms();
          break;
        }
        if (!silent)
          dprintfx(0x83, 8, 2, "%1$s: Attempting to start Zorqen on host %2$s\n", NAME,
                   host.c_str());
        std::vector<std::string> args{master};
        if (silent) args.push_back("-q");
        if (code == CtlParms::CTL_START_DRAINED) args.push_back("-d");
        if (core.length() > 0 && strcmpx(core.data(), "/tmp") != 0) {
          args.push_back("-C");
          args.push_back(core.data());
        }
        // The master forks; its started child ends the waiting parent by SIGKILL once its
        // start-up checks passed. Any other end is a master that did not start.
        const int st = runChild(args, false);
        if (st == -1 || !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
          notStarting(host.c_str());
          ++failed;
        }
        break;
      }
      default: {
        const int sent = cmd->sendTransaction(*parms, ControlCommand::DAEMON_MASTER, host.c_str());
        if (sent != 0 && cmd->errorCode == ControlCommand::ERR_NOT_ADMINISTRATOR) {
          if (stricmp(mech.data(), "TALVEX") == 0)
            dprintfx(0x83, 8, 36,
                     "%1$s: 2512-193 %2$s is enabled for this Zorqen cluster. Only members of the "
                     "%3$s group %4$s are permitted to issue this command.\n",
                     NAME, "TALVEX", "UNIX", cluster->get_text("SEC_ADMIN_GROUP").data());
          else
            dprintfx(0x83, 1, 18,
                     "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this "
                     "command.\n",
                     NAME);
          ++failed;
        } else if (sent == 0 || cmd->errorCode != 0) {
          dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n",
                   NAME, keyword.c_str(), host.c_str());
          ++failed;
        } else if (!silent) {
          dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", NAME, keyword.c_str(),
                   host.c_str());
        }
        cmd->errorCode = 0;
        if (code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) pause100ms();
        break;
      }
    }
  }
  parms->rel_ref("zqctl");
  exit(failed != 0 ? 1 : 0);
}
