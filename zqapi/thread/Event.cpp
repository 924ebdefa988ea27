#include "lib/thread/Event.h"

#include "lib/thread/Clock.h"

int Event::wait() {
  int c = 0;
  wait_until(Clock::FOREVER, c);
  return c;
}

bool Event::wait_until(int64_t deadline_ms, int& out) {
  lock.p();
  if (posted) {
    out = code;
    lock.v();
    return true;
  }
  Waiter me;
  me.next = waiters_;
  waiters_ = &me;
  lock.v();
  // After the wake the event may already be gone: only the waiter's own record is read.
  if (me.wake.p_until(deadline_ms)) {
    out = me.code;
    return true;
  }
  lock.p();
  bool listed = false;
  for (Waiter** w = &waiters_; *w != nullptr; w = &(*w)->next)
    if (*w == &me) {
      *w = me.next;
      listed = true;
      break;
    }
  lock.v();
  if (listed) return false;
  // Posted between the time-out and the look: the wake is on its way and must be taken
  // before the record goes.
  me.wake.p();
  out = me.code;
  return true;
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
