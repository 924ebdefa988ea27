// zqmkres: makes an advance reservation through the job queue daemon of this machine (123):
// a start time (one date and time, or a crontab schedule), a duration, and one way of choosing
// what is reserved.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "commands/cmdutil/ResMessages.h"
#include "commands/cmdutil/ResTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/ReservationParms.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqReservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Crontab.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

// Options are read in one pass into locals of main, and checks that involve more than one option
// wait until that pass is over. The locals are then attached to a ZqReservationParam, mostly as
// plain pointers, so they have to stay alive and unchanged until zq_make_reservation returns.
// Exactly one selection method must be chosen, and it fixes both the data type of the request and
// what its data pointer refers to. Input errors leave through usage or exit on the spot; once the
// request has been made, control always reaches the cleanup at the end.
const char* const NAME = "zqmkres";

// Prints without exiting, because help puts the same text ahead of its paragraphs and the start-up
// form needs a version that returns. The usage function below adds the exit.
void usageText() {
  restool_usage_start();
  restool_print(
      {{1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"},
       {43, 40, " -t start_time -d duration"}, {1, 44, " {"}, {43, 41, " -n number_of_nodes"},
       {1, 47, " |"}, {43, 42, " -h free"}, {1, 47, " |"}, {43, 43, " -h hostlist"},
       {1, 47, " |"}, {43, 44, " -j jobstep"}, {1, 47, " |"}, {43, 45, " -f job_command_file"},
       {1, 47, " |"}, {43, 46, " -c number_of_gx_cnodes"}, {1, 47, " |"},
       {43, 47, " -F host_file"}, {1, 45, " }"}, {43, 48, " [ -U userlist ] [ -G grouplist ]"},
       {43, 49, " [ -s { yes | no } ] [ -i { yes | no } ]"},
       {43, 50, " [ -g group ] [ -m binding_method ] [ -e expiration ]"}, {1, 45, " }"},
       {0, 0, "\n"}});
}

[[noreturn]] void usage(int status) {
  usageText();
  exit(status);
}

// Repeats the usage text first, then explains the options one by one. Like usageText it returns to
// its caller.
void help() {
  usageText();
  restool_help_start(true);
  restool_print(
      {{43, 51, " -t start_time\n\n     Specifies the start time of the reservation. For a one-time\n     reservation use the format [mm/dd[/[cc]yy] ]HH:MM, hours on a\n     24-hour clock. For a recurring reservation use the crontab format\n     'minute hour day_of_month month day_of_week', optionally followed\n     by the start time of the first occurrence."},
       {0, 0, "\n\n"},
       {43, 52, " -d duration\n\n     Specifies the duration of the reservation in minutes."}, {0, 0, "\n\n"},
       {43, 53, " -n number_of_nodes\n\n     Specifies the number of nodes to reserve. Grallix c-nodes are\n     reserved with -c."},
       {0, 0, "\n\n"},
       {43, 54, " -h hostlist\n -h free\n\n     Specifies a blank-delimited list of hosts to reserve; the whole\n     cluster only by listing every node. The request fails when any\n     listed node cannot be reserved. The reserved word \"free\" reserves\n     every available machine with an active Zorq_startd and succeeds\n     when at least one node can be included."},
       {0, 0, "\n\n"},
       {43, 55, " -j jobstep\n\n     Specifies a job step in an idle-like state whose requirements\n     decide what is reserved, in the form [host.]jobid.stepid; host\n     defaults to the local machine, jobid and stepid are required.\n     A Grallix job step reserves only c-nodes."},
       {0, 0, "\n\n"},
       {43, 56, " -f job_command_file\n\n     Specifies a job command file that is submitted; its first step\n     decides what is reserved. All its steps are bound to the\n     reservation, or placed in the NotQueued state when the reservation\n     fails. The new job id is displayed."},
       {0, 0, "\n\n"},
       {43, 57, " -c number_of_gx_cnodes\n\n     Specifies the number of Grallix c-nodes to reserve. No shape is\n     guaranteed beyond a size no smaller than and as close as possible\n     to the request."},
       {0, 0, "\n\n"},
       {43, 58, " -F host_file\n\n     Specifies a file with one host name per line, relative to the\n     current directory; blank lines and lines starting with '#' are\n     ignored. The request fails when any node cannot be reserved."},
       {0, 0, "\n\n"},
       {43, 59, " -U userlist\n\n     Specifies a blank-delimited list of users who may use the\n     reservation."},
       {0, 0, "\n\n"},
       {43, 60, " -G grouplist\n\n     Specifies a blank-delimited list of Zorqen groups whose users\n     may use the reservation."},
       {0, 0, "\n\n"},
       {43, 61, " -s yes|no\n\n     Specifies whether the reservation is SHARED. The default is not shared."},
       {0, 0, "\n\n"},
       {43, 62, " -i yes|no\n\n     Specifies whether the reservation is REMOVE_ON_IDLE. The default is\n     not removed. For a recurring reservation only the active occurrence\n     is removed."},
       {0, 0, "\n\n"},
       {43, 63, " -g group\n\n     Specifies the Zorqen group that owns the reservation."}, {0, 0, "\n\n"},
       {43, 64, " -m binding_method\n\n     Specifies firm or soft binding of the job steps bound to the\n     reservation. The default is firm."},
       {0, 0, "\n\n"},
       {43, 65, " -e expiration\n\n     Specifies the expiration of a recurring reservation using the\n     format [mm/dd[/[cc]yy] ]HH:MM."},
       {0, 0, "\n\n"},
       {43, 66, "Note that it is possible for a time out to occur while this command is waiting for a response from the Zorqen central manager. Even if a time out occurs or the command process is killed, the command may still succeed. To determine if the request has been granted, issue the zqqres command.\n"}});
}

// Records which option chose the nodes, and with it which local holds the data: count for BY_N and
// BY_C, hosts for BY_H, and value for BY_J, BY_F and BY_FILE. NONE means that no such option has
// been read yet.
enum Method { NONE, BY_N, BY_H, BY_J, BY_F, BY_C, BY_FILE };

}  // namespace

int main(int argc, char** argv) {
  ResToolForm form;
  // The status handed in is ignored here; this callback only prints.
  form.usage = [](int) { usageText(); };
  form.help = help;
  form.refuseScaleAcrossMain = true;
  ToolPrinters printers = restool_start(argc, argv, NAME, form);

  // The seen flags tell an option that was given from one that was not, so that the request fields
  // of absent options keep what the initialising call put there.
  bool quiet = false, tSeen = false, dSeen = false, recurring = false, eSeen = false;
  bool uSeen = false, gSeenList = false, ownerSeen = false;
  std::string t1, t2, schedule, first, e1, e2, owner, value;
  int duration = 0, count = 0, mode = 0;
  bool shared = false, removeOnIdle = false;
  // Firm binding, the default the help text names; -m soft changes it to 8.
  int binding = 4;
  Method method = NONE;
  char** hosts = nullptr;
  char** users = nullptr;
  char** groups = nullptr;
  // Letters marked ^ are read below as lists, through listsize and list; letters marked with a
  // colon are read as one value, through value.
  ZqGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:");
  char c = 0;
  // Refuses a second selection option, and that includes the same one given twice, as in -n 2 -n
  // 3. This is why count and value can each serve several options: no more than one of them ever
  // gets to write.
  auto chooseMethod = [&](Method m, const char* option, const char* others) {
    if (method != NONE) {
      resmsg::e039(option, others);
      usage(1);
    }
    method = m;
  };
  while (opt.next(c) != -1) {
    switch (c) {
      case 'q':
        quiet = true;
        break;
      case 't': {
        // A one-time start may arrive as one word or two, such as 12/24 and 08:00. A crontab
        // schedule has to be a single quoted argument, so more than one word is refused for it
        // further down.
        const int n = opt.listsize();
        if (n < 1) {
          resmsg::e846();
          usage(1);
        }
        char** l = opt.list();
        // A negative answer means the text is not usable, zero means a one-time start and a
        // positive one a recurring schedule.
        const int kind = isRecurringReservation(l[0]);
        if (kind < 0) {
          resmsg::e846();
          usage(1);
        }
        recurring = kind > 0;
        if (recurring) {
          string cron, firstPart;
          // Splits the argument into the crontab fields and the optional first occurrence. If
          // there is a first occurrence it must contain a time of day: 12/24 alone has no colon
          // and is refused, while 12/24 08:00 passes this test.
          if (parseCmdTimeInput(cron, firstPart, l[0]) != 0) {
            resmsg::e846();
            usage(1);
          }
          schedule = restool_strip(cron.data());
          first = restool_strip(firstPart.data());
          if (schedule.empty() || (!first.empty() && first.find(':') == std::string::npos)) {
            resmsg::e846();
            usage(1);
          }
        }
        // Kept for the one-time case; a recurring request is built from schedule and first
        // instead. A repeated -t overwrites these, so the last one counts.
        t1 = l[0];
        t2 = n > 1 ? l[1] : "";
        if (n > (recurring ? 1 : 2)) {
          resmsg::e846();
          usage(1);
        }
        tSeen = true;
        break;
      }
      case 'd': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e872("-d");
          usage(1);
        }
        // Text that is not a number gets the usage text, while a number that is out of range gets
        // message 2512-847 and no usage.
        if (!isint(v)) usage(1);
        int d = 0;
        // The conversion to seconds serves only as a range test and its result is dropped; the
        // request itself carries minutes. Values below 1 skip the conversion and are caught by the
        // next test.
        int unused = 0;
        if (!restool_int(v, d) || (d >= 1 && !zq_minutes_to_seconds(d, &unused))) {
          // Minutes whose seconds do not fit the request are refused, never sent wrapped.
          dprintfx(0x83, 43, 7, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                   NAME, 1L);
          exit(1);
        }
        if (d < 1) {
          dprintfx(0x83, 43, 7, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                   NAME, 1L);
          exit(1);
        }
        duration = d;
        dSeen = true;
        break;
      }
      case 'n':
      case 'c': {
        // The conflict check comes before the value is looked at, so a second selection option is
        // reported as such even when its value is missing.
        if (c == 'n')
          chooseMethod(BY_N, "-n", "-h, -j, -f -c, -F");
        else
          chooseMethod(BY_C, "-c", "-n, -h, -j, -f, -F");
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e872(c == 'n' ? "-n" : "-c");
          usage(1);
        }
        if (!restool_int(v, count)) usage(1);
        if (count < 1) {
          dprintfx(0x83, 43, 8, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                   NAME, 1L);
          exit(1);
        }
        break;
      }
      case 'h': {
        chooseMethod(BY_H, "-h", "-n, -j, -f, -c, -F");
        if (opt.listsize() < 1) {
          resmsg::e250();
          usage(1);
        }
        // GetStrings2 is given the address of a copy, so the pointer held by the option reader is
        // not the one it works on. No earlier list can be lost here, because chooseMethod has
        // already refused a second -h. The word free gets no special treatment and travels in the
        // list like a host name.
        char** cursor = opt.list();
        int n = 0;
        hosts = GetStrings2(&cursor, &n);
        if (n < 1) {
          resmsg::e262();
          exit(1);
        }
        break;
      }
      case 'j':
      case 'f':
      case 'F': {
        // Just one of these three tests can match, since c does not change between them.
        if (c == 'j') chooseMethod(BY_J, "-j", "-n, -h, -f, -c, -F");
        if (c == 'f') chooseMethod(BY_F, "-f", "-n, -h, -j, -c, -F");
        if (c == 'F') chooseMethod(BY_FILE, "-F", "-n, -j, -f, -c, -h");
        // All three options leave plain text in value; the method recorded above decides later how
        // that text is labelled in the request.
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e848(c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file", true,
                       c == 'j' ? "-j" : c == 'f' ? "-f" : "-F");
          usage(1);
        }
        value = v;
        break;
      }
      case 'U':
      case 'G': {
        if (opt.listsize() < 1) {
          if (c == 'U')
            resmsg::e848("userlist", true, "-U");
          else
            resmsg::e848("grouplist", false, "-G");
          usage(1);
        }
        // A reference to the list that belongs to the letter, so the lines below serve both
        // options. A repeated -U or -G replaces the earlier list instead of adding to it, which is
        // why the old one is freed first.
        char**& into = c == 'U' ? users : groups;
        restool_free(into);
        char** cursor = opt.list();
        int n = 0;
        into = GetStrings2(&cursor, &n);
        if (n < 1) {
          if (c == 'U')
            resmsg::e263();
          else
            resmsg::e849();
          exit(1);
        }
        (c == 'U' ? uSeen : gSeenList) = true;
        break;
      }
      case 's':
      case 'i': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e872(c == 's' ? "-s" : "-i");
          usage(1);
        }
        // May stay unset at this point because the last branch calls usage, which does not return.
        // The words are accepted in upper or lower case.
        bool yes;
        if (strcasecmp(v, "yes") == 0)
          yes = true;
        else if (strcasecmp(v, "no") == 0)
          yes = false;
        else
          usage(1);
        (c == 's' ? shared : removeOnIdle) = yes;
        break;
      }
      case 'g': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e848("group", false, "-g");
          usage(1);
        }
        owner = v;
        ownerSeen = true;
        break;
      }
      case 'm': {
        const char* v = opt.value();
        // A missing value is treated like a wrong word. The binding is assigned rather than
        // combined, so with repeated options the last one wins and firm and soft are never both
        // set.
        if (v != nullptr && strcasecmp(v, "firm") == 0) {
          binding = 4;
        } else if (v != nullptr && strcasecmp(v, "soft") == 0) {
          binding = 8;
        } else {
          resmsg::e895(false);
          usage(1);
        }
        break;
      }
      case 'e': {
        // The expiration may be one word, HH:MM, or two, a date and a time. Only the number of
        // words is checked here.
        const int n = opt.listsize();
        if (n < 1 || n > 2) {
          resmsg::e776();
          usage(1);
        }
        e1 = opt.list()[0];
        e2 = n > 1 ? opt.list()[1] : "";
        eSeen = true;
        break;
      }
      default:
        usage(1);
    }
  }
  // These checks wait until the whole line has been read because options may come in any order: -e
  // may stand before the -t that shows whether the reservation recurs.
  if (!tSeen) {
    resmsg::e846();
    usage(1);
  }
  if (!dSeen) {
    dprintfx(0x83, 43, 7, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
             NAME, 1L);
    usage(1);
  }
  if (eSeen && !recurring) {
    dprintfx(0x83, 49, 2, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n",
             NAME);
    usage(1);
  }
  ZqReservationParam parm;
  ZqError* err = nullptr;
  // Must come before the fields are set, since it gives the structure its starting values.
  zq_init_reservation_param(ZQ_API_VERSION, &err, &parm);
  ZQ_crontab_time* crontab = nullptr;
  std::string start, expiration;
  if (recurring) {
    int crc = 0;
    // The schedule counts as valid only when a structure came back and the code is zero. The
    // structure is attached to the request and released with free at the end of main; for a
    // one-time reservation the pointer stays null, which free accepts.
    crontab = cvt_string_to_crontab(schedule.c_str(), &crc);
    if (crontab == nullptr || crc != 0) {
      resmsg::e846();
      usage(1);
    }
    parm.recurrence = crontab;
    if (!first.empty()) {
      // The first occurrence has to be a time at which the schedule itself would fire; zero means
      // that it is.
      if (compareFirstOccurrence(first.c_str(), crontab) != 0) {
        dprintfx(0x83, 49, 3,
                 "%1$s: 2512-778 The start time specified for the first occurrence of a "
                 "reservation does not correspond to a time that the reservation is to occur.\n",
                 NAME);
        usage(1);
      }
      start = first;
    }
  } else {
    // Joins the two words with a blank, so 12/24 and 08:00 become "12/24 08:00"; a single word is
    // used as it is.
    start = t2.empty() ? t1 : t1 + " " + t2;
  }
  // A recurring reservation without a first occurrence leaves start empty, and the field then
  // keeps its initial value. The pointer refers to the string's own buffer, so start must not be
  // changed after this line.
  if (!start.empty()) parm.start_time = start.data();
  if (eSeen) {
    expiration = e2.empty() ? e1 : e1 + " " + e2;
    parm.expiration = expiration.data();
  }
  parm.duration = duration;
  // The data type tells the receiver how to read the untyped data pointer: an int for the two
  // counts, a list of strings for the hosts, and a single string for the other three. A call
  // without a selection option is found here, after the checks on start time and duration.
  switch (method) {
    case BY_N:
      parm.data_type = ZqReservationParms::RESERVATION_BY_NODE;
      parm.data = &count;
      break;
    case BY_C:
      parm.data_type = ZqReservationParms::RESERVATION_BY_GX_CNODE;
      parm.data = &count;
      break;
    case BY_H:
      parm.data_type = ZqReservationParms::RESERVATION_BY_HOSTLIST;
      parm.data = hosts;
      break;
    case BY_J:
      parm.data_type = ZqReservationParms::RESERVATION_BY_JOBSTEP;
      parm.data = value.data();
      break;
    case BY_F:
      parm.data_type = RESERVATION_BY_JCF;
      parm.data = value.data();
      break;
    case BY_FILE:
      parm.data_type = RESERVATION_BY_HOSTFILE;
      parm.data = value.data();
      break;
    case NONE:
      dprintfx(0x83, 43, 9,
               "%1$s: 2512-875 The method for reserving nodes and the associated data must be "
               "specified using one of the following options: %2$s.\n",
               NAME, "-j, -n, -h, -f, -c, -F");
      usage(1);
  }
  // Gathers the yes/no choices and the binding as bits of one value, so the order of these lines
  // does not matter.
  if (shared) mode |= RESERVATION_SHARED;
  if (removeOnIdle) mode |= RESERVATION_REMOVE_ON_IDLE;
  if (uSeen) parm.users = users;
  if (gSeenList) parm.groups = groups;
  if (ownerSeen) parm.group = owner.data();
  mode |= binding;
  parm.mode = mode;
  const int rc = zq_make_reservation(ZQ_API_VERSION, &err, &parm);
  if (rc == 0) {
    if (!quiet) {
      // The id is taken from the list in the request structure after the call, with an empty
      // string if there is none.
      dprintfx(0x83, 43, 10, "%1$s: The reservation %2$s has been successfully made.\n", NAME,
               parm.ids && parm.ids[0] ? parm.ids[0] : "");
      if (err) delete[] zq_error(&err, 1);
    }
  } else {
    // zq_error returns a buffer that belongs to the caller, so it is released at once. Quiet mode
    // has no effect on this branch.
    if (err) delete[] zq_error(&err, 1);
    // This code gets its own message, which is handed zqqres, the command the help text gives for
    // finding out whether a request was granted after all.
    if (rc == RESERVATION_REQUEST_NOT_RECEIVED)
      resmsg::e874("zq_make_reservation()", rc, "zqqres");
    else
      dprintfx(0x83, 43, 11, "%1$s: 2512-876 The reservation has not been created. zq_make_reservation() returns %2$s.\n",
               NAME, reservation_rc(rc));
  }
  // Covers both outcomes, including the quiet one where the error was not printed; deleting a null
  // pointer does nothing.
  delete err;
  restool_free(parm.ids);
  restool_free(hosts);
  restool_free(users);
  restool_free(groups);
  free(crontab);
  tool_release_printers(printers);
  return rc < 0 ? 1 : 0;
}
