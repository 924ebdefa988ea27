#pragma once
// The platform half of the keyboard idle daemon: a platform without a display never reports
// activity; the Linux one asks the X server of ":0" for the time since the last input.
#include <climits>

// Xlib's types, without its macros (Bool, Status ...), which clash with the library's names.
struct _XDisplay;
typedef struct _XDisplay Display;

class KbddGeneric {
 public:
  virtual ~KbddGeneric() {}
  virtual void init_x_kbdd() {}
  // Called on each tick with the "Configuration" lock held for reading.
  virtual void checkKeyboard() {}
};

class KbddLinux : public KbddGeneric {
 public:
  static constexpr int DEFAULT_POLLS_PER_UPDATE = 24;

  ~KbddLinux() override;
  // Reads POLLS_PER_UPDATE; the display is set up by the first tick.
  void init_x_kbdd() override;
  void checkKeyboard() override;
  void init_x_screen_saver_ext();
  Display* open_display();
  // True when the display saw input during the last polling interval.
  bool active();

  int saverReady() const { return saver_ready_; }
  int idleTime() const { return idle_time_; }
  int pollsPerUpdate() const { return polls_per_update_; }

 private:
  Display* display_ = nullptr;
  int screen_ = 0;
  unsigned long root_ = 0;  // the root window
  int saver_ready_ = 0;
  int idle_time_ = INT_MAX;
  int setup_countdown_ = 0;
  int polls_per_update_ = DEFAULT_POLLS_PER_UPDATE;
  void* saver_info_ = nullptr;  // XScreenSaverInfo
};

KbddGeneric* allocKbddLinux();

// Xlib's handlers for a broken connection: the first logs, the second keeps the process
// alive (the connection is dropped and set up again at the retry pace).
int x_io_error_handler(Display* display);
void x_io_error_exit_handler(Display* display, void* data);
