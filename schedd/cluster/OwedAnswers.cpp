#include "schedd/cluster/OwedAnswers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "lib/thread/Clock.h"
#include "lib/trans/TransAction.h"
#include "zqapi/log/Debug.h"

namespace owedanswers {

namespace {

const char* const kLabel = "owedanswers::settle";

std::mutex m;
std::condition_variable cv;
std::map<OutboundTransAction*, Debt*> debts;
int answers = 0;

}  // namespace

void owe(OutboundTransAction* tx, Debt* debt) {
  std::lock_guard<std::mutex> g(m);
  debts[tx] = debt;
}

void paid(OutboundTransAction* tx) {
  {
    std::lock_guard<std::mutex> g(m);
    debts.erase(tx);
  }
  cv.notify_all();
}

void answerQueued() {
  std::lock_guard<std::mutex> g(m);
  ++answers;
}

void answerGone() {
  {
    std::lock_guard<std::mutex> g(m);
    --answers;
  }
  cv.notify_all();
}

int owing() {
  std::lock_guard<std::mutex> g(m);
  return static_cast<int>(debts.size());
}

int answersOnTheirWay() {
  std::lock_guard<std::mutex> g(m);
  return answers;
}

void settle(int64_t wait_ms) {
  const int64_t end = Clock::deadline_in(wait_ms);
  std::vector<std::pair<OutboundTransAction*, Debt*>> left;
  {
    std::unique_lock<std::mutex> lk(m);
    if (debts.empty() && answers <= 0) return;
    dprintfx(D_ALWAYS, "(VERIDO) At the end: %d relayed requests still owe their answers, %d answers on their way.\n",
             static_cast<int>(debts.size()), answers);
    // Half the time for the relays to answer on their own (a central manager that answers
    // now gives the real outcome).
    Clock::current()->wait_until(lk, cv, Clock::deadline_in(wait_ms / 2), [] { return debts.empty(); });
    // The queue holds each relay still listed: a reference of ours keeps it past its
    // dequeue while it answers.
    for (auto& [tx, debt] : debts) {
      tx->get_ref(kLabel);
      left.emplace_back(tx, debt);
    }
  }
  for (auto& [tx, debt] : left) debt->answerAtEnd();
  for (auto& [tx, debt] : left) tx->rel_ref(kLabel);
  std::unique_lock<std::mutex> lk(m);
  if (!Clock::current()->wait_until(lk, cv, end, [] { return answers <= 0; }))
    dprintfx(D_ALWAYS, "(VERIDO) At the end: %d answers did not leave in time.\n", answers);
  else if (!left.empty())
    dprintfx(D_ALWAYS, "(VERIDO) At the end: %d relayed requests answered with their failure.\n",
             static_cast<int>(left.size()));
}

}  // namespace owedanswers
