// A parallel step's switch tables on this machine's switch adapters: loaded after the
// prologs, every protocol of the step with at least one table loaded (or the step rejected),
// unloaded at the end, windows that fail to clean reported to the execute-node daemon (92).
// Windows are recorded in the status file before their load is asked, so that a starter
// killed in between leaves nothing loaded for good: its recovery unloads what is recorded.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/SwitchWindows.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqSwitchTable.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

std::string localName() {
  Machine* m = Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
  return m && m->name().data() ? m->name().data() : "";
}

// Builds its own list of this machine's adapters each time. The SwitchWindows objects belong to
// the list, so references to them hold only while this object lives.
struct Adapters {
  std::vector<std::unique_ptr<SwitchWindows>> list;
  Adapters() { SwitchWindows::ofMachine(localName().c_str(), list); }
};

}  // namespace

// ---- The status manager's record of the windows ----

void StatusMgr::recordSwitchTable(ZqSwitchTable* table, int lid) {
  // The flag is saved ahead of the windows, since unloadSwitchTables does nothing while it is 0.
  // Only entries on lid are taken: with lids 3, 5, 3 and windows 10, 11, 12, a call for lid 3
  // records 10 and 12.
  switchTableLoaded = 1;
  saveInt(ITEM_SWITCH_TABLE_LOADED, 1);
  for (int i = 0; i < table->entryCount(); ++i) {
    if (table->lids[i] != lid) continue;
    StatusFile::_adapter_window w;
    w.window = table->windowIds[i];
    // The lid is kept as text; adapterWindowList turns it back into a number to compare it.
    w.adapter = string(lid);
    if (file_) file_->save(ITEM_ADAPTER_WINDOWS, &w);
    adapterWindows.insert(w);
  }
}

SimpleVector<int>& StatusMgr::adapterWindowList(int lid) {
  // The result is a reference to the one shared list, so a caller that still needs it after the
  // next call has to copy it. The length test in the loop keeps out records without an adapter,
  // which atoi would turn into 0 and so match lid 0.
  windowList.clear();
  for (int i = 0; i < adapterWindows.size(); ++i)
    if (atoi(adapterWindows[i].adapter.data() ? adapterWindows[i].adapter.data() : "") == lid &&
        adapterWindows[i].adapter.length() > 0)
      windowList.insert(adapterWindows[i].window);
  return windowList;
}

void StatusMgr::switchTableUnloaded() {
  // With the flag at 0, a further unloadSwitchTables returns early, so calling it twice does no
  // harm.
  switchTableLoaded = 0;
  saveInt(ITEM_SWITCH_TABLE_LOADED, 0);
}

// ---- Load and unload ----

int ParallelMgr::loadSwitchTables() {
  // Returns 0 when the step may go on, which includes having nothing to load, and 1 when it was
  // rejected. The same daemonHandles test opens unloadSwitchTables, so the starter unloads only
  // where it is also the one that loads.
  if (switch_tables::daemonHandles()) {
    dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
    return 0;
  }
  StepNetwork* net = step_ ? step_->network.find() : nullptr;
  if (net == nullptr || net->switchTables.list.count == 0) return 0;
  makeStatus();
  Adapters adapters;
  step_->displaySwitchTable();
  string message;
  // Each window is recorded before its load: what a load may have left is unloaded at the
  // end whatever happens.
  const bool fatal = switch_tables::load(
      *step_, adapters.list, __PRETTY_FUNCTION__, localName().c_str(),
      [&](ZqSwitchTable& t, int lid) { status_mgr_->recordSwitchTable(&t, lid); },
      [&](SwitchWindows& w) { reportAdapterFailure(&w); }, message);
  if (!fatal) return 0;
  // A fatal result may come after some tables were loaded. The recorded windows are unloaded
  // adapter by adapter before the step is rejected; an adapter with none recorded gets an empty
  // list.
  if (status_mgr_->switchTableLoaded) {
    for (auto& w : adapters.list) {
      ZqSwitchAdapter* a = &w->adapter();
      SimpleVector<int>& windows = status_mgr_->adapterWindowList(a->logical_id);
      dprintfx(D_FULLDEBUG, "%s: %d windows to be unloaded on adapter with lid = %d.\n", sid(),
               windows.size(), a->logical_id);
      string why;
      w->unload(*step_, windows, why);
    }
  }
  stepError(message, Status::REJECTED);
  return 1;
}

void ParallelMgr::unloadSwitchTables() {
  if (switch_tables::daemonHandles()) {
    dprintfx(D_ALWAYS, "switch table handled by Startd\n");
    return;
  }
  makeStatus();
  if (!status_mgr_->switchTableLoaded || step_ == nullptr) return;
  Adapters adapters;
  switch_tables::unload(
      step_->id().data(), adapters.list,
      [&](SwitchWindows& w) { return SimpleVector<int>(status_mgr_->adapterWindowList(w.adapter().logical_id)); },
      [&](SwitchWindows& w) { reportAdapterFailure(&w); });
  // Cleared only after the unload, so that a starter ended in the middle leaves the flag set in
  // the status file.
  status_mgr_->switchTableUnloaded();
}

void ParallelMgr::reportAdapterFailure(SwitchWindows* windows) {
  ZqSwitchAdapter* adapter = &windows->adapter();
  SimpleVector<int> bad(0, 4);
  windows->windowIds().badWindows(bad);
  // No bad windows means nothing to report, and no transaction is made.
  if (bad.size() == 0) return;
  std::string ids;
  for (int i = 0; i < bad.size(); ++i) ids += (i ? ", " : "") + std::to_string(bad[i]);
  auto* t = new SwitchTableFailureOutboundTransaction(adapter->adapter_name, bad);
  dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
           adapter->adapter_name.data(), ids.c_str());
  // This reference keeps t valid across the enqueue and is dropped whether or not there was a
  // starter to send it.
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->enqueueToStartd(t);
  t->rel_ref(nullptr);
}

// ---- 92 ----

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const string& adapter,
                                                                             const SimpleVector<int>& windows)
    : StarterOutboundTransaction(92, 10), adapter_(adapter), windows_(0, 5) {
  // The ids are copied into the transaction's own list, because the caller's list is a local
  // variable that is gone once reportAdapterFailure returns.
  for (int i = 0; i < windows.size(); ++i) windows_.insert(windows[i]);
}

// Sends the adapter name and the window ids as one record, then waits for an integer
// acknowledgement. Only its arrival counts: the value is not looked at, and status is false if
// either direction fails.
void SwitchTableFailureOutboundTransaction::do_command() {
  ZqStream& s = *transactionStream();
  std::string ids;
  for (int i = 0; i < windows_.size(); ++i) ids += std::to_string(windows_[i]) + " ";
  dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n", sid(),
           adapter_.data(), ids.c_str());
  s.encode();
  string name = adapter_;
  if (!(status = s.route(name) && s.route(windows_) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS,
             "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to startd, errno=%d.\n",
             sid(), adapter_.data(), errno);
    return;
  }
  s.decode();
  int ack = 0;
  if (!(status = s.route(ack) && s.skiprecord()))
    dprintfx(D_ALWAYS,
             "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) acknowledgement from the Startd, errno=%d.\n",
             sid(), adapter_.data(), errno);
}
