#pragma once
// What every administration tool does first: its two printers over the catalogue "zorq.cat"
// (standard output the default one, standard error for what the library prints while it
// works) and the check that every argument is ASCII.
class Printer;

struct ToolPrinters {
  Printer* out;
  Printer* err;
};

// Makes both printers under name and installs out as the default printer.
ToolPrinters tool_printers(const char* name);
// Ends the tool with 2512-297 and status 1 when an argument is not ASCII.
void tool_check_ascii(int argc, char** argv, const char* name);
// 1 when an argument from index from on begins with "-?".
int tool_asks_usage(int argc, char** argv, int from);
