#include "commands/cmdutil/ToolStart.h"

#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/cmdutil.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

ToolPrinters tool_printers(const char* name) {
  set_dprintf_command(name);
  ToolPrinters p{new Printer(new PrinterToStdout, 1), new Printer(new PrinterToStderr, 1)};
  for (Printer* each : {p.out, p.err}) {
    each->get_ref();
    each->catalog("zorq.cat", name, 0);
  }
  Printer::setDefPrinter(p.out);
  return p;
}

void tool_check_ascii(int argc, char** argv, const char* name) {
  if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(name)) == 0) return;
  dprintfx(0x83, 15, 89,
           "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
           "character set. Exiting.\n",
           name);
  exit(1);
}

int tool_asks_usage(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i)
    if (argv[i] && strncmp(argv[i], "-?", 2) == 0) return 1;
  return 0;
}
