#pragma once
// What every tool does first, in this order: its program name (MyName and the log's command
// name), its printers over the catalogue "zorq.cat" (standard output the default one), the
// check that every argument is ASCII, and the first pass for -?, -H and -v that answers
// before anything reads the configuration.
#include <cstdint>
#include <functional>

class Printer;

struct ToolPrinters {
  Printer* out = nullptr;      // the tool's own messages and reports
  Printer* err = nullptr;      // standard error, for what the library prints while it works
  Printer* discard = nullptr;  // /dev/null, for what the tool does not show
};

// Which printers a tool makes and with what debug masks (the discard printer takes the
// standard-output mask).
struct ToolPrinterForm {
  bool zq = false;  // ZqPrinter objects for standard output and standard error
  uint64_t out_mask = 1;
  uint64_t err_mask = 1;
  bool err = true;
  bool discard = false;
};

// Makes the printers under name, each holding one reference of the tool's, and installs out
// as the default printer.
ToolPrinters tool_printers(const char* name, const ToolPrinterForm& form = {});
// Installs no default printer and drops the tool's references (the end of a run).
void tool_release_printers(ToolPrinters& p);
// Ends the tool with 2512-297 and status (1 unless given) when an argument is not ASCII.
void tool_check_ascii(int argc, char** argv, const char* name, int status = 1);
// 1 when an argument from index from on begins with "-?".
int tool_asks_usage(int argc, char** argv, int from);

// MyName and the log's command name set to name, the printers made, the arguments checked.
ToolPrinters tool_start(int argc, char** argv, const char* name, const ToolPrinterForm& form);

// The tool's answers to the first pass: usage(status) prints the short usage, help() the
// extended help; end(status) ends the run after either or after the version line (exit when
// not given). usage and help may end the run themselves.
struct ToolFirstPass {
  std::function<void(int status)> usage;
  std::function<void()> help;
  std::function<void(int status)> end;
};

// -?, -H and -v read with the library's option reader: the first of them met answers and
// ends the run with status 0 (the version line: 1 when it could not be written).
void tool_first_pass(int argc, char** argv, const ToolFirstPass& answers);

// Runs make (which builds the tool's command object) with during installed as the default
// printer, then installs out. A ZqError it throws is printed through out and ends the run with
// status 1.
void tool_make_or_exit(Printer* during, Printer* out, const std::function<void()>& make);
