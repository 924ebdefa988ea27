// zqchres: changes an advance reservation through the central manager (124). Each option
// becomes one change record, in command-line order; the central manager decides whether the
// change is allowed, the tool checks only the form of each option.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <string>
#include <vector>

#include "commands/cmdutil/ResMessages.h"
#include "commands/cmdutil/ResTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqReservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Crontab.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

const char* const NAME = "zqchres";

void usageText() {
  restool_usage_start();
  restool_print(
      {{1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"},
       {44, 1, " [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ]"},
       {44, 2, " [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep |"
               " -f job_command_file | -c number_of_gx_cnodes | -F host_file ]"},
       {44, 3, " [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ]"
               " [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ -o ]"
               " [ -e expiration ] -R reservation"},
       {1, 45, " }"}, {0, 0, "\n"}});
}

[[noreturn]] void usage(int status) {
  usageText();
  exit(status);
}

void help() {
  usageText();
  restool_help_start(true);
  restool_print(
      {{44, 10, " -t [ + | - ] start_time\n\n     For a one-time reservation, a new start time: with a sign the start\n     is postponed (+) or advanced (-) by the minutes given, otherwise it is\n     a time of the format [mm/dd[/[cc]yy] ]HH:MM on a 24-hour clock. For a\n     recurring reservation, a new crontab schedule; a sign moves every\n     occurrence by the minutes given, like a change of the minute and\n     hour fields."},
       {0, 0, "\n\n"},
       {44, 11, " -d [ + | - ] duration\n\n     A new duration in minutes or, with a sign, longer or shorter by the\n     minutes given."},
       {0, 0, "\n\n"},
       {44, 12, " -n [ + | - ] number_of_nodes\n\n     A new number of nodes or, with a sign, more or fewer nodes."},
       {0, 0, "\n\n"},
       {44, 13, " -h [ + | - ] hostlist\n -h free\n\n     A new list of hosts; '+' adds and '-' removes hosts. No host name\n     may begin with '+' or '-'. \"free\" takes every available machine with\n     an active Zorq_startd and succeeds when at least one node can be\n     included."},
       {0, 0, "\n\n"},
       {44, 14, " -j jobstep\n\n     A job step whose usable nodes or c-nodes are to be reserved, in the\n     form [host.]jobid.stepid."},
       {0, 0, "\n\n"},
       {44, 15, " -f job_command_file\n\n     A job command file submitted for the purpose; its new job id is\n     displayed. Its steps are bound to the reservation, or placed in the\n     NotQueued state when the change fails."},
       {0, 0, "\n\n"},
       {44, 16, " -c number_of_gx_cnodes\n\n     The number of Grallix c-nodes; no shape is guaranteed beyond a size\n     no smaller than and as close as possible to the request."},
       {0, 0, "\n\n"},
       {44, 17, " -F host_file\n\n     A file with one host name per line, relative to the current\n     directory; blank lines and lines starting with '#' are ignored. The\n     hosts replace all reserved machines."},
       {0, 0, "\n\n"},
       {44, 18, " -U [ + | - ] userlist\n -G [ + | - ] grouplist\n\n     New lists of users and groups who may use the reservation; '+' adds\n     and '-' removes names."},
       {0, 0, "\n\n"},
       {44, 19, " -s yes|no\n -i yes|no\n\n     Switch the SHARED and REMOVE_ON_IDLE modes on and off."},
       {0, 0, "\n\n"},
       {44, 20, " -u user\n -g group\n\n     A new owning user and a new owning group."}, {0, 0, "\n\n"},
       {44, 21, " -m binding_method\n\n     firm or soft."}, {0, 0, "\n\n"},
       {44, 22, " -o\n\n     Changes only one occurrence of a recurring reservation: the active\n     one or, when none is active, the next."},
       {0, 0, "\n\n"},
       {44, 23, " -e expiration\n\n     The expiration of a recurring reservation."}, {0, 0, "\n\n"},
       {44, 24, " -R reservation\n\n     The reservation id in the form [host.]rid[.r]: host defaults to the\n     local machine, rid is required, r is optional."},
       {0, 0, "\n\n"},
       {43, 66, "Note that it is possible for a time out to occur while this command is waiting for a response from the Zorqen central manager. Even if a time out occurs or the command process is killed, the command may still succeed. To determine if the request has been granted, issue the zqqres command.\n"}});
}

// The request's change table: 256 slots, the last always the null end.
constexpr int SLOTS = 256;

struct Table {
  std::vector<ZqReservationChange> records;
  std::deque<int> ints;
  std::deque<std::string> texts;
  std::vector<char**> lists;

  Table() { records.reserve(SLOTS); }
  // Bound-checked before the slot is written: a change past the table ends the run.
  void add(int code, void* data) {
    if (static_cast<int>(records.size()) >= SLOTS - 1) usage(1);
    records.push_back({code, data});
  }
  void addInt(int code, int v) {
    ints.push_back(v);
    add(code, &ints.back());
  }
  void addText(int code, const std::string& v) {
    texts.push_back(v);
    add(code, texts.back().data());
  }
  void addList(int code, char** list) {
    lists.push_back(list);
    add(code, list);
  }
};

enum Method { NONE, BY_N, BY_H, BY_J, BY_F, BY_C, BY_FILE };

}  // namespace

int main(int argc, char** argv) {
  ResToolForm form;
  form.usage = [](int) { usageText(); };
  form.help = help;
  ToolPrinters printers = restool_start(argc, argv, NAME, form);

  Table table;
  bool quiet = false, oSeen = false, incompatible = false;
  std::string id;
  bool rSeen = false;
  Method method = NONE;
  ZqGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
  char c = 0;
  auto chooseMethod = [&](Method m, const char* option, const char* others) {
    if (method != NONE) {
      resmsg::e039(option, others);
      usage(1);
    }
    method = m;
  };
  // A number with an optional sign: the relative or absolute code with its value.
  auto signedNumber = [&](char** l, int n, int relative, int absolute) {
    const bool sign = l[0][0] == '+' || l[0][0] == '-';
    int value = 0;
    int used = 1;
    if (sign && l[0][1] == '\0') {
      if (n < 2 || !restool_int(l[1], value)) usage(1);
      if (l[0][0] == '-') value = -value;
      used = 2;
    } else if (!restool_int(l[0], value)) {
      usage(1);
    }
    if (n > used) usage(1);
    table.addInt(sign ? relative : absolute, value);
    return value;
  };
  // A name list with an optional sign: the new, add or remove code with the names.
  auto nameList = [&](char** l, int newCode, void (*none)()) {
    int code = newCode;
    std::vector<std::string> names;
    char** rest = l;
    if (l[0][0] == '+' || l[0][0] == '-') {
      code = newCode + (l[0][0] == '+' ? 1 : 2);
      if (l[0][1] != '\0') names.push_back(l[0] + 1);
      rest = l + 1;
    }
    int n = 0;
    char** cursor = rest;
    char** more = *rest ? GetStrings2(&cursor, &n) : nullptr;
    for (int i = 0; i < n; ++i) names.push_back(more[i]);
    restool_free(more);
    if (names.empty()) {
      none();
      exit(1);
    }
    char** list = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    if (list == nullptr) usage(1);
    for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
    table.addList(code, list);
  };
  while (opt.next(c) != -1) {
    char** l = opt.list();
    const int n = opt.listsize();
    switch (c) {
      case 'q':
        quiet = true;
        break;
      case 't': {
        if (n < 1) {
          resmsg::e846();
          usage(1);
        }
        if (l[0][0] == '+' || l[0][0] == '-') {
          const bool alone = l[0][1] == '\0';
          int value = 0;
          if (!restool_int(alone ? (n > 1 ? l[1] : nullptr) : l[0], value)) usage(1);
          if (n > (alone ? 2 : 1)) usage(1);
          if (alone && l[0][0] == '-') value = -value;
          table.addInt(1, value);
          break;
        }
        if (n > 2) {
          resmsg::e846();
          usage(1);
        }
        if (isRecurringReservation(l[0]) != 0) {
          string cron, firstPart;
          if (parseCmdTimeInput(cron, firstPart, l[0]) != 0) {
            resmsg::e846();
            usage(1);
          }
          const std::string schedule = restool_strip(cron.data()), first = restool_strip(firstPart.data());
          if (schedule.empty() || (!first.empty() && first.find(':') == std::string::npos)) {
            resmsg::e846();
            usage(1);
          }
          int crc = 0;
          ZQ_crontab_time* check = cvt_string_to_crontab(schedule.c_str(), &crc);
          free(check);
          if (check == nullptr || crc != 0) {
            resmsg::e846();
            usage(1);
          }
          table.addText(25, schedule);
          if (!first.empty()) table.addText(0, first);
        } else {
          table.addText(0, std::string(l[0]) + " " + (n > 1 && l[1][0] != '-' ? l[1] : ""));
        }
        break;
      }
      case 'd':
      case 'n': {
        if (c == 'n') chooseMethod(BY_N, "-n", "-h, -j, -f, -c, -F");
        if (n < 1) {
          resmsg::e872(c == 'd' ? "-d" : "-n");
          usage(1);
        }
        const int minutes = signedNumber(l, n, c == 'd' ? 3 : 5, c == 'd' ? 2 : 4);
        int unused = 0;
        if (c == 'd' && !zq_minutes_to_seconds(minutes, &unused)) {
          // Its seconds would not fit the request: refused, never sent wrapped.
          resmsg::e872("-d");
          usage(1);
        }
        break;
      }
      case 'h':
      case 'U':
      case 'G':
        if (c == 'h') chooseMethod(BY_H, "-h", "-n, -j, -f, -c, -F");
        if (n < 1) {
          if (c == 'h')
            resmsg::e250();
          else
            resmsg::e848(c == 'U' ? "userlist" : "grouplist", false, c == 'U' ? "-U" : "-G");
          usage(1);
        }
        nameList(l, c == 'h' ? 6 : c == 'U' ? 11 : 14,
                 c == 'h' ? resmsg::e262 : c == 'U' ? resmsg::e263 : resmsg::e849);
        if (c != 'h') incompatible = true;
        break;
      case 'j':
      case 'f':
      case 'u':
      case 'g':
      case 'F': {
        if (c == 'j') chooseMethod(BY_J, "-j", "-n, -h, -f, -c, -F");
        if (c == 'f') chooseMethod(BY_F, "-f", "-n, -h, -j, -c, -F");
        if (c == 'F') chooseMethod(BY_FILE, "-F", "-n, -j, -f, -c, -h");
        const char* v = opt.value();
        if (v == nullptr) {
          if (c == 'F')
            resmsg::e848("host_file", true, "-F");
          else
            resmsg::e848(c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : c == 'u' ? "user" : "group",
                         false, c == 'j' ? "-j" : c == 'f' ? "-f" : c == 'u' ? "-u" : "-g");
          usage(1);
        }
        table.addText(c == 'j' ? 9 : c == 'f' ? 10 : c == 'u' ? 19 : c == 'g' ? 20 : 22, v);
        if (c == 'u' || c == 'g') incompatible = true;
        break;
      }
      case 'c': {
        chooseMethod(BY_C, "-c", "-n, -h, -j, -f, -F");
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e872("-c");
          usage(1);
        }
        int value = 0;
        if (!restool_int(v, value)) usage(1);
        table.addInt(21, value);
        break;
      }
      case 's':
      case 'i': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e872(c == 's' ? "-s" : "-i");
          usage(1);
        }
        int yes;
        if (strcasecmp(v, "yes") == 0)
          yes = 1;
        else if (strcasecmp(v, "no") == 0)
          yes = 0;
        else
          usage(1);
        table.addInt(c == 's' ? 17 : 18, yes);
        break;
      }
      case 'm': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e895(false);
          usage(1);
        }
        int method4 = 0;
        if (strcasecmp(v, "firm") == 0)
          method4 = 4;
        else if (strcasecmp(v, "soft") == 0)
          method4 = 8;
        else {
          resmsg::e895(true);
          usage(1);
        }
        table.addInt(23, method4);
        incompatible = true;
        break;
      }
      case 'o':
        table.addInt(26, 1);
        oSeen = true;
        break;
      case 'e': {
        if (n < 1) {
          resmsg::e776();
          usage(1);
        }
        if (n > 2) usage(1);
        table.addText(24, n > 1 ? std::string(l[0]) + " " + l[1] : std::string(l[0]));
        incompatible = true;
        break;
      }
      case 'R': {
        const char* v = opt.value();
        if (v == nullptr) {
          resmsg::e848("reservation", false, "-R");
          usage(1);
        }
        id = v;
        rSeen = true;
        break;
      }
      default:
        usage(1);
    }
  }
  if (!rSeen) {
    dprintfx(0x83, 43, 20, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", NAME);
    usage(1);
  }
  if (table.records.empty()) usage(0);
  std::vector<ZqReservationChange*> slots;
  for (ZqReservationChange& r : table.records) slots.push_back(&r);
  slots.push_back(nullptr);
  if (oSeen && incompatible) dprintfx(0x83, 43, 21, "%1$s: 2512-868 Incompatible options specified.\n", NAME);

  ZqError* err = nullptr;
  char* idText = id.data();
  const int rc = zq_change_reservation(ZQ_API_VERSION, &err, &idText, slots.data());
  if (rc == 0) {
    if (!quiet) {
      if (method == BY_F && err) delete[] zq_error(&err, 1);
      dprintfx(0x83, 43, 22, "%1$s: The request to change reservation %2$s has been sent to Zorqen.\n",
               NAME, id.c_str());
    }
  } else {
    if (err) delete[] zq_error(&err, 1);
    if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) {
      usageText();
      resmsg::e867("zq_change_reservation()", rc);
    } else if (rc == RESERVATION_REQUEST_NOT_RECEIVED) {
      resmsg::e874("zq_change_reservation()", rc, "zqqres");
    } else {
      resmsg::e867("zq_change_reservation()", rc);
    }
  }
  delete err;
  for (char** list : table.lists) restool_free(list);
  tool_release_printers(printers);
  return rc < 0 ? 1 : 0;
}
