// Loading the Grallix model of a 4×4×8 machine (X cabled in pairs, Y and Z as rings) from the
// bridge simulator: the first load, which builds every index, the BP order and the shapes
// and wirings, and the per-cycle update of a loaded model. Needs the simulator library:
// run from the build tree (ZQ_GXSIM_LIBRARY overrides its path).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cm/grallix/cmGxManager.h"
#include "lib/model/ZqCluster.h"
#include "platform/grallix/GxSimFixture.h"
#include "zqapi/log/Debug.h"

namespace {

struct Machine {
  Machine() {
    char tmpl[] = "/tmp/zq_gxbench_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string state = dir + "/machine.state";
    GxSimFixture f(4, 4, 8);
    f.pairedRing(0, {0, 1, 2, 3});
    f.ring(1);
    f.ring(2);
    f.write(state);
    setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
    const char* lib = getenv("ZQ_GXSIM_LIBRARY");
    cluster.grallix_enabled = 1;
    cluster.grallix_bridge_library = lib ? lib : "platform/grallix/libzqgxbridge.so";
    if (cluster.grallix_bridge_library[0] != '/')
      cluster.grallix_bridge_library =
          (std::filesystem::current_path().string() + "/" + cluster.grallix_bridge_library.data()).c_str();
  }
  ~Machine() { std::filesystem::remove_all(dir); }
  std::string dir;
  ZqCluster cluster;
};

void BM_InitialLoad4x4x8(benchmark::State& state) {
  Machine m;
  cmGxManager manager(&m.cluster);
  for (auto _ : state) {
    cmGxMachine model;
    const int rc = manager.loadResources(&model, 1);
    if (rc != 0) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(model.sizeToWirings[1][2][7].size());
  }
}
BENCHMARK(BM_InitialLoad4x4x8)->Unit(benchmark::kMillisecond);

void BM_Update4x4x8(benchmark::State& state) {
  Machine m;
  cmGxManager manager(&m.cluster);
  cmGxMachine model;
  if (manager.loadResources(&model, 1) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    const int rc = manager.loadResources(&model, 1);
    if (rc != 0) {
      state.SkipWithError("update failed");
      break;
    }
  }
}
BENCHMARK(BM_Update4x4x8)->Unit(benchmark::kMillisecond);

}  // namespace
