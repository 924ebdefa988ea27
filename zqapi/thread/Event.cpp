#include "lib/thread/Event.h"

int Event::wait() {
  lock.p();
  if (posted) {
    int c = code;
    lock.v();
    return c;
  }
  Waiter me;
  me.next = waiters_;
  waiters_ = &me;
  lock.v();
  // After the wake the event may already be gone: only the waiter's own record is read.
  me.wake.p();
  return me.code;
}

int Event::simple_wait() {
  wait();
  lock.p();
  int c = code;
  posted = 0;
  lock.v();
  return c;
}

void Event::do_post(int c) {
  code = c;
  posted = 1;
  Waiter* w = waiters_;
  waiters_ = nullptr;
  while (w) {
    Waiter* next = w->next;  // w belongs to its thread once woken
    w->code = c;
    w->wake.v();
    w = next;
  }
}

void Event::reset() {
  lock.p();
  if (!posted) do_post(0);
  posted = 0;
  lock.v();
}

int Event::waiter_count() {
  lock.p();
  int n = 0;
  for (Waiter* w = waiters_; w; w = w->next) ++n;
  lock.v();
  return n;
}
