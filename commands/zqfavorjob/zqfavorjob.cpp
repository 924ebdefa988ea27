// zqfavorjob: an administrator has job steps considered ahead of others (favoured), or with
// -u back at their own priority, through the central manager.
#include <stdlib.h>
#include <strings.h>

#include <string>

#include "commands/cmdutil/AdminCheck.h"
#include "commands/cmdutil/JobTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/StepCmdParms.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

JobToolPrinters printers;

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 10, 1, "%1$s: Usage: zqfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
  exit(status);
}

void help() {
  dprintfx(0x83, 10, 2,
           "%1$s: Usage: zqfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error messages.\n\n -u  Unfavors previously favored jobs, requeuing them according to\n     their original priority levels.\n\n joblist\n\n     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n     host   : the name of machine to which the job was submitted.\n              The default is the local machine.\n     jobid  : the job ID assigned to the job when it was submitted\n              using the zqsubmit command. jobid is required.\n     stepid : the step ID assigned to the job when it was submitted\n              using the zqsubmit command. The default is to include\n              all the steps of the job.\n\n",
           MyName);
}

[[noreturn]] void refuse191(const char* mechanism, const char* keyword) {
  tool_refuse_unset_keyword(MyName, mechanism, keyword);
}

// The courtesy check of the invoking user against the security configuration (the central
// manager decides from the proven sender); the TALVEX administrator group, empty without one.
std::string securityCheck(ZqFavorjobCommand* command) {
  static const char* const fn = "std::string securityCheck(ZqFavorjobCommand*)";
  config_read(ZqConfig::configLock(), fn);
  ZqSettings* c = ZqConfig::this_cluster;
  const bool dce = c && c->get_bool("DCE_ENABLEMENT", 0);
  const std::string mechanism = c ? c->get_text("SEC_MECHANISM").data() : "";
  const std::string secGroup = c ? c->get_text("SEC_ADMIN_GROUP").data() : "";
  config_release(ZqConfig::configLock(), fn);
  if (dce) {
    // This build has no DCE services: nobody's DCE identity can be known.
    dprintfx(0x83, 8, 28,
             "%1$s: 2512-190 DCE is enabled for this Zorqen cluster. However, %2$s is unable to "
             "determine your DCE identity. Your DCE credentials may have expired.\n",
             MyName, MyName);
    exit(1);
  }
  if (strcasecmp(mechanism.c_str(), "TALVEX") == 0) {
    if (secGroup.empty()) refuse191("TALVEX", "SEC_ADMIN_GROUP");
    return secGroup;
  }
  if (!user_is_zq_administrator(command->process())) {
    dprintfx(0x83, 1, 18,
             "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n",
             MyName);
    exit(1);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const JobToolTexts texts{usage, help};
  ZqFavorjobCommand* command =
      jobtool_start<ZqFavorjobCommand>(argc, argv, "zqfavorjob", printers, texts);
  const std::string group = securityCheck(command);
  command->verifyConfig();

  bool quiet = false;
  int kind = ZqFavorjobParms::FAVOR;
  PROC_ID* ids = nullptr;
  ZqGetOpt opt(argc, argv, "qu");
  opt.check_valid_optlist();
  char letter = 0;
  while (opt.next(letter) != -1) {
    switch (letter) {
      case 'q': quiet = true; break;
      case 'u': kind = ZqFavorjobParms::UNFAVOR; break;
      case '@': {
        char** cursor = opt.list();
        free(ids);
        ids = nullptr;
        if (!GetProcs(&cursor, &ids)) exit(1);
        break;
      }
      default: usage(1);
    }
  }

  char** steps = nullptr;
  char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, ids);
  free(ids);
  ZqFavorjobParms parms;
  const int bad = parms.setZqFavorjobParms(kind, steps, jobs);
  jobtool_free_list(steps);
  jobtool_free_list(jobs);
  if (bad != 0) usage(1);
  const int result = command->sendTransaction(&parms, 2);
  Printer::setDefPrinter(printers.out);
  if (result == 1) {
    if (!quiet)
      dprintfx(0x83, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", MyName);
    delete command;
    jobtool_close_printers(printers);
    return 0;
  }
  if (result == -1)
    dprintfx(0x83, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Zorqen cluster. Only members of the %3$s "
             "group %4$s are permitted to issue this command.\n",
             MyName, "TALVEX", "UNIX", group.c_str());
  if (!quiet)
    dprintfx(0x83, 10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n",
             MyName);
  delete command;
  jobtool_close_printers(printers);
  return 1;
}
