/*
 * Loads the bridge library at run time and points a table of global function pointers at its
 * symbols, so the program can start without the library. Loading is all or nothing: one missing
 * symbol empties the table and closes the library. initializeGx first reads the optional
 * configuration file into the machine's texts, then drops an earlier library, loads the new one
 * and records the result in the cluster's active flag. The mutex covers loading and unloading, not
 * calls made through the pointers, so no such call may be running during either.
 */
#include "lib/model/GxManager.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <mutex>

#include "lib/model/ZqCluster.h"
#include "lib/model/Grallix.h"
#include "zqapi/log/Debug.h"

// This and the pointers below are null until initializeGx succeeds and again after unloadGx, so
// check before calling through one.
rm_get_GX_fn rm_get_GX_p = nullptr;
rm_free_GX_fn rm_free_GX_p = nullptr;
rm_get_data_fn rm_get_data_p = nullptr;
rm_set_data_fn rm_set_data_p = nullptr;
rm_get_list_fn rm_get_partitions_p = nullptr;
rm_free_fn rm_free_partition_list_p = nullptr;
rm_get_by_id_fn rm_get_partition_p = nullptr;
rm_free_fn rm_free_partition_p = nullptr;
rm_new_fn rm_new_partition_p = nullptr;
rm_add_partition_fn rm_add_partition_p = nullptr;
rm_modify_partition_fn rm_modify_partition_p = nullptr;
rm_id_fn rm_remove_partition_p = nullptr;
rm_id_fn pm_create_partition_p = nullptr;
rm_id_fn pm_destroy_partition_p = nullptr;
rm_part_user_fn rm_add_part_user_p = nullptr;
rm_part_user_fn rm_remove_part_user_p = nullptr;
rm_get_list_fn rm_get_jobs_p = nullptr;
rm_free_fn rm_free_job_list_p = nullptr;
rm_get_by_id_fn rm_get_nodecards_p = nullptr;
rm_free_fn rm_free_nodecard_list_p = nullptr;
rm_new_fn rm_new_BP_p = nullptr;
rm_new_fn rm_new_switch_p = nullptr;
rm_new_fn rm_new_nodecard_p = nullptr;
rm_new_fn rm_new_ionode_p = nullptr;
rm_free_fn rm_free_BP_p = nullptr;
rm_free_fn rm_free_switch_p = nullptr;
rm_free_fn rm_free_nodecard_p = nullptr;
rm_free_fn rm_free_ionode_p = nullptr;
setSayMessageParams_fn setSayMessageParams_p = nullptr;

namespace {

// Holding the address of each pointer as void** lets one loop fill or clear pointers of different
// function types.
struct Slot {
  const char* symbol;
  void** variable;
};

// The library's symbol for each variable of the table.
const Slot slots[] = {
    {"rm_get_GX", reinterpret_cast<void**>(&rm_get_GX_p)},
    {"rm_free_GX", reinterpret_cast<void**>(&rm_free_GX_p)},
    {"rm_get_data", reinterpret_cast<void**>(&rm_get_data_p)},
    {"rm_set_data", reinterpret_cast<void**>(&rm_set_data_p)},
    {"rm_get_partitions", reinterpret_cast<void**>(&rm_get_partitions_p)},
    {"rm_free_partition_list", reinterpret_cast<void**>(&rm_free_partition_list_p)},
    {"rm_get_partition", reinterpret_cast<void**>(&rm_get_partition_p)},
    {"rm_free_partition", reinterpret_cast<void**>(&rm_free_partition_p)},
    {"rm_new_partition", reinterpret_cast<void**>(&rm_new_partition_p)},
    {"rm_add_partition", reinterpret_cast<void**>(&rm_add_partition_p)},
    {"rm_modify_partition", reinterpret_cast<void**>(&rm_modify_partition_p)},
    {"rm_remove_partition", reinterpret_cast<void**>(&rm_remove_partition_p)},
    {"pm_create_partition", reinterpret_cast<void**>(&pm_create_partition_p)},
    {"pm_destroy_partition", reinterpret_cast<void**>(&pm_destroy_partition_p)},
    {"rm_add_part_user", reinterpret_cast<void**>(&rm_add_part_user_p)},
    {"rm_remove_part_user", reinterpret_cast<void**>(&rm_remove_part_user_p)},
    {"rm_get_jobs", reinterpret_cast<void**>(&rm_get_jobs_p)},
    {"rm_free_job_list", reinterpret_cast<void**>(&rm_free_job_list_p)},
    {"rm_get_nodecards", reinterpret_cast<void**>(&rm_get_nodecards_p)},
    {"rm_free_nodecard_list", reinterpret_cast<void**>(&rm_free_nodecard_list_p)},
    {"rm_new_BP", reinterpret_cast<void**>(&rm_new_BP_p)},
    {"rm_new_switch", reinterpret_cast<void**>(&rm_new_switch_p)},
    {"rm_new_nodecard", reinterpret_cast<void**>(&rm_new_nodecard_p)},
    {"rm_new_ionode", reinterpret_cast<void**>(&rm_new_ionode_p)},
    {"rm_free_BP", reinterpret_cast<void**>(&rm_free_BP_p)},
    {"rm_free_switch", reinterpret_cast<void**>(&rm_free_switch_p)},
    {"rm_free_nodecard", reinterpret_cast<void**>(&rm_free_nodecard_p)},
    {"rm_free_ionode", reinterpret_cast<void**>(&rm_free_ionode_p)},
    {"setSayMessageParams", reinterpret_cast<void**>(&setSayMessageParams_p)},
};
// A new pointer needs a variable, a row in the table and a higher number here. Without its row it
// would stay null after a successful load.
static_assert(sizeof(slots) / sizeof(slots[0]) == 29);

// Not recursive: a function that holds it must not call unloadGx.
std::mutex library_mutex;
void* library = nullptr;

void clearTable() {
  for (const Slot& s : slots) *s.variable = nullptr;
}

}  // namespace

void GxManager::unloadGx() {
  std::lock_guard<std::mutex> lk(library_mutex);
  // Emptied before the library is closed, so that no pointer is left aimed at unmapped code.
  clearTable();
  if (library) dlclose(library);
  library = nullptr;
}

// Returns 1 only when the file cannot be opened, and the machine is then unchanged. Otherwise it
// returns 0 and replaces all ten texts; a key the file lacks becomes empty. Bad lines are logged
// and passed over, and a repeated key takes its last value.
int GxManager::readBridgeConfig(const char* path, GxMachine* machine) {
  // The keys in the order of the machine's texts.
  static const char* const keys[10] = {"MloaderImage",      "TovixImage",       "LinuxImage",
                                       "RamDiskImage",      "CnLoadImage",      "IoLoadImage",
                                       "LinuxMloaderImage", "LinuxCnLoadImage", "LinuxIoLoadImage",
                                       "MachineName"};
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    dprintfx(D_ALWAYS, "GX: ERROR - can not open the bridge configuration file %s, errno=%d [%s]\n", path, err,
             strerror(err));
    return 1;
  }
  std::string texts[10];
  char line[1024];
  int lineNo = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineNo;
    size_t n = strlen(line);
    // A full buffer without a newline means the line goes on. The rest is read away so that its
    // tail is not taken for a new line and lineNo stays right.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // Too long for a key and an image path: skipped whole.
      dprintfx(D_ALWAYS, "GX: ERROR - line %d of %s is too long, skipped\n", lineNo, path);
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    std::string l(line);
    // A # starts a comment anywhere in the line, so a value cannot contain one.
    const size_t hash = l.find('#');
    if (hash != std::string::npos) l.erase(hash);
    auto trim = [](std::string t) {
      const size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    l = trim(l);
    if (l.empty()) continue;
    // The key ends at the first =, blank or tab, so "MachineName=R00", "MachineName = R00" and
    // "MachineName R00" all give R00. In the second, the rest is trimmed to "= R00", then the = is
    // dropped and the blank after it trimmed. A key alone has an empty value.
    size_t split = l.find_first_of("= \t");
    const std::string key = trim(l.substr(0, split));
    std::string value = split == std::string::npos ? "" : trim(l.substr(split));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    int k = 0;
    while (k < 10 && key != keys[k]) ++k;
    // The search ran off the end. Matching is exact, including case.
    if (k == 10) {
      dprintfx(D_ALWAYS, "GX: unknown key %s on line %d of %s, ignored\n", key.c_str(), lineNo, path);
      continue;
    }
    texts[k] = value;
  }
  fclose(f);
  for (int k = 0; k < 10; ++k) machine->texts[k] = texts[k].c_str();
  return 0;
}

// A configuration file that cannot be read does not stop the load, as its result is not used.
// Without a cluster the default library name is tried.
int GxManager::initializeGx(GxMachine* machine) {
  if (machine && cluster_ && cluster_->grallix_bridge_config.length() > 0)
    readBridgeConfig(cluster_->grallix_bridge_config.data(), machine);
  const char* path = cluster_ ? cluster_->grallix_bridge_library.data() : "libzqgxbridge.so";
  // Called before the lock is taken, because unloadGx takes the same mutex. The earlier library is
  // gone even if the new one then fails to load.
  unloadGx();
  std::lock_guard<std::mutex> lk(library_mutex);
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call; RTLD_LOCAL
  // keeps the library's names from serving other libraries.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Read once and kept, because dlerror clears its message when called.
    const char* why = dlerror();
    dprintfx(D_ALWAYS, "GX: ERROR - can not load the bridge library %s: %s\n", path,
             why ? why : "");
    setGxActive(false);
    return GX_LOAD_FAILED;
  }
  for (const Slot& s : slots) {
    void* f = dlsym(h, s.symbol);
    if (f == nullptr) {
      dprintfx(D_ALWAYS, "GX: ERROR - the bridge library %s has no %s\n", path, s.symbol);
      clearTable();
      // The handle is not yet in library, so unloadGx would not close it.
      dlclose(h);
      setGxActive(false);
      return GX_LOAD_FAILED;
    }
    *s.variable = f;
  }
  library = h;
  setGxActive(true);
  return GX_SUCCESS;
}

// Supported means the cluster is set up for it; active means the library has been loaded. Both are
// false without a cluster.
bool GxManager::gxSupported() const { return cluster_ && cluster_->grallix_enabled; }
bool GxManager::gxActive() const { return cluster_ && cluster_->grallix_active; }
void GxManager::setGxActive(bool active) {
  // With no cluster there is nowhere to keep the flag, so gxActive stays false whatever the load
  // returned.
  if (cluster_) cluster_->grallix_active = active ? 1 : 0;
}
