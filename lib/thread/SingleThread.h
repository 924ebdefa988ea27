#pragma once
// The single-threaded dispatcher of programs that do all their work on one thread: while
// dispatcher() runs, expired timers post their events, registered descriptors' callbacks
// (FileDesc::register_fd) and registered signal handlers (Thread::register_signal_handler,
// including the reaping of child processes) all run on the dispatcher's thread, one at a time.
class SingleThread {
 public:
  // Returns only after stop(); only one dispatcher runs at a time (a second call returns at
  // once).
  static void dispatcher();
  static void stop();
  static int running();
  // From now until the next dispatcher ends, a signal that comes while no dispatcher runs
  // waits for the next one and runs on its thread, not on the signal thread: a program that
  // starts children before it enters the dispatcher reaps them there too.
  static void hold_signals();
  // From now until the next dispatcher ends, a timer that expires while no dispatcher runs
  // waits for the next one and posts its event on its thread, not on the timer thread.
  static void hold_timers();
};
