// zqpreempt: an administrator has the central manager preempt job steps by a method, or
// resume steps preempted by suspension; the steps are chosen by a job list or by users and
// hosts. The exit status is the library call's result.
#include <stdlib.h>

#include "commands/cmdutil/JobTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/ZqGetOpt.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

const char* const NAME = "zqpreempt";

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 39, 2,
           "Usage: zqpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h "
           "hostlist] | [joblist] }\n");
  exit(status);
}

void help() {
  dprintfx(0x83, 39, 3,
           "Usage: zqpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n\n\t        Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  Provides extended help information.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        service level date, and operating system used to build the command.\n\n\t        -q  Specifies quiet mode: print no messages other than error messages.\n\n\t        -r  Resume the specified preempted job steps. This option is valid\n\t        only for job steps that were preempted with the suspend method.\n\n\t        -m  Specifies one of the following  preempt methods:\n\t        su - suspend (default)\n\t        vc - vacate\n\t        rm - remove\n\t        sh - system hold\n\t        uh - user hold\n\t        -u  userlist\n\n\t        Is a blank-delimited list of users. When used with\n\t        the -h option, only the user's jobs monitored on the\n\t        machines in the hostlist are preempted or resumed. When\n\t        used alone, only the user's jobs monitored by the machine\n\t        issuing the command are preempted or resumed.\n\n\t        -h  hostlist\n\n\t        Is a blank-delimited list of machine names. All jobs\n\t        monitored on machines in this list are preempted or resumed.\n\t        When issued with the -u option, the user list is used to\n\t        further select jobs to be preempted or resumed.\n\n\t        joblist\n\n\t        Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n\t        host   : the name of machine to which the job was submitted.\n\t        The default is the local machine.\n\t        jobid  : the job ID assigned to the job when it was submitted\n\t        using the zqsubmit command. jobid is required.\n\t        stepid : the step ID assigned to the job when it was submitted\n\t        using the zqsubmit command. The default is to include\n\t        all the steps of the job.\n\n\t        NOTE: When the -h flag is specified, all jobs submitted by\n\t        this user are preempted or resumed, unless the -u option is\n\t        also specified, in which case all jobs both submitted by\n\t        users in user list and monitored on machines in host list are\n\t        are preempted or resumed.\n");
}

// The tool's refusals end with -1.
const int FAILED = -1;

}  // namespace

int main(int argc, char** argv) {
  MyName = const_cast<char*>(NAME);
  ToolPrinterForm form;
  form.err = false;
  form.discard = true;
  ToolPrinters printers = tool_printers(NAME, form);
  tool_check_ascii(argc, argv, NAME, FAILED);
  // The short usage of the first pass ends with status 1 here.
  tool_first_pass(argc, argv, {[](int) { usage(1); }, help, nullptr});

  ApiProcess* process = nullptr;
  tool_make_or_exit(printers.out, printers.out, [&] { process = ApiProcess::create(1); });
  if (!process->configured()) {
    zq_print_no_config(NAME);
    exit(FAILED);
  }
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  if (local.isScaleAcrossMain()) {
    dprintfx(0x83, 1, 164,
             "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not "
             "support this command.\n",
             NAME);
    exit(FAILED);
  }

  ZqPreemptRequest request;
  bool quiet = false;
  int selecting = 0;
  ZqGetOpt opt(argc, argv, "qrm:h^u^");
  opt.check_valid_optlist();
  char letter = 0;
  while (opt.next(letter) != -1) {
    switch (letter) {
      case 'q': quiet = true; break;
      case 'r':
        request.action = 1;
        ++selecting;
        break;
      case 'm': {
        const int method = ZqPreemptParms::preemptMethodEnum(opt.value());
        if (method < 0) usage(FAILED);
        request.method = method;
        ++selecting;
        break;
      }
      case 'u':
      case 'h': {
        if (opt.listsize() == 0) usage(FAILED);
        char** cursor = opt.list();
        char**& list = letter == 'u' ? request.users : request.hosts;
        jobtool_free_list(list);
        list = GetStrings(&cursor);
        if (list == nullptr) exit(FAILED);
        ++selecting;
        break;
      }
      case '@': {
        char** cursor = opt.list();
        jobtool_free_list(request.jobs);
        request.jobs = GetStrings(&cursor);
        if (request.jobs == nullptr) exit(FAILED);
        ++selecting;
        break;
      }
      default: usage(FAILED);
    }
  }
  if (selecting == 0) usage(FAILED);

  ZqError* error = nullptr;
  ZqPreemptRequest* requests[] = {&request, nullptr};
  const int result = zq_preempt_jobs(ZQ_API_VERSION, &error, requests);
  if (result == 0) {
    if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorqen.\n", NAME);
  } else {
    delete[] zq_error(&error, 1);
    if (!quiet) dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorqen.\n", NAME);
  }
  delete error;
  jobtool_free_list(request.users);
  jobtool_free_list(request.hosts);
  jobtool_free_list(request.jobs);
  tool_release_printers(printers);
  // A result whose low eight bits are 0 must still tell the shell of the failure.
  return result == 0 ? 0 : (result & 0xff) != 0 ? result & 0xff : 1;
}
