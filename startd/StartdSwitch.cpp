// Under the backfill scheduler the execute-node daemon, not the starter, loads a parallel
// step's switch tables on this machine's adapters before the step's starter runs, and unloads
// them when the step leaves the machine. Which window is loaded for which step is kept by the
// adapters' window files, so a restarted daemon finds them again; windows of steps it no
// longer knows are unloaded at its start.
#include <memory>
#include <set>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/SwitchWindows.h"
#include "lib/model/ZqAdapter.h"
#include "startd/Startd.h"
#include "zqapi/log/Debug.h"

namespace {

std::vector<int> badOf(SwitchWindows& w) {
  SimpleVector<int> bad(0, 4);
  w.windowIds().badWindows(bad);
  std::vector<int> out;
  for (int i = 0; i < bad.size(); ++i) out.push_back(bad[i]);
  return out;
}

}  // namespace

bool Startd::loadSwitchTables(Step& step, string& why) {
  StepNetwork* net = step.network.find();
  if (net == nullptr || net->switchTables.list.count == 0 || !switch_handled_) return false;
  std::vector<std::unique_ptr<SwitchWindows>> adapters;
  SwitchWindows::ofMachine(myMachineName().data(), adapters);
  std::vector<std::pair<string, std::vector<int>>> failed;
  const bool fatal = switch_tables::load(
      step, adapters, "Startd::loadSwitchTables", myMachineName().data(), nullptr,
      [&](SwitchWindows& w) { failed.emplace_back(w.adapter().adapter_name, badOf(w)); }, why);
  if (fatal) {
    // What loaded before the failure goes again: the step does not start here.
    const char* id = step.id().data();
    switch_tables::unload(id, adapters, [&](SwitchWindows& w) { return switch_tables::loadedFor(w, id); },
                          [&](SwitchWindows& w) { failed.emplace_back(w.adapter().adapter_name, badOf(w)); });
    if (why.length() == 0) why = "no switch table could be loaded for a protocol of the step";
  }
  for (auto& [adapter, windows] : failed)
    if (!windows.empty()) switchTableFailure(adapter, windows);
  return fatal;
}

void Startd::unloadSwitchTablesLocked(const string& stepId) {
  if (!switch_handled_) return;
  std::vector<std::unique_ptr<SwitchWindows>> adapters;
  SwitchWindows::ofMachine(myMachineName().data(), adapters);
  if (adapters.empty()) return;
  bool bad = false;
  const char* id = stepId.data();
  switch_tables::unload(id, adapters, [&](SwitchWindows& w) { return switch_tables::loadedFor(w, id); },
                        [&](SwitchWindows& w) {
                          noteBadWindowsLocked(w.adapter().adapter_name, badOf(w));
                          bad = true;
                        });
  // The negotiator hears of the windows once they are kept, outside the lock.
  if (bad) afterPersistLocked([this] { sendAdapters(); });
}

void Startd::unloadOrphanWindows() {
  if (!switch_handled_) return;
  std::vector<std::unique_ptr<SwitchWindows>> adapters;
  SwitchWindows::ofMachine(myMachineName().data(), adapters);
  std::set<std::string> orphans;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& w : adapters)
      for (const auto& [window, step] : SwitchWindows::loaded(w->adapter().adapter_name.data(), w->adapter().logical_id))
        if (steps_.count(step) == 0) orphans.insert(step);
  }
  for (const std::string& step : orphans) {
    dprintfx(D_ALWAYS, "%s: switch windows of step %s, which is not here any more, are unloaded.\n", myName(),
             step.c_str());
    std::lock_guard<std::mutex> g(m_);
    unloadSwitchTablesLocked(string(step.c_str()));
  }
}
