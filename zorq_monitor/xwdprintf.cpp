// The message printer, the message area with its character limit, the message log and the
// snapshot, and the debug categories of the debug menu.
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zqapi/log/Catalog.h"
#include "zorq_monitor/Monitor.h"
#include <Xm/Text.h>


// Messages pass a category filter, are formatted with signals held off and reach xw_message_sink,
// which writes to a stream while there is no text widget and into the message area afterwards.
// tkAddText copies the text to the log file, trims the front of the area to its limit and keeps
// the running length that places the next message. The log, the snapshot and the debug menu work
// on the same globals, message_area and DebugFlags.
uint64_t DebugFlags = XD_ALWAYS;
XwMessageArea message_area;
std::string Default_Log_File = "xzorq.log";
std::string Default_Snapshot_File = "xzorq.snapshot";

const char* cat_text(int set, int number, const char* dflt) {
  // Being static, the catalogue is opened at the first call and then kept for the life of the
  // process.
  static nl_catd catd = MsgCatalog::open("zorq.cat");
  return MsgCatalog::text(catd, set, number, dflt);
}

namespace {

// Signals stay blocked while a message is put together, so that nothing run from a handler
// interleaves with it.
struct BlockSignals {
  // The mask found on entry, put back by the destructor; restoring it rather than unblocking
  // everything keeps signals blocked that the caller had blocked already.
  sigset_t old;
  BlockSignals() {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);
  }
  ~BlockSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

void emit(uint64_t cats, const char* fmt, va_list ap) {
  BlockSignals block;
  // The time stamp is left out when either the message or the global flags carry XD_NOHEADER.
  if (!((cats | DebugFlags) & XD_NOHEADER)) {
    xw_message_sink(xzorq::time_stamp(time(nullptr)) + " ");
  }
  xw_message_sink(xzorq::vformat(fmt, ap));
}

}  // namespace

// One shared bit between cats and DebugFlags is enough to print. The catalogue's text replaces fmt
// as the format, so it must take the same arguments.
void xzorq_dprintf(uint64_t cats, int set, int number, const char* fmt, ...) {
  if (!(cats & DebugFlags)) return;
  va_list ap;
  va_start(ap, fmt);
  emit(cats, cat_text(set, number, fmt), ap);
  va_end(ap);
}

void xzorq_dprintf(uint64_t cats, const char* fmt, ...) {
  if (!(cats & DebugFlags)) return;
  va_list ap;
  va_start(ap, fmt);
  emit(cats, fmt, ap);
  va_end(ap);
}

void xw_message_text(const std::string& text) { xw_message_sink(text); }

bool sink_installed = false;

void xw_message_sink(const std::string& text) {
  if (message_area.text == nullptr) {
    // Before the configuration is read messages are the debug stream's (standard output);
    // afterwards, until the message area exists, they go to standard error.
    fputs(text.c_str(), sink_installed ? stderr : stdout);
    fflush(sink_installed ? stderr : stdout);
    return;
  }
  tkAddText(&message_area, text.c_str(), -1);
}

// A null text or position 0 empties the area, and a negative position appends. The log gets the
// text before any trimming, so it keeps what the area drops.
void tkAddText(XwMessageArea* area, const char* text, long position) {
  if (area->logging && area->log_file != nullptr && text != nullptr) {
    if (fputs(text, area->log_file) < 0 || fflush(area->log_file) != 0)
      fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
  }
  if (text == nullptr || position == 0) {
    XmTextSetString(area->text, const_cast<char*>(""));
    area->length = 0;
    return;
  }
  std::string add = text;
  // With a limit of 1000, a text of 1200 loses its first 200 characters and replaces all that was
  // shown.
  if (area->max_chars != 0 && add.size() > area->max_chars) {
    // A text longer than the whole area keeps only its end.
    add.erase(0, add.size() - area->max_chars);
    XmTextSetString(area->text, const_cast<char*>(""));
    area->length = 0;
  }
  if (area->max_chars != 0 && area->length + add.size() > area->max_chars) {
    const std::string current = tkGetText(area->text);
    const size_t drop = xzorq::trim_count(current, add.size(), area->max_chars);
    if (drop > 0) {
      XmTextReplace(area->text, 0, static_cast<XmTextPosition>(drop), const_cast<char*>(""));
      // Counted from the text just fetched, which also puts the running length right again.
      area->length = current.size() - drop;
    }
  }
  const XmTextPosition at = position < 0 ? static_cast<XmTextPosition>(area->length)
                                         : static_cast<XmTextPosition>(position);
  XmTextInsert(area->text, at, const_cast<char*>(add.c_str()));
  area->length += add.size();
  XmTextShowPosition(area->text, static_cast<XmTextPosition>(area->length));
}

void tkClearText(Widget, XtPointer area, XtPointer) {
  tkAddText(area ? static_cast<XwMessageArea*>(area) : &message_area, nullptr, 0);
}

std::string tkGetText(Widget text) {
  char* s = XmTextGetString(text);
  std::string out = s ? s : "";
  XtFree(s);
  return out;
}

void message_logger(const std::string& path) {
  if (message_area.log_file) fclose(message_area.log_file);
  message_area.log_file = nullptr;
  message_area.logging = 0;
  const std::string full = xzorq::full_file_name(Startup_Dir, path);
  message_area.log_path = full;
  Default_Log_File = full;
  FILE* f = fopen(full.c_str(), "a+");
  if (f == nullptr) {
    // Saved at once, since the calls made for the message may change errno.
    const int e = errno;
    xzorq_dprintf(0x81, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n",
                  "xzorq", full.c_str(), static_cast<long>(e));
    // Nothing is logged to it: ending the logging later names no file.
    message_area.log_path.clear();
    return;
  }
  message_area.log_file = f;
  // Printed before logging is switched on, so this line shows in the area but does not enter the
  // file.
  xzorq_dprintf(0x81, 33, 9, "Logging started to %s\n", full.c_str());
  message_area.logging = 1;
}

void MainMessageLogging(Widget, XtPointer, XtPointer) {
  if (message_area.logging) {
    xzorq_dprintf(0x81, 33, 124, "2539-008 Logging has already been started to file %s.\n",
                  message_area.log_path.c_str());
    return;
  }
  // After a failed open log_path is empty, but Default_Log_File still holds the name that was
  // tried, so it is offered again.
  const std::string offer = message_area.log_path.empty() ? Default_Log_File : message_area.log_path;
  tkFsbPrompt(toplevel, 67, offer.c_str(), message_logger, nullptr, nullptr,
              cat_text(34, 43, "Start Logging to File"), 107);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) {
  // Said while the file is still open and logging is on, so the log ends with this line; log_path
  // must not be cleared earlier either.
  if (!message_area.log_path.empty())
    xzorq_dprintf(0x81, 33, 11, "Message logging to %s has stopped.\n",
                  message_area.log_path.c_str());
  else
    xzorq_dprintf(0x81, 33, 10, "Message logging has stopped.\n");
  if (message_area.log_file) fclose(message_area.log_file);
  message_area.log_file = nullptr;
  message_area.log_path.clear();
  message_area.logging = 0;
}

void snapshot_log(const std::string& name) {
  const std::string full = xzorq::full_file_name(Startup_Dir, name);
  FILE* f = fopen(full.c_str(), "w+");
  if (f == nullptr) {
    const int e = errno;
    xzorq_dprintf(0x81, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n",
                  "xzorq", full.c_str(), e);
    return;
  }
  // Remembered only once the file could be opened, so a bad name is not offered next time.
  Default_Snapshot_File = name;
  const std::string text = tkGetText(message_area.text);
  if (fputs(text.c_str(), f) < 0 || fflush(f) != 0)
    xzorq_dprintf(0x81, 1, 11, "%1$s: 2512-016 Unable to write file %2$s\n", "xzorq",
                  full.c_str());
  fclose(f);
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(toplevel, 72, Default_Snapshot_File.c_str(), snapshot_log, nullptr, nullptr,
              cat_text(34, 44, "Create Snapshot of Messages"), 106);
}

void Main_Init_Log(const char* logfile, const char* snapfile, bool logging) {
  if (logfile) Default_Log_File = logfile;
  if (snapfile) Default_Snapshot_File = snapfile;
  if (logging) message_logger(Default_Log_File);
}

void MainDebugSet(Widget, XtPointer bit, XtPointer) {
  const uint64_t b = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bit));
  if (DebugFlags & b) {
    // Printed before the bit is cleared, so even switching off XD_ALWAYS is announced.
    xzorq_dprintf(XD_ALWAYS, "Unsetting debug flag\n");
    DebugFlags &= ~b;
  } else {
    xzorq_dprintf(XD_ALWAYS, "Setting debug flag\n");
    DebugFlags |= b;
  }
}
