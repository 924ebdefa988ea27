// zqcancel: removes job steps, chosen by job and step ids or by users and submitting hosts,
// through the central manager; -f has an administrator's machines that went down cleaned.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/cmdutil/JobTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/StepCmdParms.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

JobToolPrinters printers;

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 5, 1,
           "%1$s: Usage: zqcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
           "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
           MyName);
  exit(status);
}

void help() {
  dprintfx(0x83, 5, 2,
           "%1$s: Usage: zqcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] [<joblist>] }\n\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command.\n\n -f hostlist\n\n     Forces all jobs that are running on the machines in the hostlist\n     to be vacated.  Those machines in the hostlist are then marked as\n     \"Down\" in the Zorqen cluster.  The hostlist for the -f\n     option should only specify machines that have gone down and should\n     only be used for those machines that still have jobs displayed in\n     the Zorqen queue.\n\n     The -f option is intended to be used by administrators for cleanup\n     and recovery after a machine has permanently crashed or was\n     inadvertently removed from the cluster before all activity has\n     quiesced.  If you need to return the machine to the cluster later,\n     you must clear all files from the spool and execute directory of\n     the machines in the hostlist.\n\n -q  Specifies quiet mode: print no messages other than error messages.\n\n -X cluster_name\n\n     Indicates that the jobs will be cancelled in the \n     remote cluster specified by cluster_name.\n\n -u userlist\n\n     Is a blank-delimited list of users. When used with\n     the -h option, only the user's jobs monitored on the\n     machines in the hostlist are cancelled. When used alone, only\n     the user's jobs monitored by the machine issuing the command\n     are cancelled.\n\n -h hostlist\n\n     Is a blank-delimited list of machine names. All jobs\n     monitored on machines in this list are cancelled. When issued\n     with the -u option, the user list is used to further select jobs\n     for cancellation.\n\n joblist\n\n     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n     host   : the name of machine to which the job was submitted.\n              The default is the local machine.\n     jobid  : the job ID assigned to the job when it was submitted\n              using the zqsubmit command. jobid is required.\n     stepid : the step ID assigned to the job when it was submitted\n              using the zqsubmit command. The default is to include\n              all the steps of the job.\n\n     NOTE: When the -h flag is specified by a Zorqen\n     administrator, all jobs submitted by this administrator are\n     cancelled, unless the -u option is also specified, in which case\n     all jobs both submitted by users in user list and monitored on\n     machines in host list are cancelled.\n\n",
           MyName);
}

}  // namespace

int main(int argc, char** argv) {
  const JobToolTexts texts{usage, help};
  ZqCancelCommand* command = jobtool_start<ZqCancelCommand>(argc, argv, "zqcancel", printers, texts);

  JobSelection sel;
  bool clean = false;
  jobtool_read_options(argc, argv, "qf^h^u^o:X:", sel, texts, [&](char letter, ZqGetOpt& opt) {
    if (letter != 'f') return false;
    sel.selection = true;
    clean = true;
    if (opt.listsize() > 0) {
      char** cursor = opt.list();
      sel.setHosts(GetHosts(&cursor, 1));
    }
    return true;
  });
  // Names for another cluster are that cluster's: they go as typed.
  if (sel.remote) sel.useTypedHosts();
  if (sel.remote && sel.users && !sel.hosts && !isThisMyLocalCluster(sel.cluster.c_str())) {
    dprintfx(1,
             "%1$s: The hostlist must be specified when the cluster name and the userlist are "
             "specified.\n",
             MyName);
    usage(1);
  }
  if (!sel.has_ids()) {
    if (!sel.selection) {
      dprintfx(0x81, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
               MyName);
      usage(1);
    }
    if (!sel.users) {
      if (!sel.hosts) usage(1);
      sel.setUsers(create_new_list(const_cast<char*>(jobtool_login_name().c_str())));
    }
    if (!sel.hosts) {
      sel.setHosts(create_new_list(OfficialHostname));
    }
  }

  int result = 0;
  bool sent = false;
  if (clean) {
    MyName = const_cast<char*>("zqcancel -f");
    if (!user_is_zq_administrator(command->process())) {
      dprintfx(0x83, 1, 18,
               "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this "
               "command.\n",
               MyName);
      exit(1);
    }
    Vector<string> hosts(0, 5);
    for (char** h = sel.hosts; h && *h; ++h) hosts.insert(string(*h));
    if (hosts.size() > 0) {
      result = command->sendTransaction(&hosts);
      sent = true;
    }
  }
  if (!sent) {
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, sel.ids);
    ZqCancelParms parms;
    const int bad = parms.setZqCancelParms(sel.users, sel.hosts, steps, jobs);
    jobtool_free_list(steps);
    jobtool_free_list(jobs);
    if (bad != 0) usage(1);
    result = sel.remote ? sendRemoteCommand(&parms, sel.cluster.c_str())
                        : command->sendTransaction(&parms, 2, nullptr);
  }

  if (result == 1) {
    if (!sel.quiet) {
      Printer::setDefPrinter(printers.out);
      dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n",
               MyName);
    }
    delete command;
    jobtool_close_printers(printers);
    return 0;
  }
  Printer::setDefPrinter(printers.out);
  if (result == -1) {
    if (clean)
      dprintfx(0x83, 1, 18,
               "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this "
               "command.\n",
               MyName);
    else
      dprintfx(0x83, 1, 38,
               "%1$s: You are not authorized to issue this command. Only the owner of the job "
               "or the Zorqen administrator may issue the %2$s command.\n",
               MyName, MyName);
  }
  // A refusal is not sent either.
  if (!sel.quiet)
    dprintfx(0x83, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n",
             MyName);
  delete command;
  jobtool_close_printers(printers);
  return 1;
}
