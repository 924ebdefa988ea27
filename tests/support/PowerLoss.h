#pragma once
// The test side of the preloaded disk model (PowerLossShim.c): arms it for the programs this
// process starts next, reads how many syncs they made, and plays a power loss on the watched
// directory (each file as it was at its last sync, under the names of the directory's last
// synced listing).
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"

namespace zqtest {

class PowerLossDisk {
 public:
  PowerLossDisk(std::string root, std::string shadow)
      : root_(std::move(root)), shadow_(std::move(shadow)) {}

  // The shim, or "" when it was not built.
  static std::string shim() {
    const char* bin = getenv("ZQ_TEST_BINARY_DIR");
    std::string p = std::string(bin ? bin : ".") + "/tests/support/libzq_power_loss_shim.so";
    return access(p.c_str(), R_OK) == 0 ? p : "";
  }

  // Empties the watched directory and the shadow: a new disk.
  void reset() {
    clear(root_);
    clear(shadow_);
  }
  // Programs started from now on sync through the model; kill_at > 0 kills one at that sync,
  // stop_at > 0 stops one there (SIGSTOP) until it is sent SIGCONT.
  void arm(long kill_at, long stop_at = 0) {
    mkdir(shadow_.c_str(), 0700);
    const char* asan = getenv("ASAN_OPTIONS");
    asan_ = asan ? asan : "";
    had_asan_ = asan != nullptr;
    // The sanitizers' run-time otherwise insists on being loaded first.
    setenv("ASAN_OPTIONS", (asan_ + (asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", shim().c_str(), 1);
    setenv("ZQ_SHIM_ROOT", root_.c_str(), 1);
    setenv("ZQ_SHIM_SHADOW", shadow_.c_str(), 1);
    setenv("ZQ_SHIM_KILL_AT", std::to_string(kill_at).c_str(), 1);
    setenv("ZQ_SHIM_STOP_AT", std::to_string(stop_at).c_str(), 1);
  }
  void disarm() {
    unsetenv("LD_PRELOAD");
    unsetenv("ZQ_SHIM_ROOT");
    unsetenv("ZQ_SHIM_SHADOW");
    unsetenv("ZQ_SHIM_KILL_AT");
    unsetenv("ZQ_SHIM_STOP_AT");
    if (had_asan_)
      setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }
  // The syncs made so far, one line each: "<n> <fsync|fdatasync> <path>".
  std::vector<std::string> syncs() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(shadow_ + "/syncs"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The power goes: the watched directory keeps what was synced, and the shadow is emptied.
  void powerLoss() {
    struct stat st{};
    if (stat(root_.c_str(), &st) != 0) return;
    std::map<std::string, unsigned long> names;  // of the last synced listing
    std::istringstream in(readFile(shadow_ + "/" + std::to_string(st.st_ino) + ".dir"));
    unsigned long ino = 0;
    for (std::string name; in >> ino >> name;) names[name] = ino;
    std::map<std::string, std::pair<std::string, unsigned>> kept;
    for (auto& [name, i] : names) {
      std::string base = shadow_ + "/" + std::to_string(i);
      unsigned mode = 0600;
      std::istringstream m(readFile(base + ".mode"));
      m >> std::oct >> mode;
      kept[name] = {readFile(base + ".data"), mode};
    }
    clear(root_);
    for (auto& [name, file] : kept) {
      std::string path = root_ + "/" + name;
      std::ofstream(path, std::ios::binary) << file.first;
      chmod(path.c_str(), file.second);
    }
    clear(shadow_);
  }

 private:
  static void clear(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(dir + "/" + e->d_name);
    closedir(d);
    for (auto& n : names) unlink(n.c_str());
  }

  std::string root_, shadow_, asan_;
  bool had_asan_ = false;
};

}  // namespace zqtest
