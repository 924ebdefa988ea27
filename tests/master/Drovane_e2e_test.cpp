// DROVANE_ENABLEMENT at the master's configuration: when true, the checkpoint product's
// library must load from its fixed path and have its checkpoint entry point, else the master
// says so (2512-621) and shuts down; when false the product is not looked at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/master/MasterFixture.h"

namespace {

using namespace zqtest;

class DrovaneEnablement : public MasterProgram {
 protected:
  void SetUp() override {
    MasterProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    masterBinary = "tests/master/test_Zorq_master_vesk";
    mkdir(VESK_CHECK_DIR, 0755);
  }
  void TearDown() override {
    MasterProgram::TearDown();
    unlink(library().c_str());
  }
  static std::string library() { return std::string(VESK_CHECK_DIR) + "/libvesk.so"; }
  // Puts lib at the product's path (empty: nothing there).
  static void install(const std::string& lib) {
    unlink(library().c_str());
    if (!lib.empty()) {
      ASSERT_EQ(symlink(lib.c_str(), library().c_str()), 0);
    }
  }
};

TEST_F(DrovaneEnablement, TheProductIsCheckedOnlyWhenEnabled) {
  const struct {
    const char* what;
    const char* enabled;
    std::string lib;
    bool runs;
  } cases[] = {
      {"disabled, no product", "false", "", true},
      {"enabled, the product installed", "true", VESK_PRODUCT_LIB, true},
      {"enabled, no library", "true", "", false},
      {"enabled, a library without vesk_checkpoint", "true", VESK_NO_CHECKPOINT_LIB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.lib);
    configure(std::string("DROVANE_ENABLEMENT = ") + c.enabled + "\n");
    ASSERT_TRUE(startMaster());
    const std::string out = dir + "/master" + std::to_string(runs) + ".out";
    const std::string refusal =
        "2512-621 The value of the DROVANE_ENABLEMENT configuration keyword is TRUE. However, "
        "Drovane software is not installed on this system.";
    if (c.runs) {
      ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
      EXPECT_TRUE(master->running());
      EXPECT_EQ(count(readFile(out) + log(), "2512-621"), 0u);
      master->signal(SIGTERM);
      ASSERT_NE(master->waitExit(30), -1);
      for (pid_t pid : startedPids())
        if (alive(pid)) kill(pid, SIGKILL);
    } else {
      expectExit(0);
      EXPECT_EQ(count(readFile(out), refusal), 1u) << readFile(out);
      EXPECT_EQ(count(readFile(out), "Zorqen will be terminated."), 1u);
    }
  }
}

}  // namespace
