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
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqSwitchTable.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

// The backfill scheduler's cluster: its execute-node daemons handle the tables.
bool startdHandlesTables() {
  ZqCluster c;
  c.init(ZqConfig::this_cluster);
  return c.scheduler_type == ZqCluster::SCHED_BACKFILL;
}

std::string localName() {
  Machine* m = Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
  return m && m->name().data() ? m->name().data() : "";
}

struct Adapters {
  std::vector<std::unique_ptr<SwitchWindows>> list;
  Adapters() { SwitchWindows::ofMachine(localName().c_str(), list); }
};

}  // namespace

// ---- The status manager's record of the windows ----

void StatusMgr::recordSwitchTable(ZqSwitchTable* table, int lid) {
  switchTableLoaded = 1;
  saveInt(ITEM_SWITCH_TABLE_LOADED, 1);
  for (int i = 0; i < table->entryCount(); ++i) {
    if (table->lids[i] != lid) continue;
    StatusFile::_adapter_window w;
    w.window = table->windowIds[i];
    w.adapter = string(lid);
    if (file_) file_->save(ITEM_ADAPTER_WINDOWS, &w);
    adapterWindows.insert(w);
  }
}

SimpleVector<int>& StatusMgr::adapterWindowList(int lid) {
  windowList.clear();
  for (int i = 0; i < adapterWindows.size(); ++i)
    if (atoi(adapterWindows[i].adapter.data() ? adapterWindows[i].adapter.data() : "") == lid &&
        adapterWindows[i].adapter.length() > 0)
      windowList.insert(adapterWindows[i].window);
  return windowList;
}

void StatusMgr::switchTableUnloaded() {
  switchTableLoaded = 0;
  saveInt(ITEM_SWITCH_TABLE_LOADED, 0);
}

// ---- Load and unload ----

int ParallelMgr::loadSwitchTables() {
  if (startdHandlesTables()) {
    dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
    return 0;
  }
  StepNetwork* net = step_ ? step_->network.find() : nullptr;
  if (net == nullptr || net->switchTables.list.count == 0) return 0;
  makeStatus();
  Adapters adapters;
  step_->displaySwitchTable();
  struct Protocol {
    int protocol;
    bool loaded;
  };
  std::vector<Protocol> seen;
  bool fatal = false, load_error = false;
  string message;
  ContextList<ZqSwitchTable>::cursor_t at = nullptr;
  for (ZqSwitchTable* t = net->switchTables.list.next(at); t && !fatal; t = net->switchTables.list.next(at)) {
    Protocol* p = nullptr;
    for (Protocol& q : seen)
      if (q.protocol == t->protocol) p = &q;
    if (p == nullptr) {
      seen.push_back({t->protocol, false});
      p = &seen.back();
    }
    const int64_t network = t->networkId();
    for (auto& w : adapters.list) {
      ZqSwitchAdapter* a = &w->adapter();
      if (a->network_id != network || !t->hasLid(a->logical_id)) continue;
      // Recorded first: what a load may have left is unloaded at the end whatever happens.
      status_mgr_->recordSwitchTable(t, a->logical_id);
      const int rc = w->load(*step_, *t, message);
      if (rc == 0) {
        dprintfx(D_ALWAYS, "%s: Switch table loaded on adapter %s for step %s, protocol %s.\n",
                 __PRETTY_FUNCTION__, a->adapter_name.data(), sid(), t->protocolName());
        p->loaded = true;
        continue;
      }
      dprintfx(D_ALWAYS, "%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d\n",
               __PRETTY_FUNCTION__, a->adapter_name.data(), sid(), t->protocolName(), rc);
      if (rc < 0) reportAdapterFailure(w.get());
      if (w->allTablesRequired()) {
        dprintfx(D_FULLDEBUG, "%s: All switch tables required\n", __PRETTY_FUNCTION__);
        fatal = true;
        break;
      }
      load_error = true;
    }
  }
  if (load_error && !fatal) {
    for (const Protocol& p : seen)
      if (!p.loaded) {
        dprintfx(D_FULLDEBUG,
                 "%1$s: No switch tables were loaded on %2$s for the %3$s protocol.  Job will be rejected\n",
                 __PRETTY_FUNCTION__, localName().c_str(), ZqSwitchTable::protocolName(p.protocol));
        fatal = true;
        break;
      }
    if (!fatal)
      dprintfx(D_ALWAYS,
               "%s: Switch Table load error occurred but at least one switch table is loaded for all protocols\n",
               __PRETTY_FUNCTION__);
  }
  if (!fatal) return 0;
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
  if (startdHandlesTables()) {
    dprintfx(D_ALWAYS, "switch table handled by Startd\n");
    return;
  }
  makeStatus();
  if (!status_mgr_->switchTableLoaded || step_ == nullptr) return;
  Adapters adapters;
  for (auto& w : adapters.list) {
    ZqSwitchAdapter* a = &w->adapter();
    SimpleVector<int> windows = status_mgr_->adapterWindowList(a->logical_id);
    dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n", sid(),
             a->logical_id, windows.size());
    int result = 0;
    for (int i = 0; i < windows.size(); ++i) {
      string message;
      if (w->unload(*step_, windows[i], message) == 0) continue;
      const int rc = w->clean(windows[i], message);
      // The first negative result stands.
      if (rc < 0 && result >= 0) result = rc;
    }
    if (result < 0) reportAdapterFailure(w.get());
  }
  status_mgr_->switchTableUnloaded();
}

void ParallelMgr::reportAdapterFailure(SwitchWindows* windows) {
  ZqSwitchAdapter* adapter = &windows->adapter();
  SimpleVector<int> bad(0, 4);
  windows->windowIds().badWindows(bad);
  if (bad.size() == 0) return;
  std::string ids;
  for (int i = 0; i < bad.size(); ++i) ids += (i ? ", " : "") + std::to_string(bad[i]);
  auto* t = new SwitchTableFailureOutboundTransaction(adapter->adapter_name, bad);
  dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
           adapter->adapter_name.data(), ids.c_str());
  t->get_ref(nullptr);
  if (Starter::theStarter) Starter::theStarter->enqueueToStartd(t);
  t->rel_ref(nullptr);
}

// ---- 92 ----

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const string& adapter,
                                                                             const SimpleVector<int>& windows)
    : StarterOutboundTransaction(92, 10), adapter_(adapter), windows_(0, 5) {
  for (int i = 0; i < windows.size(); ++i) windows_.insert(windows[i]);
}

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
