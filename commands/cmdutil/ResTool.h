#pragma once
// The start the reservation tools share: the printers over "zorq.cat" (standard output the
// default one, every message there), the check that every argument is ASCII (2512-297), the
// first pass for -?, -H and -v, then the configuration (2512-023); the main scale-across
// cluster refuses the making tool (2512-722). Nothing here opens a connection.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "commands/cmdutil/ToolStart.h"

struct ResToolForm {
  std::function<void(int status)> usage;  // prints the short usage
  std::function<void()> help;             // prints the extended help
  bool refuseScaleAcrossMain = false;
};

ToolPrinters restool_start(int argc, char** argv, const char* name, const ResToolForm& form);

// One piece of a usage or help text: a catalogued text (set, number) or, with set 0, a text
// printed as it is.
struct ResPiece {
  int set;
  int number;
  const char* text;
};
void restool_print(std::initializer_list<ResPiece> pieces);

// What every short usage begins with: "Usage: <name> { -? | -H | -v |".
void restool_usage_start();
// What every extended help begins with, after the usage: "Options:", the -?, -H and -v
// paragraphs and, for a tool with -q, its paragraph.
void restool_help_start(bool quiet);

class ZqGetOpt;
// The current option's words copied into a new list (an earlier one freed); their number.
int restool_collect(ZqGetOpt& opt, char**& into);
// The names of a list option into a new list: no value prints missing() and the usage (status 1);
// no name prints bad(), then the usage when badUsage, and ends with status 1.
void restool_list_option(ZqGetOpt& opt, char**& into, const std::function<void()>& missing,
                         const std::function<void()>& bad, bool badUsage,
                         const std::function<void(int)>& usage);
// A time option's one or two words joined by one blank, stripped, and converted; false when
// there are more words or none, or the text does not convert.
bool restool_time(ZqGetOpt& opt, std::string& text, int64_t& t);
// The text without blanks at either end.
std::string restool_strip(const std::string& text);

// The words of a list joined by one blank; false when there are none or more than max.
bool restool_join(char** list, int count, int max, std::string& out);
// A 32-bit integer value (an optional sign and digits, within range).
bool restool_int(const char* text, int& value);
// Frees a null-ended malloc'ed list and its texts.
void restool_free(char** list);
