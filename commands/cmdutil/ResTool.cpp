/*
 * Starts a reservation tool and turns its option values into lists, numbers and times.
 * restool_start comes first: it has MyName set, which the catalogued texts and the time conversion
 * below take as the tool's name, and it either returns working printers or ends the process. After
 * it, the option helpers read the current option from ZqGetOpt and build on one another:
 * restool_time joins, strips and converts, while restool_list_option copies through
 * restool_collect and exits when nothing usable came.
 */
#include "commands/cmdutil/ResTool.h"

#include <stdlib.h>

#include "commands/cmdutil/cmdutil.h"
#include "lib/model/ZqCluster.h"
#include "lib/query/ApiProcess.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"
#include "zqapi/config/ConfigMissing.h"

ToolPrinters restool_start(int argc, char** argv, const char* name, const ResToolForm& form) {
  ToolPrinterForm pf;
  pf.err = false;
  pf.discard = true;
  ToolPrinters printers = tool_start(argc, argv, name, pf);
  ToolFirstPass pass;
  pass.usage = [&](int status) {
    form.usage(status);
    (void)status;
  };
  pass.help = form.help;
  tool_first_pass(argc, argv, pass);
  // What the library prints while it reads the configuration is not the user's.
  ApiProcess* process = nullptr;
  // Printer out is the default again once this returns, so the two refusals below reach the user
  // although the library's own output was dropped.
  tool_make_or_exit(printers.discard, printers.out, [&] { process = ApiProcess::create(1); });
  if (process == nullptr || !process->configured() || ZqNetProcess::theConfig == nullptr) {
    zq_print_no_config(name);
    exit(1);
  }
  if (form.refuseScaleAcrossMain) {
    ZqCluster local;
    local.init(ZqConfig::this_cluster);
    if (local.isScaleAcrossMain()) {
      dprintfx(0x83, 1, 164,
               "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not "
               "support this command.\n",
               name);
      exit(1);
    }
  }
  return printers;
}

void restool_print(std::initializer_list<ResPiece> pieces) {
  for (const ResPiece& p : pieces) {
    // Plain text goes through "%s", so a percent sign in it prints as it is; a catalogued text is
    // itself the format and may use MyName as %1$s.
    if (p.set == 0)
      dprintfx(3, "%s", p.text);
    else
      dprintfx(0x83, p.set, p.number, p.text, MyName);
  }
}

bool restool_join(char** list, int count, int max, std::string& out) {
  out.clear();
  if (list == nullptr || count < 1 || count > max) return false;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return true;
}

bool restool_int(const char* text, int& value) {
  if (text == nullptr || !isint(text)) return false;
  int err = 0;
  // The value is written before the error is known, so it counts only when the result is true.
  value = atoi32x(text, &err);
  return err == ZQ_NUM_OK;
}

void restool_free(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

void restool_help_start(bool quiet) {
  restool_print(
      {{0, 0, "\n"}, {1, 61, "Options:"}, {0, 0, "\n\n"},
       {1, 63, " -?  Provides a short usage message."}, {0, 0, "\n\n"},
       {1, 62, " -H  Provides extended help information."}, {0, 0, "\n\n"},
       {1, 119, " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command."},
       {0, 0, "\n\n"}});
  if (quiet)
    restool_print({{1, 66, " -q  Specifies quiet mode: print no messages other than error messages."},
                   {0, 0, "\n\n"}});
}

int restool_collect(ZqGetOpt& opt, char**& into) {
  // The old list goes first, so into must be null or a list that restool_free can release.
  restool_free(into);
  char** cursor = opt.list();
  int n = 0;
  into = cursor ? GetStrings2(&cursor, &n) : nullptr;
  return n;
}

std::string restool_strip(const std::string& t) {
  const size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
  // "  a b " gives b = 2 and e = 4, so three characters are kept; a text of blanks alone gives an
  // empty one.
  return b == std::string::npos ? "" : t.substr(b, e - b + 1);
}

bool restool_time(ZqGetOpt& opt, std::string& text, int64_t& t) {
  if (!restool_join(opt.list(), opt.listsize(), 2, text)) return false;
  text = restool_strip(text);
  t = cvt_dateTime_to_utc(text.c_str(), MyName);
  return t >= 0;
}

void restool_usage_start() {
  restool_print({{1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"},
                 {1, 47, " |"}, {1, 49, " -v"}, {1, 47, " |"}});
}

void restool_list_option(ZqGetOpt& opt, char**& into, const std::function<void()>& missing,
                         const std::function<void()>& bad, bool badUsage,
                         const std::function<void(int)>& usage) {
  if (opt.listsize() < 1) {
    missing();
    usage(1);
    exit(1);
  }
  // Values were given, yet none was taken; unlike a missing value, this prints the usage only when
  // badUsage asks for it.
  if (restool_collect(opt, into) < 1) {
    bad();
    if (badUsage) usage(1);
    exit(1);
  }
}
