#include "lib/model/GxManager.h"

#include <dlfcn.h>

#include <mutex>

#include "lib/model/ZqCluster.h"
#include "zqapi/log/Debug.h"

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
static_assert(sizeof(slots) / sizeof(slots[0]) == 29);

std::mutex library_mutex;
void* library = nullptr;

void clearTable() {
  for (const Slot& s : slots) *s.variable = nullptr;
}

}  // namespace

void GxManager::unloadGx() {
  std::lock_guard<std::mutex> lk(library_mutex);
  clearTable();
  if (library) dlclose(library);
  library = nullptr;
}

int GxManager::initializeGx(GxMachine*) {
  const char* path = cluster_ ? cluster_->grallix_bridge_library.data() : "libzqgxbridge.so";
  unloadGx();
  std::lock_guard<std::mutex> lk(library_mutex);
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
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

bool GxManager::gxSupported() const { return cluster_ && cluster_->grallix_enabled; }
bool GxManager::gxActive() const { return cluster_ && cluster_->grallix_active; }
void GxManager::setGxActive(bool active) {
  if (cluster_) cluster_->grallix_active = active ? 1 : 0;
}
