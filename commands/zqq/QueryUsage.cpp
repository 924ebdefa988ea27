#include "commands/zqq/QueryUsage.h"

#include <cstdlib>

#include "zqapi/log/Debug.h"

namespace {

void piece(int set, int number, const char* text) { dprintfx(0x83, set, number, text); }
void plain(const char* text) { dprintfx(3, "%s", text); }
void item(int number, const char* text) {
  piece(1, 42, " [");
  piece(1, number, text);
  piece(1, 43, " ]");
}

}  // namespace

void usage(int status) {
  dprintfx(0x83, 1, 41, "Usage: %1$s", "zqq");
  item(48, " -?");
  item(46, " -H");
  item(49, " -v");
  item(67, " -W");
  piece(1, 42, " [");
  piece(1, 50, " -x");
  item(82, " -d");
  piece(1, 43, " ]");
  item(51, " -s");
  item(52, " -p");
  item(54, " -l");
  item(53, " -w");
  item(190, " -X {cluster_list | all}");
  item(55, " -j joblist | joblist");
  item(56, " -u userlist");
  item(57, " -h hostlist");
  item(58, " -c classlist");
  piece(1, 42, " [");
  piece(1, 97, " -R");
  piece(42, 5, " reservationlist");
  piece(1, 43, " ]");
  item(59, " -f category_list");
  item(60, " -r category_list");
  item(81, " -b");
  plain("\n");
  if (status != 0) exit(1);
}

void extended_usage() {
  usage(0);
  plain("\n");
  struct Entry {
    int set, number;
    const char* text;
    const char* after;
  };
  static const Entry entries[] = {
      {1, 61, "Options:", "\n\n"},
      {1, 63, " -?  Provides a short usage message.", "\n\n"},
      {1, 62, " -H  Provides extended help information.", "\n\n"},
      {1, 119,
       " -v  Outputs the name of the command, release number, service level,\n     service "
       "level date, and operating system used to build the command.",
       "\n\n"},
      {1, 68,
       " -W  Specifies that the width of columns in tabular output will be\n     increased to "
       "fit widest entry.",
       "\n\n"},
      {14, 433, " -x  Provides extended information about a selected job.", "\n\n"},
      {14, 660,
       " -d  Displays the user-specified unfiltered job command\n     file keyword statements. "
       "You can only specify the -d flag\n     in combination with the -x flag.",
       "\n\n"},
      {14, 434,
       " -s  Provides information on why a selected list of jobs remain in\n     the Hold, "
       "NotQueued, Idle or Deferred state.",
       "\n\n"},
      {14, 826, " -p  Provides information on the step's preemption history\n", "\n\n"},
      {14, 435,
       " -l  Specifies that a long listing be generated for each job for\n     which status is "
       "requested.",
       "\n\n"},
      {14, 809,
       " -w  Provides Ondix KDX CPU and memory statistics (real, virtual and large page)\n     "
       "for running jobs only. This option only accepts a single hostname\n     and a single "
       "step id when used in conjunction with the -h flag.",
       "\n\n"},
      {1, 190, " -X {cluster_list | all}", "\n\n"},
      {14, 671,
       "     List of clusters (or all) where zqq is to be executed.\n     This option must come "
       "after the joblist if both are to be used.\n\n",
       ""},
      {1, 55, " -j joblist | joblist", "\n\n"},
      {14, 436,
       "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid "
       "where:\n\n     host   - name of the machine to which the job was submitted\n         "
       "     (delimited by dot). Defaults to the local machine.\n     jobid  - job ID assigned "
       "to the job when it was submitted\n              using the zqsubmit command.\n     "
       "stepid - step ID assigned to the job step when it was submitted\n              using "
       "the zqsubmit command. Default is to include all\n              steps of the job.",
       "\n\n"},
      {1, 56, " -u userlist", "\n\n"},
      {14, 437,
       "     Is a blank-delimited list of users. When used with -h option,\n     only the user's "
       "jobs monitored on the machines in the hostlist\n     are queried. When used alone, "
       "only the user's jobs monitored \n     on the schedd host are queried.",
       "\n\n"},
      {1, 57, " -h hostlist", "\n\n"},
      {14, 438,
       "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all "
       "jobs monitored on the machines in the hostlist\n     are queried. If the -s flag is "
       "specified, the list of machines\n     is considered when determining why a job remains "
       "in Idle state.\n     When used with -u option, the userlist is used to further "
       "select\n     jobs for querying.",
       "\n\n"},
      {1, 58, " -c classlist", "\n\n"},
      {14, 439,
       "     Is a blank-delimited list of classes. If -s option is specified,\n     this option "
       "is ignored. When used with -h option, only the classes\n     specified on the machines "
       "in the hostlist are queried. When\n     used alone, only the classes specified on the "
       "schedd host\n     are queried.",
       "\n\n"},
      {1, 97, " -R", ""},
      {42, 5, " reservationlist", "\n\n"},
      {14, 623,
       "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation "
       "IDs take the form [host.]rid[.r] where:",
       "\n\n"},
      {42, 19,
       "     host - Is the name of the schedd machine to which the reservation\n            was "
       "submitted. The default is the local machine.\n     rid  - Is the ID assigned to the "
       "reservation when it was created.\n            A reservation ID is required.\n     r    "
       "- Indicates that this is a reservation ID. Optional.",
       "\n\n"},
      {1, 59, " -f category_list", "\n\n"},
      {14, 440,
       "     Specifies that a listing consisting of fields specified in\n     category_list be "
       "generated for each job for which status is\n     requested. The category_list is a "
       "blank delimited list and can be\n     any combinations and permutations of the "
       "following categories:\n\n     %%jn    Job Name\n     %%sn    Step Name\n     %%id    "
       "Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd   "
       " Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    "
       "Completion Code\n     %%p     User Priority\n     %%is    Virtual Image Size\n     "
       "%%jt    Job Type (serial/parallel/pvm)\n     %%nh    Number of hosts allocated to "
       "job\n     %%c     Class\n     %%gl    Zorqen Group\n     %%gu    Unix Group\n     %%a "
       "    Account Number\n     %%h     Host (First hostname if more than one host allocated "
       "to job)",
       "\n"},
      {14, 624, "     %%R     Reservation ID", "\n"},
      {14, 674, "     %%X     Scheduling Cluster\n", ""},
      {14, 675, "     %%Xs    Submitting Cluster\n", ""},
      {14, 687, "     %%Xf    Sending Cluster\n", ""},
      {14, 676, "     %%Xk    Requested Cluster\n", ""},
      {14, 679, "     %%Xu    Submitting User\n", ""},
      {14, 771, "     %%fj    Favored Job\n", ""},
      {14, 791, "     %%GX    GX Job State\n", ""},
      {14, 792, "     %%PT    GX Partition State\n", ""},
      {14, 793, "     %%GP    GX Partition Name\n", ""},
      {14, 794, "     %%GN    Number of GX Compute Nodes\n", "\n"},
      {1, 60, " -r category_list", "\n\n"},
      {14, 441,
       "     Specifies that a raw listing consisting of fields\n     specified in category_list "
       "be generated for each machine for which\n     status is requested. The supported "
       "categories of -r option are the\n     same as those associated with the -f option.\n\n  "
       "   NOTE: -f, -r, -l options are mutually exclusive.",
       "\n"},
      {1, 81, " -b", "\n\n"},
      {14, 710,
       "     Displays a summary listing of jobs with jobtype=grallix that includes Grallix "
       "information\n\n     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b.",
       "\n\n"},
  };
  for (const Entry& e : entries) {
    piece(e.set, e.number, e.text);
    if (*e.after) plain(e.after);
  }
  exit(0);
}
