// zqfs: the administrators' view of fair share. Without -s or -r it prints the central
// manager's fair-share allocation and use of all users and groups, or of those named with -u
// and -g; -s saves a snapshot of the historic data on the central manager, -r restores one or
// clears all historic data.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/UsagePieces.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqFairShare.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

const char* const NAME = "zqfs";
ToolPrinters printers;

constexpr UsagePiece SAVE{51, " -s"}, SAVEDIR{70, " savedir"}, RESET{92, " -r"},
    SAVEDFILE{71, " [savedfile]"}, USERS{94, " -u"}, USERLIST{106, " userlist"},
    GROUPS{85, " -g"}, GROUPLIST{107, " grouplist"};

void usage(int status) {
  using namespace usage_piece;
  print_usage_pieces(NAME, {OPEN, QUESTION, BAR, HELP, BAR, VERSION, BAR, SAVE, SAVEDIR, BAR,
                            RESET, SAVEDFILE, BAR, OPEN, USERS, USERLIST, CLOSE, OPEN, GROUPS,
                            GROUPLIST, CLOSE, CLOSE});
  if (status != 2) exit(status);
}

void extended_usage() {
  using namespace usage_piece;
  print_help_pieces(
      NAME,
      {OPEN, QUESTION, BAR, HELP, BAR, VERSION, BAR, SAVE, SAVEDIR, BAR, RESET, SAVEDFILE, BAR,
       OPEN, USERS, USERLIST, CLOSE, OPEN, GROUPS, GROUPLIST, CLOSE, CLOSE},
      {{HELP_QUESTION},
       {HELP_HELP},
       {{119,
         " -v  Displays the name of the command, release number, service level,\n     service "
         "level date, and lowest level of the operating system to\n     run this release."}},
       {SAVE, SAVEDIR,
        {1,
         "\n\n     Saves a snapshot of the historic CPU data in the specified directory.\n     The "
         "central manager must be able to write to the savedir directory.\n     The directory "
         "does not need to be accessible on the node where the\n     command is issued.",
         57}},
       {RESET, SAVEDFILE,
        {2,
         "\n\n     Resets fair share scheduling by either clearing all historic CPU data,\n     or "
         "restoring fair share scheduling to a state corresponding to a file\n     previously "
         "saved by the zqfs -s command. The savedfile file must be\n     readable by the "
         "central manager. A full path name should be specified\n     for the file. The file "
         "does not need to be accessible on the node where\n     the command is issued.",
         57}},
       {USERS, USERLIST,
        {3,
         "\n\n     Is a blank-delimited list of users. Fair share allocation and\n     utilization "
         "information for these users will be displayed.",
         57}},
       {GROUPS, GROUPLIST,
        {4,
         "\n\n     Is a blank-delimited list of Zorqen groups. Fair share allocation\n     and "
         "utilization information for these groups will be displayed.",
         57}}});
  exit(0);
}

// The words of the option's list, up to the first that begins with "-"; null when none.
char** take_names(ZqGetOpt& opts) {
  char** list = opts.list();
  int count = 0;
  return list ? GetStrings2(&list, &count) : nullptr;
}

[[noreturn]] void report(char** users, char** groups) {
  ZqQueryFairShare* query = nullptr;
  try {
    query = new ZqQueryFairShare;
  } catch (ZqError* e) {
    delete[] zq_error(&e, 1);
    delete e;
    InternalErrors();
  }
  int rc = 0;
  if (users) rc = query->setRequest(8, users, 0, 0);
  if (groups) rc = query->setRequest(16, groups, 0, 0);
  if (!users && !groups) rc = query->setRequest(1, nullptr, 0, 0);
  if (rc != 0) InternalErrors();
  int count = 0, err = 0;
  // What the library logs of the connection is not the tool's output.
  Printer::setDefPrinter(printers.discard);
  const FairShareReport* r = query->getReport(nullptr, &count, &err);
  Printer::setDefPrinter(printers.out);
  free_strings(users);
  free_strings(groups);
  if (err != 0) {
    switch (err) {
      case -40:
        dprintfx(0x83, 1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", NAME);
        break;
      case -39:
        dprintfx(0x83, 1, 75,
                 "%1$s: The scheduler in use does not support this function. This function is "
                 "only available under the \"%2$s\" scheduler.\n",
                 NAME, "BACKFILL");
        break;
      case -41:
        dprintfx(0x83, 1, 18,
                 "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n",
                 NAME);
        break;
      default:
        dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Zorqen.\n", NAME);
    }
    delete query;
    exit(1);
  }
  if (count != 1 || r == nullptr) {
    delete query;
    exit(0);
  }
  // A damaged answer may name more entries than its arrays hold: nothing is read past them.
  const size_t have = r->shortest();
  if (r->entries < 0 || static_cast<size_t>(r->entries) > have) {
    dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Zorqen.\n", NAME);
    dprintfx(3, "%s: The central manager's answer names %d entries but holds %zu.\n", NAME,
             r->entries, have);
    delete query;
    exit(1);
  }
  char when[NLS_TIME_BUF];
  dprintfx(3, "Current Time: %s\n", NLS_Time_r(when, r->now));
  dprintfx(3, "FAIR_SHARE_TOTAL_SHARES = %d\n", r->totalShares);
  dprintfx(3, "FAIR_SHARE_INTERVAL = %d hours\n", r->intervalHours);
  const int grallix = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_bool("GRALLIX_ENABLED", 0) : 0;
  if (grallix == 0) {
    dprintfx(3, "\nName                 Type  Allocated Shares Used Shares\n");
    dprintfx(3, "-------------------- ----- ---------------- -----------\n");
  } else if (grallix == 1) {
    dprintfx(3, "\nName                 Type  Allocated Shares Used Shares GX Used Shares\n");
    dprintfx(3, "-------------------- ----- ---------------- ----------- --------------\n");
  }
  if (grallix == 0 || grallix == 1)
    for (int i = 0; i < r->entries; ++i) {
      const char* type = r->types[i] == 0 ? "user" : "group";
      if (grallix == 0)
        dprintfx(3, "%-20s %-5s %16d %11d\n", r->names[i].c_str(), type, r->allocated[i], r->used[i]);
      else
        dprintfx(3, "%-20s %-5s %16d %11d %14d\n", r->names[i].c_str(), type, r->allocated[i],
                 r->used[i], r->usedGx[i]);
    }
  query->freeObjs();
  delete query;
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  printers = tool_start(argc, argv, NAME, ToolPrinterForm{.discard = true});
  // Which of the exclusive options came first.
  bool save = false, reset = false, users_given = false, groups_given = false;
  std::string savedir, savedfile;
  char** users = nullptr;
  char** groups = nullptr;
  {
    ZqGetOpt opts(argc, argv, "?Hvs:r:u^g^", ' ');
    opts.check_valid_optlist();
    char letter = 0;
    while (opts.next(letter) != -1) {
      switch (letter) {
        case '?':
          usage(0);
          break;
        case 'H':
          extended_usage();
          break;
        case 'v':
          exit(print_version_line(NAME) == 0 ? 0 : 1);
        case 's':
          if (reset || users_given || groups_given || opts.listsize() == 0) usage(1);
          save = true;
          savedir = opts.value();
          break;
        case 'r':
          if (save || users_given || groups_given) usage(1);
          reset = true;
          savedfile = opts.listsize() != 0 && opts.value() ? opts.value() : "";
          break;
        case 'u':
          if (save || reset) usage(1);
          if (opts.listsize() == 0) {
            dprintfx(0x83, 14, 318,
                     "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                     NAME);
            usage(1);
          }
          users_given = true;
          free_strings(users);
          users = take_names(opts);
          if (users == nullptr) {
            dprintfx(0x83, 14, 323,
                     "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                     NAME);
            exit(1);
          }
          break;
        case 'g':
          if (save || reset) usage(1);
          if (opts.listsize() == 0) {
            dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                     NAME, "grouplist", "grouplist", "-g");
            usage(1);
          }
          groups_given = true;
          free_strings(groups);
          groups = take_names(opts);
          if (groups == nullptr) {
            dprintfx(0x83, 43, 4,
                     "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                     NAME);
            exit(1);
          }
          break;
        default:
          usage(1);
      }
    }
  }
  if (!save && !reset) report(users, groups);

  ZqFairShareRequest request;
  request.operation = save ? ZqFairShareRequest::SAVE : ZqFairShareRequest::RESET;
  request.savedir = save ? savedir.c_str() : nullptr;
  request.savefile = reset && !savedfile.empty() ? savedfile.c_str() : nullptr;
  ZqError* error = nullptr;
  Printer::setDefPrinter(printers.discard);
  const int rc = zq_fair_share(ZQ_API_VERSION, &error, &request);
  Printer::setDefPrinter(printers.out);
  if (rc == 0) {
    if (save)
      delete[] zq_error(&error, 1);
    else
      dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorqen.\n", NAME);
    delete error;
    exit(0);
  }
  delete[] zq_error(&error, 1);
  delete error;
  if (rc == -43 || rc == -42 || rc == -38)
    dprintfx(0x83, 1, 150, "%1$s: Check the %2$s log for more information.\n", NAME, "central manager");
  exit(1);
}
