/*
 * Detects console input by asking the X server how long the display has been idle, and queues an
 * activity datagram when that time is shorter than one polling interval. Each tick enters through
 * checkKeyboard(), which sets the display up if needed and then queries it through active(). A
 * failed query clears saver_ready_, sending later ticks back to the paced set-up. The Xlib
 * handlers run inside X calls and report a lost connection through the file-wide display_broken
 * flag.
 */
#include "kbdd/KbddLinux.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "kbdd/Kbdd.h"
#include "lib/thread/Semaphore.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

// Last: Xlib's macros must not reach the library's headers.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

const char* const kDisplayName = ":0";

// Set by the exit handler when the connection broke; the next set-up drops that connection.
bool display_broken = false;

// The effective user id 0 around a call that must see root's X authority, and back.
struct RootEuid {
  // Captured before the constructor body runs, so the destructor restores the id that was in
  // effect on entry.
  uid_t saved = geteuid();
  RootEuid() {
    if (saved != 0) seteuid(0);
  }
  ~RootEuid() {
    if (saved != 0) seteuid(saved);
  }
};

}  // namespace

KbddGeneric* allocKbddLinux() { return new KbddLinux; }

namespace {
XScreenSaverInfo* info(void* p) { return static_cast<XScreenSaverInfo*>(p); }
}  // namespace

int x_io_error_handler(Display*) {
  // Saved first, because the id calls below may overwrite errno.
  int err = errno;
  uid_t euid = geteuid();
  if (euid == 0 && getuid() != 0) seteuid(getuid());
  dprintfx(D_ALWAYS,
           "Got X I/O Error, errno = %d, the display connection is dropped and opened again.\n",
           err);
  if (euid == 0 && getuid() != 0) seteuid(0);
  return 0;
}

void x_io_error_exit_handler(Display*, void*) {
  // Returning here keeps the process: the broken connection answers every later call with a
  // failure, and the daemon sets the display up again at its retry pace.
  display_broken = true;
}

KbddLinux::~KbddLinux() {
  if (saver_info_) XFree(saver_info_);
  if (display_ && !display_broken) XCloseDisplay(display_);
}

void KbddLinux::init_x_kbdd() {
  polls_per_update_ = DEFAULT_POLLS_PER_UPDATE;
  // The text from param() is released here with delete[] once copied. A value of 1 or less passes
  // the integer test and makes checkKeyboard() retry the set-up on every tick.
  if (char* v = param("POLLS_PER_UPDATE")) {
    string value(v);
    delete[] v;
    if (value.length() > 0) {
      if (value.isint())
        polls_per_update_ = atoi(value.data());
      else
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n", value.data());
    }
  }
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update_);
}

Display* KbddLinux::open_display() {
  dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", kDisplayName);
  Display* d;
  {
    // The inner block ends root's effective id before the result is logged.
    RootEuid root;
    d = XOpenDisplay(kDisplayName);
  }
  if (d)
    dprintfx(D_ALWAYS, "Connection completed on '%s'\n", kDisplayName);
  else
    dprintfx(D_ALWAYS, "Connection failed on '%s'\n", kDisplayName);
  return d;
}

void KbddLinux::init_x_screen_saver_ext() {
  XSetIOErrorHandler(x_io_error_handler);
  if (display_ != nullptr) {
    // A connection that broke cannot be closed cleanly: it is left behind.
    if (!display_broken) XCloseDisplay(display_);
    display_ = nullptr;
  }
  // Cleared only after the old connection was dealt with; left set, it would make active() reject
  // the new one.
  display_broken = false;
  display_ = open_display();
  if (display_ == nullptr) {
    dprintfx(D_ALWAYS, "Could not open display\n");
    return;
  }
  // Installed per connection, so each newly opened display needs it; Xlib's default would end the
  // process.
  XSetIOErrorExitHandler(display_, x_io_error_exit_handler, this);
  dprintfx(D_FULLDEBUG, "Display = %08lx\n", reinterpret_cast<unsigned long>(display_));
  int event_base = 0, error_base = 0;
  // A missing extension is only logged here; the query in active() then fails and clears
  // saver_ready_.
  if (XScreenSaverQueryExtension(display_, &event_base, &error_base))
    dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
  else
    dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
  if (saver_info_) XFree(saver_info_);
  saver_info_ = XScreenSaverAllocInfo();
  if (saver_info_ == nullptr) {
    dprintfx(D_ALWAYS,
             "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "saver_info = %08lx\n", reinterpret_cast<unsigned long>(saver_info_));
  screen_ = XDefaultScreen(display_);
  root_ = XRootWindow(display_, screen_);
  saver_ready_ = 1;
}

bool KbddLinux::active() {
  idle_time_ = INT_MAX;
  // Tested again after the query because the query itself may discover the break. On failure
  // idle_time_ stays INT_MAX.
  if (display_broken ||
      !XScreenSaverQueryInfo(display_, root_, info(saver_info_)) || display_broken) {
    fputs("Display DOES NOT supports ScreenSaverExtension\n", stdout);
    fflush(stdout);
    saver_ready_ = 0;
    return false;
  }
  idle_time_ = static_cast<int>(info(saver_info_)->idle);
  dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", idle_time_ / 1000);
  Kbdd* k = Kbdd::theKbdd;
  int interval = k ? k->pollingInterval() : Kbdd::DEFAULT_POLLING_FREQUENCY * 1000;
  // Both sides are milliseconds: with an interval of 5000, an idle time of 3200 counts as input
  // and 5000 does not.
  return idle_time_ < interval;
}

void KbddLinux::checkKeyboard() {
  static const char* const fn = "virtual void KbddLinux::checkKeyboard()";
  SemaphoreConfig& lock = ZqConfig::configLock();
  if (!saver_ready_) {
    if (setup_countdown_ == 0) {
      // X calls can block, so the configuration lock is not held across them; it is retaken
      // because the caller expects it held on return.
      config_release(lock, fn);
      init_x_screen_saver_ext();
      config_read(lock, fn);
    }
    // With 24 polls per update, an attempt at count 0 is followed by counts 1 to 23, so a failed
    // set-up is retried on the 24th tick after it, 120 seconds at a 5-second interval. The count
    // rests while the display works and resumes from there after a loss.
    setup_countdown_ = setup_countdown_ + 1 < polls_per_update_ ? setup_countdown_ + 1 : 0;
    if (!saver_ready_) return;
  }
  config_release(lock, fn);
  bool input = active();
  config_read(lock, fn);
  if (input) {
    dprintfx(D_FULLDEBUG, "Not idle\n");
    if (Kbdd::theKbdd) Kbdd::theKbdd->update_startd();
  }
}
