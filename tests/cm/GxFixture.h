#pragma once
// A Grallix machine loaded from our bridge simulator in process: a temporary directory with
// the simulator's state file, a cluster with Grallix enabled naming the built library, the
// manager and a model, and the log lines. Every test ends with the simulator's check: no
// handle or text left unfreed and nothing freed twice.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "cm/grallix/cmGxManager.h"
#include "lib/model/ZqCluster.h"
#include "platform/grallix/GxSim.h"
#include "platform/grallix/GxSimFixture.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/Debug.h"

inline std::string gxSimLibrary() {
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/platform/grallix/libzqgxbridge.so";
}

class GxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_gx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/machine.state";
    setenv("ZQ_GXSIM_STATE", state_.c_str(), 1);
    // Held for the whole test, so the manager's reloads keep the simulator's counters.
    sim_ = dlopen(gxSimLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sim_, nullptr) << dlerror();
    check_ = reinterpret_cast<gxsim_check_fn>(dlsym(sim_, "gxsim_check"));
    reinterpret_cast<gxsim_reset_fn>(dlsym(sim_, "gxsim_reset"))();
    cluster_.grallix_enabled = 1;
    cluster_.grallix_bridge_library = gxSimLibrary().c_str();
    manager_ = std::make_unique<cmGxManager>(&cluster_);
    machine_ = std::make_unique<cmGxMachine>();
  }
  void TearDown() override {
    machine_.reset();
    manager_.reset();
    GxManager::unloadGx();
    gxsim_counts c{};
    check_(&c);
    EXPECT_EQ(c.handles, 0) << "bridge handles left unfreed";
    EXPECT_EQ(c.badFrees, 0) << "bridge handles freed twice or never given";
    EXPECT_TRUE(c.texts == 0 || c.texts == -1) << c.texts << " bridge texts left unfreed";
    dlclose(sim_);
    unsetenv("ZQ_GXSIM_STATE");
    std::filesystem::remove_all(dir_);
  }

  void write(const std::string& text) {
    std::ofstream f(state_, std::ios::trunc);
    f << text;
  }
  void write(const GxSimFixture& f) { ASSERT_TRUE(f.write(state_)); }
  int load(int mode = 1) { return manager_->loadResources(machine_.get(), mode); }

  std::string dir_, state_;
  void* sim_ = nullptr;
  gxsim_check_fn check_ = nullptr;
  ZqCluster cluster_;
  std::unique_ptr<cmGxManager> manager_;
  std::unique_ptr<cmGxMachine> machine_;
};
