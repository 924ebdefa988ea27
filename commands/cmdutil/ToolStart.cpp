/*
 * Sets up what a tool needs before its real work: the name, the printers, the argument check and
 * the early answers to -?, -H and -v. tool_start runs the first three in that order, because the
 * ASCII check reports through the default printer that tool_printers installs. tool_first_pass
 * follows as a separate call, and tool_make_or_exit swaps the default printer while the command
 * object is built. tool_release_printers undoes the printer setup.
 */
#include "commands/cmdutil/ToolStart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/cmdutil.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

Printer* made(Printer* p, const char* name) {
  p->get_ref();
  p->catalog("zorq.cat", name, 0);
  return p;
}

Printer* over(PrinterObj* obj, uint64_t mask, bool zq) {
  return zq ? new ZqPrinter(obj, mask) : new Printer(obj, mask);
}

}  // namespace

ToolPrinters tool_printers(const char* name, const ToolPrinterForm& form) {
  set_dprintf_command(name);
  ToolPrinters p;
  if (form.discard) {
    FILE* null = fopen("/dev/null", "a");
    // Standard error stands in when /dev/null cannot be opened, so the printer still gets a
    // stream.
    p.discard = made(new Printer(new PrinterToFile(null ? null : stderr, nullptr, 1), form.out_mask),
                     name);
  }
  p.out = made(over(new PrinterToStdout, form.out_mask, form.zq), name);
  if (form.err) p.err = made(over(new PrinterToStderr, form.err_mask, form.zq), name);
  Printer::setDefPrinter(p.out);
  return p;
}

void tool_release_printers(ToolPrinters& p) {
  // The default is cleared first, so nothing prints through a printer whose reference is about to
  // go.
  Printer::setDefPrinter(nullptr);
  for (Printer* each : {p.err, p.out, p.discard})
    if (each) each->rel_ref();
  p = ToolPrinters{};
}

void tool_check_ascii(int argc, char** argv, const char* name, int status) {
  if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(name)) == 0) return;
  dprintfx(0x83, 15, 89,
           "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
           "character set. Exiting.\n",
           name);
  exit(status);
}

int tool_asks_usage(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i)
    if (argv[i] && strncmp(argv[i], "-?", 2) == 0) return 1;
  return 0;
}

ToolPrinters tool_start(int argc, char** argv, const char* name, const ToolPrinterForm& form) {
  MyName = const_cast<char*>(name);
  ToolPrinters p = tool_printers(name, form);
  tool_check_ascii(argc, argv, name);
  return p;
}

void tool_first_pass(int argc, char** argv, const ToolFirstPass& answers) {
  // A given end may return; the exit after it makes sure that no option is read past the first
  // answer.
  auto end = [&](int status) {
    if (answers.end) answers.end(status);
    exit(status);
  };
  ZqGetOpt first(argc, argv, "?Hv");
  char letter = 0;
  while (first.next(letter) != -1) {
    if (letter == '?') {
      answers.usage(0);
      end(0);
    }
    if (letter == 'H') {
      answers.help();
      end(0);
    }
    if (letter == 'v') end(print_version_line(MyName) == 0 ? 0 : 1);
  }
}

void tool_make_or_exit(Printer* during, Printer* out, const std::function<void()>& make) {
  Printer::setDefPrinter(during);
  try {
    make();
  } catch (ZqError* e) {
    // Back to out before explain, or the error would go to the during printer.
    Printer::setDefPrinter(out);
    e->explain(1);
    delete e;
    exit(1);
  }
  Printer::setDefPrinter(out);
}
