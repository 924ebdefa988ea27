// zqhold: puts job steps on user hold or (administrators) system hold, or releases them,
// through the central manager; the steps are chosen by job and step ids or by users and
// submitting hosts.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "commands/cmdutil/AdminCheck.h"
#include "commands/cmdutil/JobTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/StepCmdParms.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

// Control runs straight down main: the shared job tool code starts the run and reads the options
// into a JobSelection, while holdType records which kind of hold or release was asked for.
// Selection and kind are then packed into one ZqHoldParms, and that goes either to a remote
// cluster or to the central manager. The group read by adminGroup, and the talvex flag it sets on
// the way, come back only when a local request is turned down and the reason has to be worded. The
// printers held here serve the whole run and are closed last.
JobToolPrinters printers;

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 12, 1,
           "%1$s: Usage: zqhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] "
           "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
           MyName);
  exit(status);
}

// Only prints; ending the run is left to the caller, unlike usage, which exits with the status it
// is given.
void help() {
  dprintfx(0x83, 12, 2,
           "%1$s: Usage: zqhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] [<joblist>] }\n\nOptions:\n\n -?   Provides a short usage message.\n\n -H   Provides extended help information.\n\n -v   Outputs the name of the command, release number, service level,\n      service level date, and operating system used to build the command.\n\n -q   Specifies quiet mode: print no messages other than error messages.\n\n -s   Puts job(s) in system hold. Only a Zorqen administrator\n      can use this option.\n\n -r   Releases job(s) from hold. If a job is in both system and user\n      hold, the command has to be executed twice to release the job\n      from hold. Once to release the job from system hold, and once\n      to release the job from user hold. Only a Zorqen\n      administrator can release a job from system hold.\n\n -X cluster_name\n\n     Specifies a remote cluster that will perform the request for a remote command.\n\n -u userlist\n\n      Is a blank-delimited list of users. When used with the -h\n      option, only the user's jobs monitored on the machines in the\n      host list are held or released. When used alone, only\n      the user's jobs monitored by the machine issuing the command\n      are held or released.\n\n -h hostlist\n\n      Is a blank-delimited list of machine names. All jobs monitored\n      on machines in this list are held or released. When issued\n      with the -u option, the user list is used to further select jobs\n      for holding or releasing.\n\n joblist\n\n      Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n      host   : the name of machine to which the job was submitted.\n               The default is the local machine.\n      jobid  : the job ID assigned to the job when it was submitted\n               using the zqsubmit command. jobid is required.\n      stepid : the step ID assigned to the job when it was submitted\n               using the zqsubmit command. The default is to include\n               all the steps of the job.\n\n",
           MyName);
}

// Whether the TALVEX mechanism is configured (adminGroup tells).
bool talvex = false;

// The administrator group of the configured security: none without DCE or TALVEX; a
// mechanism whose group keyword is empty ends the run with 2512-191.
std::string adminGroup() {
  static const char* const fn = "std::string adminGroup()";
  // The settings are read under the configuration's read lock and copied into strings of this
  // function, so nothing below the release depends on the shared configuration. The lock has to be
  // given back before refuse is called, since that ends the run. Without a current cluster the
  // copies stay empty and dce is false, which leads to the empty group at the end.
  config_read(ZqConfig::configLock(), fn);
  ZqSettings* c = ZqConfig::this_cluster;
  const bool dce = c && c->get_bool("DCE_ENABLEMENT", 0);
  const std::string mechanism = c ? c->get_text("SEC_MECHANISM").data() : "";
  const std::string dceGroup = c ? c->get_text("DCE_ADMIN_GROUP").data() : "";
  const std::string secGroup = c ? c->get_text("SEC_ADMIN_GROUP").data() : "";
  config_release(ZqConfig::configLock(), fn);
  auto refuse = [](const char* mech, const char* keyword) {
    tool_refuse_unset_keyword(MyName, mech, keyword);
  };
  // DCE is looked at first and returns, so with DCE enabled talvex stays false even if the
  // mechanism reads TALVEX.
  if (dce) {
    if (dceGroup.empty())
      refuse("DCE", strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP");
    return dceGroup;
  }
  if (strcasecmp(mechanism.c_str(), "TALVEX") == 0) {
    talvex = true;
    if (secGroup.empty()) refuse("TALVEX", "SEC_ADMIN_GROUP");
    return secGroup;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const JobToolTexts texts{usage, help};
  ZqHoldCommand* command = jobtool_start<ZqHoldCommand>(argc, argv, "zqhold", printers, texts);
  const std::string group = adminGroup();
  command->verifyConfig();

  JobSelection sel;
  // A plain call with neither -r nor -s asks for a user hold.
  int holdType = ZqHoldParms::HOLD_USER;
  // The callback deals with -r and -s and returns false for other letters to say that it did not
  // take them. Both options write the same variable, so the last one typed wins: -s -r ends as a
  // release. The administrator check for -s runs as soon as the letter is read, so a later -r does
  // not spare the caller from it.
  jobtool_read_options(argc, argv, "qsrh^u^o:X:", sel, texts, [&](char letter, ZqGetOpt&) {
    if (letter == 'r') {
      holdType = ZqHoldParms::HOLD_RELEASE;
      return true;
    }
    if (letter != 's') return false;
    if (!user_is_zq_administrator(command->process())) {
      dprintfx(0x83, 12, 4,
               "%1$s: 2512-229 Only a Zorqen administrator is permitted to use the -s option of "
               "this command.\n",
               MyName);
      exit(1);
    }
    holdType = ZqHoldParms::HOLD_SYSTEM;
    return true;
  });
  if (sel.remote) sel.useTypedHosts();
  // For another cluster, -u needs -h beside it, because the host filled in further down is this
  // machine. Naming the local cluster with -X passes this test and may use that default.
  if (sel.remote && sel.users && !sel.hosts && !isThisMyLocalCluster(sel.cluster.c_str())) {
    dprintfx(1,
             "%1$s: The hostlist is not specified when the cluster name and the userlist are "
             "specified.\n",
             MyName);
    usage(1);
  }
  // A joblist already says which steps are meant, so the checks and defaults for users and hosts
  // apply only when no ids were given.
  if (!sel.has_ids()) {
    if (!sel.selection) {
      dprintfx(0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
               MyName);
      usage(1);
    }
    // -h alone selects every user's jobs on those hosts; the user must still be known.
    if (!sel.users) jobtool_login_name();
    // With -u alone the request covers just the jobs monitored by this machine, as the help text
    // promises.
    if (!sel.hosts) {
      sel.setHosts(create_new_list(OfficialHostname));
    }
  }

  char** steps = nullptr;
  char** jobs = nullptr;
  // Splits the typed ids into two lists, one of steps and one of jobs; an id without a step id
  // stands for the whole job.
  CreateSteplistJoblist(&steps, &jobs, sel.ids);
  ZqHoldParms parms;
  const int bad = parms.setZqHoldParms(holdType, sel.users, sel.hosts, steps, jobs);
  // Both lists are freed before bad is tested, because usage does not return.
  jobtool_free_list(steps);
  jobtool_free_list(jobs);
  if (bad != 0) usage(1);
  // On either path 1 means that the request was sent; any other value ends in exit status 1.
  const int result = sel.remote ? sendRemoteCommand(&parms, sel.cluster.c_str())
                                : command->sendTransaction(&parms, 2, nullptr);
  Printer::setDefPrinter(printers.out);
  if (result == 1) {
    if (!sel.quiet)
      dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
    delete command;
    jobtool_close_printers(printers);
    return 0;
  }
  // A local result of -1 is reported as a lack of permission. Under TALVEX the message can name
  // the group whose members may issue the command; otherwise it speaks of the job's owner and the
  // administrator. Quiet mode does not silence either message, only the closing line about the
  // command not being sent.
  if (result == -1 && !sel.remote && talvex) {
    dprintfx(0x83, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Zorqen cluster. Only members of the %3$s "
             "group %4$s are permitted to issue this command.\n",
             MyName, "TALVEX", "UNIX", group.c_str());
  } else if (result == -1 && !sel.remote) {
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or "
             "the Zorqen administrator may issue the %2$s command.\n",
             MyName, MyName);
  }
  // A refusal is not sent either.
  if (!sel.quiet)
    dprintfx(0x83, 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n",
             MyName);
  delete command;
  jobtool_close_printers(printers);
  return 1;
}
