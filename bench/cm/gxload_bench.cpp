// Loading the Grallix model of a 4×4×8 machine (X cabled in pairs, Y and Z as rings) from the
// bridge simulator: the first load, which builds every index, the BP order and the shapes
// and wirings, and the per-cycle update of a loaded model. Needs the simulator library:
// run from the build tree (ZQ_GXSIM_LIBRARY overrides its path).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/cm/GxBench.h"
#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"

namespace {

// The machine with a partition of ours on every BP (for the partition query) and the first
// plane drained.
GxSimFixture withPartitions() {
  GxSimFixture f = gxBench4x4x8();
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        char id[32];
        snprintf(id, sizeof id, "ZQ261231000%d%d%d01", x, y, z);
        f.extra.push_back(std::string("partition ") + id + " state 2 desc \"Zorqen Partition\" bps " +
                          GxSimFixture::bpId(x, y, z));
      }
  return f;
}

struct Machine : GxBenchEnvironment {
  Machine() : GxBenchEnvironment(withPartitions()) {
    std::ofstream(dir + "/drain") << "# the first plane\nR..0\n";
    setenv("ZQ_BP_DRAIN_FILE", (dir + "/drain").c_str(), 1);
  }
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

// The negotiator's update of a loaded model from one snapshot (the bridge's own reading
// of the machine is the control system's time, measured below apart).
void BM_Update4x4x8(benchmark::State& state) {
  Machine m;
  cmGxManager manager(&m.cluster);
  cmGxMachine model;
  rm_GX_t* handle = nullptr;
  if (manager.loadResources(&model, 1) != 0 || rm_get_GX_p(&handle) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    if (manager.updateResources(handle, &model, 1) != 0) {
      state.SkipWithError("update failed");
      break;
    }
  }
  manager.free_GX(handle);
}
BENCHMARK(BM_Update4x4x8)->Unit(benchmark::kMillisecond);

// A whole per-cycle load: the simulator's snapshot and the update.
void BM_LoadLoaded4x4x8(benchmark::State& state) {
  Machine m;
  cmGxManager manager(&m.cluster);
  cmGxMachine model;
  if (manager.loadResources(&model, 1) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    if (manager.loadResources(&model, 1) != 0) {
      state.SkipWithError("update failed");
      break;
    }
  }
}
BENCHMARK(BM_LoadLoaded4x4x8)->Unit(benchmark::kMillisecond);

// The Grallix query's work for one answer (150): the query model reloaded, the drain file
// read, the record and its detail encoded; kind 1 the whole machine, 2 every partition.
void queryAnswer(benchmark::State& state, int kind) {
  Machine m;
  cmGxManager manager(&m.cluster);
  cmGxMachine scheduling, query;
  if (manager.loadResources(&scheduling, 1) != 0 || manager.loadResources(&query, 2) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  cmGxPartitionManager partitions(&scheduling);
  size_t bytes = 0;
  for (auto _ : state) {
    ZqStream s(new MemoryConnection);
    s.encode();
    cmGxMachine* answer = &query;
    cmGxMachine temporary;
    if (kind == 1) {
      if (manager.loadResources(&query, 2) != 0) {
        state.SkipWithError("query load failed");
        break;
      }
      manager.readBPDrainFile(&query);
      manager.getGxJobCounts(query.totalJobs, query.runningJobs);
      query.setLastUpdate();
    } else {
      partitions.loadPartitions(&temporary, {string("all")});
      answer = &temporary;
    }
    int one = 1, form = GxMachine::kDetailForm;
    s.route(one);
    s.route(form);
    s.endofrecord(1);
    s.setRouteFlag(0x38000096);
    answer->routeFastPath(s);
    s.endofrecord(1);
    answer->routeDetail(s);
    s.endofrecord(1);
    bytes = static_cast<MemoryConnection*>(s.connection())->written().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_QueryMachine4x4x8(benchmark::State& state) { queryAnswer(state, 1); }
void BM_QueryPartitions4x4x8(benchmark::State& state) { queryAnswer(state, 2); }
BENCHMARK(BM_QueryMachine4x4x8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryPartitions4x4x8)->Unit(benchmark::kMillisecond);

}  // namespace
