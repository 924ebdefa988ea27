#pragma once
// What the Grallix benchmarks share: a log printer that formats and drops every line (the
// daemon writes them to its log file), and a machine of the bridge simulator in a temporary
// directory, with a cluster naming the simulator library (ZQ_GXSIM_LIBRARY overrides its path,
// relative to the build tree the benchmarks run from).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/ZqCluster.h"
#include "platform/grallix/GxSimFixture.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

class GxBenchDiscard : public PrinterObj {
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

// 4×4×8 BPs, X cabled in pairs, Y and Z as rings.
inline GxSimFixture gxBench4x4x8() {
  GxSimFixture f(4, 4, 8);
  f.pairedRing(0, {0, 1, 2, 3});
  f.ring(1);
  f.ring(2);
  return f;
}

// 20 busy partitions of one BP each, spread over the 4×4×8 machine, each running a job. Which
// BPs they hold, by x + 4 * (y + 4 * z).
inline std::vector<bool> gxBenchAddBusyPartitions(GxSimFixture& f) {
  std::vector<bool> busy(4 * 4 * 8, false);
  for (int k = 0; k < 20; ++k) {
    const int x = k % 4, y = (k / 4) % 4, z = (k * 3) % 8;
    busy[x + 4 * (y + 4 * z)] = true;
    const std::string id = "BUSY" + std::to_string(k);
    f.extra.push_back("partition " + id + " state 3 bps " + GxSimFixture::bpId(x, y, z));
    f.extra.push_back("job J" + std::to_string(k) + " partition " + id + " state 2");
  }
  return busy;
}

struct GxBenchEnvironment {
  explicit GxBenchEnvironment(const GxSimFixture& f) {
    printer = new Printer(new GxBenchDiscard, D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    char tmpl[] = "/tmp/zq_gxbench_XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string state = dir + "/machine.state";
    f.write(state);
    setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
    const char* lib = getenv("ZQ_GXSIM_LIBRARY");
    cluster.grallix_enabled = 1;
    cluster.grallix_bridge_library = lib ? lib : "platform/grallix/libzqgxbridge.so";
    if (cluster.grallix_bridge_library[0] != '/')
      cluster.grallix_bridge_library =
          (std::filesystem::current_path().string() + "/" + cluster.grallix_bridge_library.data()).c_str();
  }
  ~GxBenchEnvironment() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
    std::filesystem::remove_all(dir);
  }
  GxBenchEnvironment(const GxBenchEnvironment&) = delete;
  GxBenchEnvironment& operator=(const GxBenchEnvironment&) = delete;
  Printer* printer;
  std::string dir;
  ZqCluster cluster;
};
