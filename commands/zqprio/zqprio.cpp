// zqprio: sets the user priority of job steps (-p n) or moves it by an amount (+n, -n),
// through the central manager. The arguments are scanned by hand: a negative amount looks
// like an option.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "commands/cmdutil/JobTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/StepCmdParms.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/Version.h"

namespace {

JobToolPrinters printers;

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 13, 1,
           "%1$s: Usage: zqprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
           "-<integer> | -p <priority>] <joblist> }\n",
           MyName);
  exit(status);
}

[[noreturn]] void help() {
  dprintfx(0x83, 13, 2,
           "%1$s: Usage: zqprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] <joblist> }\n\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error\n     messages.\n\n -X cluster_name\n\n     Indicates that the user priority of the job steps should be changed\n     in the remote cluster specified by cluster_name.\n\n +/- integer\n\n     Operates on the current priority of the job step, making it\n     higher(closer to execution) or lower (further from execution)\n     by adding or subtracting the value of integer.\n\n -p  priority\n\n     Is the new absolute value for priority. The valid range is\n     0-100 (inclusive) where 0 is the lowest possible priority and\n     100 is highest.\n\n joblist\n\n     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n     host   : the name of machine to which the job was submitted.\n              The default is the local machine.\n     jobid  : the job ID assigned to the job when it was submitted\n              using the zqsubmit command. jobid is required.\n     stepid : the step ID assigned to the job when it was submitted\n              using the zqsubmit command. The default is to include\n              all the steps of the job.\n\n",
           MyName);
  exit(0);
}

[[noreturn]] void version() { exit(print_version_line(MyName) == 0 ? 0 : 1); }

// -?, -H and -v at the start of an argument.
void answerFirst(const char* arg) {
  if (strncmp(arg, "-?", 2) == 0) usage(0);
  if (strncmp(arg, "-H", 2) == 0) help();
  if (strncmp(arg, "-v", 2) == 0) version();
}

// Every character after the sign a digit; the value of the whole text, sign and all.
int amount(const char* arg, bool absolute) {
  const char* digits = absolute ? arg : arg + 1;
  if (!absolute && *digits == '\0') {
    dprintfx(0x83, 13, 5,
             "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority "
             "adjustment specification.\n",
             MyName);
    usage(1);
  }
  if (*digits == '\0') usage(1);
  for (const char* c = digits; *c; ++c)
    if (!isdigit(static_cast<unsigned char>(*c))) usage(1);
  int err = 0;
  const int value = atoi32x(arg, &err);
  if (err != 0) usage(1);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ToolPrinterForm form;
  form.err = false;
  form.discard = true;
  printers = tool_start(argc, argv, "zqprio", form);
  if (argc < 2) usage(1);
  answerFirst(argv[1]);
  ZqPrioCommand* command = nullptr;
  jobtool_make_command(printers, [&] { command = new ZqPrioCommand(MyName); });
  command->verifyConfig();

  bool quiet = false, remote = false, given = false;
  std::string cluster;
  int kind = ZqPrioParms::PRIO_ABSOLUTE, value = 0;
  PROC_ID* ids = nullptr;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '+') {
      // This one and all that follow are the job list.
      char** cursor = argv + i;
      if (!GetProcs(&cursor, &ids)) exit(1);
      break;
    }
    if (arg[0] == '+') {
      if (given) usage(1);
      value = amount(arg, false);
      kind = ZqPrioParms::PRIO_ADJUST;
      given = true;
      continue;
    }
    switch (arg[1]) {
      case '?':
      case 'H':
      case 'v':
        answerFirst(arg);
        break;
      case 'q':
        quiet = true;
        break;
      case 'X': {
        const char* name = i + 1 < argc ? argv[i + 1] : nullptr;
        if (name == nullptr || name[0] == '-') {
          dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                   MyName);
          usage(1);
        }
        if (strcmp(name, "all") == 0 || strcmp(name, "any") == 0) {
          dprintfx(0x83, 1, 136,
                   "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                   MyName, name);
          usage(1);
        }
        remote = true;
        cluster = name;
        ++i;
        break;
      }
      case 'o':
        usage(1);
      case 'p':
        if (given || i + 1 >= argc) usage(1);
        value = amount(argv[++i], true);
        kind = ZqPrioParms::PRIO_ABSOLUTE;
        given = true;
        break;
      default:
        // A negative amount.
        if (given) usage(1);
        value = amount(arg, false);
        kind = ZqPrioParms::PRIO_ADJUST;
        given = true;
    }
  }
  if (ids == nullptr || ids[0].job_number == 0 || !given) usage(1);

  char** steps = nullptr;
  char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, ids);
  ZqPrioParms parms;
  const int bad = parms.setZqPrioParms(kind, value, steps, jobs);
  jobtool_free_list(steps);
  jobtool_free_list(jobs);
  if (bad != 0) usage(1);
  const int result = remote ? sendRemoteCommand(&parms, cluster.c_str())
                            : command->sendTransaction(&parms, 2, nullptr);
  Printer::setDefPrinter(printers.out);
  if (result == 1) {
    free(ids);
    if (!quiet)
      dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
    delete command;
    jobtool_close_printers(printers);
    return 0;
  }
  // The central manager refuses alike a request that named nothing it knows: those ids are
  // told as unknown, and only a refusal of known steps as one of authority.
  const std::vector<std::string> unknown =
      result == -1 && !remote ? jobtool_unknown_ids(ids) : std::vector<std::string>();
  for (const std::string& u : unknown)
    dprintfx(3, "%1$s: The job step or job %2$s is not known to the central manager.\n", MyName, u.c_str());
  if (result == -1 && unknown.empty())
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the "
             "Zorqen administrator may issue the %2$s command.\n",
             MyName, MyName);
  free(ids);
  if (!quiet)
    dprintfx(0x83, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n",
             MyName);
  delete command;
  jobtool_close_printers(printers);
  return 1;
}
