#pragma once
// The list of armed one-shot timers, shared by the timer thread and the single-threaded
// dispatcher.
#include <cstdint>

// Posts the events of every timer due by now; the earliest remaining deadline (monotonic ms),
// or Clock::FOREVER. Called by the dispatcher while it runs the timers itself.
int64_t timer_list_run_due();
// The dispatcher takes the timers over (true) or hands them back to the timer thread (false).
void timer_list_set_dispatcher(bool on);
// Wakes the timer thread (or dispatcher) to re-read its deadlines, e.g. after a clock change.
void timer_list_clock_changed();
void timer_list_shutdown();
