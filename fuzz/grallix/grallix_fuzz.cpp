// A Grallix machine snapshot as the control system's bridge might report it: the input is a
// state file of our bridge simulator (docs/grallix.md), loaded twice into a fresh model (the
// first load builds it, the second updates it). Nothing may crash, read out of bounds or
// leak, and the simulator's check counters must stay clean.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cm/grallix/cmGxManager.h"
#include "lib/model/ZqCluster.h"
#include "platform/grallix/GxSim.h"
#include "zqapi/log/Printer.h"

namespace {

// The model's log lines are formatted and dropped.
class Discard : public PrinterObj {
 public:
  int open(const char*) override { return 0; }
  int dprintfx(string* text) override {
    delete text;
    return 1;
  }
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &name; }
  string name{"discard"};
};

struct Env {
  Env() {
    char tmpl[] = "/tmp/zq_gxfuzz_XXXXXX";
    dir = mkdtemp(tmpl);
    // libFuzzer leaves through exit(), and the leaked Env is never destroyed: the
    // simulator's state directory goes with the process instead of piling up in /tmp.
    static std::string made;
    made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    state = dir + "/machine.state";
    setenv("ZQ_GXSIM_STATE", state.c_str(), 1);
    // The simulator is built beside the fuzz targets' folder.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string root = n > 0 ? std::string(exe, n) : std::string(".");
    root = root.substr(0, root.rfind('/'));
    root = root.substr(0, root.rfind('/'));
    const std::string library = root + "/platform/grallix/libzqgxbridge.so";
    sim = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!sim) {
      fprintf(stderr, "grallix_fuzz: %s\n", dlerror());
      abort();
    }
    check = reinterpret_cast<gxsim_check_fn>(dlsym(sim, "gxsim_check"));
    cluster.grallix_enabled = 1;
    cluster.grallix_bridge_library = library.c_str();
    Printer* p = new Printer(new Discard, D_ALWAYS);
    p->get_ref();
    Printer::setDefPrinter(p);
  }
  std::string dir, state;
  void* sim = nullptr;
  gxsim_check_fn check = nullptr;
  ZqCluster cluster;
  cmGxManager manager{&cluster};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  // Each BP line of the simulator makes 16 node cards: keep the machines small enough to
  // load quickly.
  if (size > 8192) return 0;
  {
    std::ofstream f(env->state, std::ios::trunc | std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    cmGxMachine machine;
    env->manager.loadResources(&machine, 1);
    env->manager.loadResources(&machine, 1);
  }
  gxsim_counts c{};
  env->check(&c);
  if (c.handles != 0 || c.badFrees != 0 || c.texts > 0) {
    fprintf(stderr, "grallix_fuzz: handles %d, bad frees %d, texts %d left\n", c.handles, c.badFrees, c.texts);
    abort();
  }
  return 0;
}
