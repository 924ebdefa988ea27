#pragma once
// The windows of a switch adapter on this machine. Which windows are loaded, and for which
// step, is kept in the switch state directory (SWITCH_STATE_DIR of the machine, else
// <EXECUTE>/switch): one file per adapter, "<adapter_name>.<lid>.windows", a line
// "<window> <step id>" per loaded window, changed whole under its lock, so that the starters
// of several steps and a recovery starter agree on it. The adapter's stanza may set, for
// tests: switch_test_load_result and switch_test_unload_result (a load or an unload answers
// that result and changes nothing) and switch_test_clean_results ("window:result ...": a clean
// of that window answers it and changes nothing); and all_tables_required (a step that cannot
// load a table on the adapter is rejected).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Step;
class ZqAdapter;
class ZqSwitchAdapter;
class ZqSwitchTable;

// An adapter's record of window ids: the windows whose cleaning failed, each once, in the
// order they failed.
class ZqWindowIds {
 public:
  void markBad(int window);
  void badWindows(SimpleVector<int>& out) const;

 private:
  std::vector<int> bad_;
};

class SwitchWindows {
 public:
  // Holds a reference on the adapter.
  explicit SwitchWindows(ZqSwitchAdapter* adapter);
  ~SwitchWindows();
  SwitchWindows(const SwitchWindows&) = delete;
  SwitchWindows& operator=(const SwitchWindows&) = delete;

  ZqSwitchAdapter& adapter() const { return *adapter_; }
  // Loads the windows of the table's entries that name the adapter's lid for step: 0, a
  // negative result when the adapter failed, another one when the table cannot be loaded
  // (message says why); a failed load loads nothing.
  int load(Step& step, const ZqSwitchTable& table, string& message);
  int allTablesRequired() const;
  void unload(Step& step, const SimpleVector<int>& windows, string& message);
  // 0 when the window is not loaded for another step any more.
  int unload(Step& step, int window, string& message);
  int unload(const char* stepId, int window, string& message);
  // Frees the window whatever holds it: 0, or a negative result (the window is bad).
  int clean(int window, string& message);
  // Its window-id record: the windows whose cleaning failed.
  const ZqWindowIds& windowIds() const { return window_ids_; }

  // The windows loaded now on an adapter, with their steps.
  static std::vector<std::pair<int, std::string>> loaded(const char* adapter, int lid);
  // This machine's switch adapters, from its adapter stanzas in their order.
  static void ofMachine(const char* machine, std::vector<std::unique_ptr<SwitchWindows>>& out);

 private:
  ZqSwitchAdapter* adapter_;
  ZqWindowIds window_ids_;
};

// The adapter of the adapter stanza name (a switch adapter when it carries windows), ready,
// with one reference for the caller; null when there is no such stanza.
ZqAdapter* adapter_from_stanza(const char* name);

// Loading and unloading a step's tables, shared by the starter and, under the backfill
// scheduler, the execute-node daemon.
namespace switch_tables {

// Whether this cluster's execute-node daemons handle the tables (the backfill scheduler's).
bool daemonHandles();
// Loads every table of step on the adapters that match its network and lids; who names the
// operation in the log, machine this machine. beforeLoad is told each (table, lid) before its
// load, failed each adapter that failed. True when the step cannot run: an adapter that
// requires all tables failed, or a protocol got no table at all (message says why).
bool load(Step& step, std::vector<std::unique_ptr<SwitchWindows>>& adapters, const char* who,
          const char* machine, const std::function<void(ZqSwitchTable&, int)>& beforeLoad,
          const std::function<void(SwitchWindows&)>& failed, string& message);
// Unloads the windows windowsOf gives for each adapter, cleaning each that does not unload;
// failed is told each adapter with a window that could not be cleaned.
void unload(const char* stepId, std::vector<std::unique_ptr<SwitchWindows>>& adapters,
            const std::function<SimpleVector<int>(SwitchWindows&)>& windowsOf,
            const std::function<void(SwitchWindows&)>& failed);
// The windows of adapter loaded for step stepId.
SimpleVector<int> loadedFor(SwitchWindows& adapter, const char* stepId);

}  // namespace switch_tables
