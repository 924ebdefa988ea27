#pragma once
// Pieces of the thread package shared by its own sources only.
#include <atomic>
#include <functional>
#include <thread>

// Takes the execution lock unless stop becomes true first (then false); the one who sets stop
// calls control_wake_all() so such a waiter sees it.
bool gain_control_unless(const std::atomic<bool>& stop);
void control_wake_all();
// Threads waiting for the execution lock now (for tests).
int control_waiter_count();

// A joinable thread of the library itself, started with the asynchronous signals blocked.
std::thread start_service_thread(std::function<void()> body);

// In a freshly forked child: empty signal mask, default action for every signal the library
// handles or ignores. Async-signal-safe.
void child_reset_signals();

// Runs the handler registered for sig in the calling thread.
void run_signal_handler(int sig);

// The dispatcher's side (SingleThread.cpp): true when a running dispatcher took the signal,
// to run its handler on the dispatcher's thread.
bool dispatcher_take_signal(int sig);
// Wakes a waiting dispatcher (a timer was armed or a descriptor registered).
void dispatcher_wake();
// One-shot readiness callback of a descriptor, run by the dispatcher (SingleThread.cpp).
void dispatcher_register_fd(int fd, void (*cb)(void*), void* data);
void dispatcher_forget_fd(int fd);
