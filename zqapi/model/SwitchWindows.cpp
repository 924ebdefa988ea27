// The switch adapters' window tables on this machine (see ZqSwitchAdapter in ZqAdapter.h):
// which window is loaded for which step, kept in one file per adapter and changed whole under
// its lock, so that the starters of several steps and a recovery starter agree on it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "lib/model/SwitchWindows.h"

#include "lib/model/Step.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqSwitchTable.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

std::string stateDir() {
  ZqSettings* m = ZqConfig::local_machine;
  std::string dir = m ? m->get_text("SWITCH_STATE_DIR").data() : "";
  if (dir.empty()) dir = std::string(m ? m->get_text("EXECUTE").data() : "/tmp") + "/switch";
  return dir;
}

std::string tableFile(const char* adapter, int lid) {
  return stateDir() + "/" + (adapter && *adapter && !strchr(adapter, '/') ? adapter : "adapter") +
         "." + std::to_string(lid) + ".windows";
}

// The table of one adapter, locked while it lives.
class WindowTable {
 public:
  WindowTable(const char* adapter, int lid) : path_(tableFile(adapter, lid)) {
    mkdir(stateDir().c_str(), 0700);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    flock(fd_, LOCK_EX);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    std::istringstream in(text);
    int window;
    std::string step;
    while (in >> window >> step) loaded[window] = step;
  }
  ~WindowTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Writes the table back: a new file renamed over the old one.
  bool save() {
    std::string text;
    for (const auto& [w, s] : loaded) text += std::to_string(w) + " " + s + "\n";
    const std::string tmp = path_ + ".new";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool wrote = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(out) == 0;
    ::close(out);
    return wrote && rename(tmp.c_str(), path_.c_str()) == 0;
  }
  std::map<int, std::string> loaded;

 private:
  std::string path_;
  int fd_ = -1;
};

// A test result the adapter stanza sets (0 when none).
int testResult(const string& stanza, const char* key) {
  ZqStanza* st = ZqConfig::find_stanza(stanza.data(), ZQ_STANZA_ADAPTER);
  if (st == nullptr) return 0;
  const int v = st->get_int(key, 0, INT_MIN, INT_MAX);
  st->rel_ref();
  return v;
}

int cleanResult(const string& stanza, int window) {
  ZqStanza* st = ZqConfig::find_stanza(stanza.data(), ZQ_STANZA_ADAPTER);
  if (st == nullptr) return 0;
  SimpleVector<string> items(0, 4);
  st->get_list("switch_test_clean_results", items);
  st->rel_ref();
  for (int i = 0; i < items.size(); ++i) {
    int w = 0, rc = 0;
    if (sscanf(items[i].data(), "%d:%d", &w, &rc) == 2 && w == window) return rc;
  }
  return 0;
}

}  // namespace

SwitchWindows::SwitchWindows(ZqSwitchAdapter* adapter) : adapter_(adapter) {
  adapter_->get_ref("SwitchWindows");
}

SwitchWindows::~SwitchWindows() { adapter_->rel_ref("SwitchWindows"); }

int SwitchWindows::load(Step& step, const ZqSwitchTable& table, string& message) {
  const string& name = adapter_->name;
  const string& adapter_name = adapter_->adapter_name;
  const int logical_id = adapter_->logical_id;
  const int total_windows = adapter_->total_windows;
  if (const int rc = testResult(name, "switch_test_load_result")) {
    message = string("the adapter ") + adapter_name + " refused the load (test result " + string(rc) + ")";
    return rc;
  }
  WindowTable t(adapter_name.data(), logical_id);
  if (!t.ok()) {
    message = string("the window table of adapter ") + adapter_name + " cannot be opened: " + strerror(errno);
    return -1;
  }
  const std::string id = step.id().data() ? step.id().data() : "";
  std::map<int, std::string> after = t.loaded;
  for (int i = 0; i < table.entryCount(); ++i) {
    if (table.lids[i] != logical_id) continue;
    const int w = table.windowIds[i];
    if (w < 0 || (total_windows > 0 && w >= total_windows)) {
      message = string("window ") + string(w) + " does not exist on adapter " + adapter_name;
      return 1;
    }
    auto it = after.find(w);
    if (it != after.end() && it->second != id) {
      message = string("window ") + string(w) + " of adapter " + adapter_name + " is loaded for step " +
                it->second.c_str();
      return 1;
    }
    after[w] = id;
  }
  t.loaded = after;
  if (!t.save()) {
    message = string("the window table of adapter ") + adapter_name + " cannot be written: " + strerror(errno);
    return -1;
  }
  return 0;
}

int SwitchWindows::allTablesRequired() const {
  ZqStanza* st = ZqConfig::find_stanza(adapter_->name.data(), ZQ_STANZA_ADAPTER);
  if (st == nullptr) return 0;
  const int v = st->get_bool("all_tables_required", 0);
  st->rel_ref();
  return v ? 1 : 0;
}

void SwitchWindows::unload(Step& step, const SimpleVector<int>& windows, string& message) {
  for (int i = 0; i < windows.size(); ++i) unload(step, windows[i], message);
}

int SwitchWindows::unload(Step& step, int window, string& message) {
  return unload(step.id().data() ? step.id().data() : "", window, message);
}

int SwitchWindows::unload(const char* stepId, int window, string& message) {
  const string& name = adapter_->name;
  const string& adapter_name = adapter_->adapter_name;
  const int logical_id = adapter_->logical_id;
  if (const int rc = testResult(name, "switch_test_unload_result")) {
    message = string("the adapter ") + adapter_name + " refused to unload window " + string(window);
    return rc;
  }
  WindowTable t(adapter_name.data(), logical_id);
  if (!t.ok()) return -1;
  auto it = t.loaded.find(window);
  if (it == t.loaded.end()) return 0;
  if (it->second != (stepId ? stepId : "")) {
    message = string("window ") + string(window) + " of adapter " + adapter_name + " is loaded for step " +
              it->second.c_str();
    return 1;
  }
  t.loaded.erase(it);
  return t.save() ? 0 : -1;
}

int SwitchWindows::clean(int window, string& message) {
  const string& name = adapter_->name;
  const string& adapter_name = adapter_->adapter_name;
  const int logical_id = adapter_->logical_id;
  int rc = cleanResult(name, window);
  if (rc == 0) {
    WindowTable t(adapter_name.data(), logical_id);
    if (!t.ok()) {
      rc = -1;
    } else if (t.loaded.erase(window) > 0 && !t.save()) {
      rc = -1;
    }
  }
  if (rc < 0) {
    message = string("window ") + string(window) + " of adapter " + adapter_name + " cannot be cleaned";
    window_ids_.markBad(window);
  }
  return rc;
}

void ZqWindowIds::markBad(int window) {
  if (std::find(bad_.begin(), bad_.end(), window) == bad_.end()) bad_.push_back(window);
}

void ZqWindowIds::badWindows(SimpleVector<int>& out) const {
  out.clear();
  for (int w : bad_) out.insert(w);
}

std::vector<std::pair<int, std::string>> SwitchWindows::loaded(const char* adapter, int lid) {
  WindowTable t(adapter, lid);
  return {t.loaded.begin(), t.loaded.end()};
}

void SwitchWindows::ofMachine(const char* machine, std::vector<std::unique_ptr<SwitchWindows>>& out) {
  out.clear();
  ZqStanza* mine = ZqConfig::get_stanza(machine, ZQ_STANZA_MACHINE);
  if (mine == nullptr) return;
  SimpleVector<string> names(0, 4);
  mine->get_list("adapter_stanzas", names);
  mine->rel_ref();
  for (int i = 0; i < names.size(); ++i) {
    ZqAdapter* a = adapter_from_stanza(names[i].data());
    if (a == nullptr) continue;
    if (a->isType(KIND_ZqSwitchAdapter)) out.push_back(std::make_unique<SwitchWindows>(static_cast<ZqSwitchAdapter*>(a)));
    a->rel_ref("adapter_from_stanza");
  }
}

ZqAdapter* adapter_from_stanza(const char* name) {
  ZqStanza* st = ZqConfig::find_stanza(name, ZQ_STANZA_ADAPTER);
  if (st == nullptr) return nullptr;
  // Switch adapters carry windows; the others only their addresses.
  const bool sw = stricmp(st->get_text("network_type").data(), "switch") == 0 ||
                  st->get_int("max_windows", 0, 0) > 0;
  ZqAdapter* a = ZqAdapter::make(sw ? KIND_ZqSwitchAdapter : KIND_ZqAdapter);
  a->initFromStanza(name, *st);
  st->rel_ref();
  a->ready = 1;
  a->get_ref("adapter_from_stanza");
  return a;
}

namespace switch_tables {

bool daemonHandles() {
  ZqCluster c;
  c.init(ZqConfig::this_cluster);
  return c.scheduler_type == ZqCluster::SCHED_BACKFILL;
}

bool load(Step& step, std::vector<std::unique_ptr<SwitchWindows>>& adapters, const char* who,
          const char* machine, const std::function<void(ZqSwitchTable&, int)>& beforeLoad,
          const std::function<void(SwitchWindows&)>& failed, string& message) {
  StepNetwork* net = step.network.find();
  if (net == nullptr) return false;
  const char* sid = step.id().data() ? step.id().data() : "";
  struct Protocol {
    int protocol;
    bool loaded;
  };
  std::vector<Protocol> seen;
  bool fatal = false, loadError = false;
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
    for (auto& w : adapters) {
      ZqSwitchAdapter* a = &w->adapter();
      if (a->network_id != network || !t->hasLid(a->logical_id)) continue;
      if (beforeLoad) beforeLoad(*t, a->logical_id);
      const int rc = w->load(step, *t, message);
      if (rc == 0) {
        dprintfx(D_ALWAYS, "%s: Switch table loaded on adapter %s for step %s, protocol %s.\n", who,
                 a->adapter_name.data(), sid, t->protocolName());
        p->loaded = true;
        continue;
      }
      dprintfx(D_ALWAYS, "%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d\n", who,
               a->adapter_name.data(), sid, t->protocolName(), rc);
      if (rc < 0 && failed) failed(*w);
      if (w->allTablesRequired()) {
        dprintfx(D_FULLDEBUG, "%s: All switch tables required\n", who);
        fatal = true;
        break;
      }
      loadError = true;
    }
  }
  if (loadError && !fatal) {
    for (const Protocol& p : seen)
      if (!p.loaded) {
        dprintfx(D_FULLDEBUG, "%1$s: No switch tables were loaded on %2$s for the %3$s protocol.  Job will be rejected\n",
                 who, machine, ZqSwitchTable::protocolName(p.protocol));
        fatal = true;
        break;
      }
    if (!fatal)
      dprintfx(D_ALWAYS, "%s: Switch Table load error occurred but at least one switch table is loaded for all protocols\n",
               who);
  }
  return fatal;
}

void unload(const char* stepId, std::vector<std::unique_ptr<SwitchWindows>>& adapters,
            const std::function<SimpleVector<int>(SwitchWindows&)>& windowsOf,
            const std::function<void(SwitchWindows&)>& failed) {
  for (auto& w : adapters) {
    ZqSwitchAdapter* a = &w->adapter();
    SimpleVector<int> windows = windowsOf(*w);
    dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n", stepId,
             a->logical_id, windows.size());
    int result = 0;
    for (int i = 0; i < windows.size(); ++i) {
      string message;
      if (w->unload(stepId, windows[i], message) == 0) continue;
      const int rc = w->clean(windows[i], message);
      // The first negative result stands.
      if (rc < 0 && result >= 0) result = rc;
    }
    if (result < 0 && failed) failed(*w);
  }
}

SimpleVector<int> loadedFor(SwitchWindows& adapter, const char* stepId) {
  SimpleVector<int> out(0, 4);
  for (const auto& [w, step] : SwitchWindows::loaded(adapter.adapter().adapter_name.data(), adapter.adapter().logical_id))
    if (step == (stepId ? stepId : "")) out.insert(w);
  return out;
}

}  // namespace switch_tables
