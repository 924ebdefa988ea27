// zqrmres: asks the central manager to cancel reservations (125), given by id (or "all"),
// owner, group, machine or base partition, for recurring ones limited to the occurrences
// active between a begin and an end time.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "commands/cmdutil/ResMessages.h"
#include "commands/cmdutil/ResTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqReservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

// Turns the command line into a single zq_remove_reservation_xtnd call and its result into a
// message and an exit status. main gives restool_start the usage and help callbacks, then reads
// the options into word lists and two time texts; a list that stays null means its option was not
// given. A broken rule ends the program through usage(1) before a request is sent. The request
// holds only pointers to these lists and texts, so they are kept until the call has returned and
// are released after it.
const char* const NAME = "zqrmres";

// Prints the synopsis and returns, so that help() can go on with the option texts while usage()
// exits after it.
void usageText() {
  restool_usage_start();
  restool_print({{1, 42, " ["}, {1, 65, " -q"},
                 {1, 43, " ]"}, {1, 42, " ["}, {1, 81, " -b"}, {1, 99, " begin_time"},
                 {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"}, {1, 101, " end_time"}, {0, 0, " "},
                 {1, 43, " ]"}, {1, 44, " {"}, {1, 42, " ["}, {1, 94, " -u"}, {1, 106, " userlist"},
                 {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"}, {1, 107, " grouplist"},
                 {1, 43, " ]"}, {1, 42, " ["}, {1, 86, " -h"}, {1, 112, " all"}, {1, 47, " |"},
                 {1, 86, " -h"}, {1, 105, " hostlist"}, {1, 43, " ]"}, {1, 42, " ["},
                 {42, 13, " -B"}, {1, 112, " all"}, {1, 47, " |"}, {42, 13, " -B"},
                 {42, 14, " base_partition_list"}, {1, 43, " ]"}, {1, 47, " |"}, {1, 97, " -R"},
                 {1, 44, " {"}, {1, 112, " all"}, {1, 47, " |"}, {42, 5, " reservationlist"},
                 {1, 43, " ]"}, {1, 45, " }"}, {1, 45, " }"}, {0, 0, "\n"}});
}

// The option loop relies on this not returning: after usage(1) for a mix of -h and -B, for
// instance, the next statement would already read the second list.
[[noreturn]] void usage(int status) {
  usageText();
  exit(status);
}

void help() {
  usageText();
  restool_help_start(true);
  restool_print(
      {{1, 81, " -b"}, {1, 99, " begin_time"}, {0, 0, "\n\n"},
       {48, 8, "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, occurrences that are active at or after the specified begin time will be canceled."},
       {0, 0, "\n\n"}, {1, 83, " -e"}, {1, 101, " end_time"}, {0, 0, "\n\n"},
       {48, 9, "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, occurrences that are active at or before the specified end time will be canceled."},
       {0, 0, "\n\n"}, {1, 94, " -u"}, {1, 106, " userlist"}, {0, 0, "\n\n"},
       {48, 2, "     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each of these users will be canceled."},
       {0, 0, "\n\n"}, {1, 85, " -g"}, {1, 107, " grouplist"}, {0, 0, "\n\n"},
       {48, 3, "     Specifies a blank-delimited list of Zorqen groups.\n     Reservations owned by each of these groups will be canceled."},
       {0, 0, "\n\n"}, {1, 86, " -h"}, {1, 112, " all"}, {0, 0, "\n"}, {1, 86, " -h"},
       {1, 105, " hostlist"}, {0, 0, "\n\n"},
       {48, 4, "     Specifies a blank-delimited list of machines or all machines.\n     Reservations to be canceled use one or more of these machines."},
       {0, 0, "\n\n"}, {42, 13, " -B"}, {1, 112, " all"}, {0, 0, "\n"}, {42, 13, " -B"},
       {42, 12, " base_partition_list"}, {0, 0, "\n\n"},
       {48, 6, "     Specifies a blank-delimited list of Grallix BPs or all BPs.\n     Reservations to be canceled use one or more of these Grallix BPs."},
       {0, 0, "\n\n"}, {1, 97, " -R"}, {42, 5, " reservationlist"}, {1, 47, " |"}, {1, 112, " all"},
       {0, 0, "\n\n"},
       {48, 7, "     Specifies a blank-delimited list of reservation IDs\n     to be canceled. A Zorqen administrator can specify the\n     reserved word \"all\" to cancel all reservations in the system.\n     Non-administrators can specify the reserved word \"all\" to\n     cancel all of the reservations that they own. Input for the\n     reservation IDs must be in the form [host.]rid[.r] where:"},
       {0, 0, "\n\n"},
       {42, 20, "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.\n     oid - Is the occurrence ID of a recurring reservation. Optional."},
       {0, 0, "\n\n"}});
}

}  // namespace

int main(int argc, char** argv) {
  ResToolForm form;
  // Unlike usage(), this callback ignores the status and returns to its caller.
  form.usage = [](int) { usageText(); };
  form.help = help;
  ToolPrinters printers = restool_start(argc, argv, NAME, form);

  bool quiet = false, hSeen = false, bSeen = false, timeSeen = false, selection = false;
  char** users = nullptr;
  char** groups = nullptr;
  char** hosts = nullptr;
  char** bps = nullptr;
  char** ids = nullptr;
  std::string begin, end;
  int64_t beginT = 0, endT = 0;
  bool hasBegin = false, hasEnd = false;
  // Every letter but q is followed by "^"; q is also the one option whose case reads no words from
  // opt.
  ZqGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
  char c = 0;
  while (opt.next(c) != -1) {
    switch (c) {
      case 'u':
        restool_list_option(opt, users, [] { resmsg::e848("userlist", false, "-u"); }, resmsg::e263, true, usage);
        selection = true;
        break;
      case 'g':
        restool_list_option(opt, groups, [] { resmsg::e848("grouplist", false, "-g"); }, resmsg::e849, true,
                            usage);
        selection = true;
        break;
      case 'h':
      case 'B':
        // The two options share a case so that the conflict is found in either order: with "-h a
        // -B b" it is found at -B, with "-B b -h a" at -h. The flags are set only after the list
        // has been read, so an option does not conflict with itself.
        if ((c == 'h' && bSeen) || (c == 'B' && hSeen)) {
          resmsg::e039("-B", "-h");
          usage(1);
        }
        if (c == 'h')
          restool_list_option(opt, hosts, resmsg::e250, resmsg::e262, true, usage);
        else
          restool_list_option(opt, bps, resmsg::e877, resmsg::e878, false, usage);
        (c == 'h' ? hSeen : bSeen) = selection = true;
        break;
      case 'b':
      case 'e': {
        // The references pick the pair of variables for -b or -e, so both options go through the
        // same conversion and checks.
        std::string& text = c == 'b' ? begin : end;
        int64_t& t = c == 'b' ? beginT : endT;
        // One or two words, with a colon, that convert.
        if (!restool_time(opt, text, t) || text.find(':') == std::string::npos) {
          resmsg::e891(49, 4);
          usage(1);
        }
        (c == 'b' ? hasBegin : hasEnd) = true;
        timeSeen = true;
        break;
      }
      case 'R': {
        // A second -R is refused, which also keeps the first list from being overwritten and lost.
        if (ids != nullptr) usage(1);
        if (opt.listsize() < 1) {
          resmsg::e848("reservationlist", true, "-R");
          usage(1);
        }
        char** list = opt.list();
        // The reserved word has to stand alone: "-R all 12" ends in the usage text.
        if (strcmp(list[0], "all") == 0) {
          if (opt.listsize() > 1) usage(1);
          // Builds a list of one word by hand. The zeroed slots after it supply the terminating
          // null, and strdup puts the word on the heap, since the whole list goes to restool_free
          // at the end like the one from GetStrings2.
          ids = static_cast<char**>(calloc(4, sizeof(char*)));
          if (ids == nullptr || (ids[0] = strdup("all")) == nullptr) {
            dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", NAME);
            exit(1);
          }
        } else {
          int n = 0;
          char** cursor = list;
          ids = GetStrings2(&cursor, &n);
          for (int i = 0; ids && i < n; ++i) {
            // Each ID is checked before anything is sent. An ID that names a single occurrence is
            // refused once -b or -e has been read, as a time range is itself a way to choose
            // occurrences.
            const int type = parseReservationIdType(ids[i]);
            if (type == RID_INVALID || (type == RID_OCCURRENCE && timeSeen)) {
              dprintfx(0x83, 47, 6,
                       "%1$s: 2512-885 The ID of an existing reservation to which job steps are "
                       "bound must be in the format [host.]rid[r[.oid]].\n",
                       NAME);
              usage(1);
            }
          }
        }
        selection = true;
        break;
      }
      case 'q':
        quiet = true;
        break;
      default:
        usage(1);
    }
  }
  // A begin time needs an end time that is strictly later: -b 10:00 with -e 10:00 is refused. An
  // end time alone passes.
  if (hasBegin && (!hasEnd || endT <= beginT)) {
    resmsg::e891(49, 4);
    usage(1);
  }
  // Something has to narrow the request; -q alone does not, while a time option alone is enough.
  if (!selection && !timeSeen) usage(1);

  ZqRemoveReservationParam parm;
  if (const int init = zq_init_remove_reservation_param(ZQ_API_VERSION, &parm))
    resmsg::e867("zq_remove_reservation()", init);
  parm.ids = ids;
  parm.users = users;
  parm.groups = groups;
  parm.hosts = hosts;
  parm.base_partitions = bps;
  // The request carries the times as text, with null for one not given; beginT and endT serve only
  // the order check above. The pointers lead into begin and end, which must stay unchanged until
  // the call is over.
  parm.begin = begin.empty() ? nullptr : begin.data();
  parm.end = end.empty() ? nullptr : end.data();
  ZqError* err = nullptr;
  const int rc = zq_remove_reservation_xtnd(ZQ_API_VERSION, &err, &parm);
  if (rc == 0) {
    if (!quiet)
      dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
               NAME);
  } else {
    // The array returned by zq_error belongs to the caller and is dropped here; the error object
    // itself is deleted further down, where a null err does no harm.
    if (err) delete[] zq_error(&err, 1);
    if (rc == RESERVATION_REQUEST_NOT_RECEIVED)
      resmsg::e874("zq_remove_reservation()", rc, "zqqres");
    else
      resmsg::e867("zq_remove_reservation()", rc);
  }
  delete err;
  // Options that were not given still have null lists here, so restool_free is called with null
  // for them.
  for (char** l : {ids, users, groups, hosts, bps}) restool_free(l);
  tool_release_printers(printers);
  return rc < 0 ? 1 : 0;
}
