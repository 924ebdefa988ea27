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

#include "cm/grallix/cmGxManager.h"
#include "cm/grallix/cmGxPartitionManager.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/model/ZqCluster.h"
#include "platform/grallix/GxSimFixture.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace {

// The daemon writes these lines to its log file; here they are formatted and dropped.
class Discard : public PrinterObj {
 public:
  int open(const char*) override { return 0; }
  int dprintfx(string* text) override {
    const int n = text->length();
    delete text;
    return n;
  }
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &name; }
  string name{"discard"};
};

struct Machine {
  Machine() {
    printer = new Printer(new Discard, D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    char tmpl[] = "/tmp/zq_gxbench_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string state = dir + "/machine.state";
    GxSimFixture f(4, 4, 8);
    f.pairedRing(0, {0, 1, 2, 3});
    f.ring(1);
    f.ring(2);
    // A partition of ours on every BP, for the partition query.
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          char id[32];
          snprintf(id, sizeof id, "ZQ261231000%d%d%d01", x, y, z);
          f.extra.push_back(std::string("partition ") + id + " state 2 desc \"Zorqen Partition\" bps " +
                            GxSimFixture::bpId(x, y, z));
        }
    f.write(state);
    std::ofstream(dir + "/drain") << "# the first plane\nR..0\n";
    setenv("ZQ_BP_DRAIN_FILE", (dir + "/drain").c_str(), 1);
    setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
    const char* lib = getenv("ZQ_GXSIM_LIBRARY");
    cluster.grallix_enabled = 1;
    cluster.grallix_bridge_library = lib ? lib : "platform/grallix/libzqgxbridge.so";
    if (cluster.grallix_bridge_library[0] != '/')
      cluster.grallix_bridge_library =
          (std::filesystem::current_path().string() + "/" + cluster.grallix_bridge_library.data()).c_str();
  }
  ~Machine() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
    std::filesystem::remove_all(dir);
  }
  Printer* printer;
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
// read, the record encoded; kind 1 the whole machine, 2 every partition.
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
    int one = 1;
    s.route(one);
    s.endofrecord(1);
    s.setRouteFlag(0x38000096);
    answer->routeFastPath(s);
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
