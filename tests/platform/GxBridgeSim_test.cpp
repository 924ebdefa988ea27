// The bridge simulator on its own: its check counters catch a handle or text left unfreed
// and a double free, fault rules fail the named operation, and partitions made through the
// bridge keep their users and state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/model/GxBridge.h"
#include "platform/grallix/GxSim.h"
#include "platform/grallix/GxSimFixture.h"

namespace {

// Each test gets its own temporary directory and state file and reaches the bridge only through
// function pointers looked up at run time. SetUp must fill them before a test body calls any.
class GxBridgeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and is
    // copied to dir_ only afterwards.
    char tmpl[] = "/tmp/zq_gxsim_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/machine.state";
    setenv("ZQ_GXSIM_STATE", state_.c_str(), 1);
    // Without the variable the library path is relative to the working directory:
    // ./platform/grallix/libzqgxbridge.so.
    const char* bin = getenv("ZQ_TEST_BINARY_DIR");
    lib_ = dlopen((std::string(bin ? bin : ".") + "/platform/grallix/libzqgxbridge.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    sym(get_GX, "rm_get_GX");
    sym(free_GX, "rm_free_GX");
    sym(get_data, "rm_get_data");
    sym(set_data, "rm_set_data");
    sym(new_partition, "rm_new_partition");
    sym(add_partition, "rm_add_partition");
    sym(get_partition, "rm_get_partition");
    sym(free_partition, "rm_free_partition");
    sym(add_user, "rm_add_part_user");
    sym(create, "pm_create_partition");
    sym(get_nodecards, "rm_get_nodecards");
    sym(free_nodecards, "rm_free_nodecard_list");
    sym(new_BP, "rm_new_BP");
    sym(free_BP, "rm_free_BP");
    sym(check, "gxsim_check");
    sym(reset, "gxsim_reset");
    // The tests compare absolute counts, such as one handle or two bad frees, so the simulator is
    // reset before each of them.
    reset();
    // The temporary stream closes at the end of this statement, so the whole machine is on disk
    // before the first bridge call reads it.
    std::ofstream(state_) << GxSimFixture::torus(2, 1, 1).text();
  }
  void TearDown() override {
    dlclose(lib_);
    unsetenv("ZQ_GXSIM_STATE");
    std::filesystem::remove_all(dir_);
  }
  // F is deduced from the member, so the cast takes the type declared there. The pointer goes out
  // by reference because ASSERT_NE needs a function returning void.
  template <class F>
  void sym(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib_, name));
    ASSERT_NE(f, nullptr) << name;
  }
  // Gives the counters as they stand at this moment; call it again after each step rather than
  // keeping an earlier result.
  gxsim_counts counts() {
    gxsim_counts c{};
    check(&c);
    return c;
  }

  std::string dir_, state_;
  void* lib_ = nullptr;
  rm_get_GX_fn get_GX;
  rm_free_GX_fn free_GX;
  rm_get_data_fn get_data;
  rm_set_data_fn set_data;
  rm_new_fn new_partition, new_BP;
  rm_add_partition_fn add_partition;
  rm_get_by_id_fn get_partition, get_nodecards;
  rm_free_fn free_partition, free_nodecards, free_BP;
  rm_part_user_fn add_user;
  rm_id_fn create;
  gxsim_check_fn check;
  gxsim_reset_fn reset;
};

TEST_F(GxBridgeSim, CheckCountsHandlesAndTexts) {
  rm_GX_t* m = nullptr;
  ASSERT_EQ(get_GX(&m), 0);
  EXPECT_EQ(counts().handles, 1);
  rm_element_t* bp = nullptr;
  ASSERT_EQ(get_data(m, RM_FirstBP, &bp), 0);
  char* id = nullptr;
  ASSERT_EQ(get_data(bp, RM_BPID, &id), 0);
  EXPECT_STREQ(id, "R000");
  // A count of -1 means texts cannot be counted in this build, and the text checks are then passed
  // over. A sanitizer build must give exactly 1.
  const int texts = counts().texts;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(texts, 1);  // the allocator can tell under the sanitizer
#endif
  if (texts != -1) { EXPECT_EQ(texts, 1); }
  // The caller owns the id text and gives it back with plain free, not through a bridge call.
  free(id);
  if (texts != -1) { EXPECT_EQ(counts().texts, 0); }
  // A sub-handle is never freed alone: refused and counted, the machine left whole.
  EXPECT_NE(free_GX(bp), 0);
  EXPECT_EQ(counts().badFrees, 1);
  ASSERT_EQ(free_GX(m), 0);
  EXPECT_EQ(counts().handles, 0);
  EXPECT_NE(free_GX(m), 0);  // twice
  EXPECT_EQ(counts().badFrees, 2);
}

TEST_F(GxBridgeSim, ListsAndFieldForms) {
  rm_GX_t* m = nullptr;
  ASSERT_EQ(get_GX(&m), 0);
  int size[3] = {0, 0, 0}, n = 0;
  ASSERT_EQ(get_data(m, RM_Msize, size), 0);
  // Checks two dimensions in one number: 2 * 10 + 1 is 21 for the torus of SetUp.
  EXPECT_EQ(size[0] * 10 + size[1], 21);
  ASSERT_EQ(get_data(m, RM_BPNum, &n), 0);
  EXPECT_EQ(n, 2);
  rm_element_t* bp = nullptr;
  ASSERT_EQ(get_data(m, RM_FirstBP, &bp), 0);
  ASSERT_EQ(get_data(m, RM_NextBP, &bp), 0);
  // The walk has used up both entries, one by RM_FirstBP and one by RM_NextBP. The lines below
  // still use bp, so they rely on the failed call leaving it alone.
  EXPECT_NE(get_data(m, RM_NextBP, &bp), 0);  // past the end
  // Starts at a value other than the expected 0, so the check shows that the call wrote the field.
  unsigned char sdb = 9;
  ASSERT_EQ(get_data(bp, RM_BPSDB, &sdb), 0);
  EXPECT_EQ(sdb, 0);
  EXPECT_NE(get_data(bp, 9999, &n), 0);  // no such field
  rm_element_t* cards = nullptr;
  ASSERT_EQ(get_nodecards("R100", &cards), 0);
  ASSERT_EQ(free_GX(m), 0);  // the node card list outlives the machine
  ASSERT_EQ(get_data(cards, RM_NodeCardListSize, &n), 0);
  EXPECT_EQ(n, 16);
  rm_element_t* none = nullptr;
  EXPECT_NE(get_nodecards("R999", &none), 0);
  EXPECT_EQ(free_nodecards(cards), 0);
  EXPECT_EQ(counts().handles, 0);
}

TEST_F(GxBridgeSim, FaultRulesFailTheNamedCall) {
  // Appending keeps the machine above the rule. "after 1" lets one matching call through and "rc
  // 7" is what the next returns; RM_WireNum does not match and still succeeds.
  std::ofstream(state_, std::ios::app) << "fail get_data 1002 rc 7 after 1\n";
  rm_GX_t* m = nullptr;
  ASSERT_EQ(get_GX(&m), 0);
  int n = 0;
  EXPECT_EQ(get_data(m, RM_BPNum, &n), 0);  // the first call passes
  EXPECT_EQ(get_data(m, RM_BPNum, &n), 7);
  EXPECT_EQ(get_data(m, RM_WireNum, &n), 0);
  ASSERT_EQ(free_GX(m), 0);
  std::ofstream(state_, std::ios::app) << "fail get_GX rc 4\n";
  EXPECT_EQ(get_GX(&m), 4);
  EXPECT_EQ(counts().handles, 0);
  // Opened without append, this replaces machine and rules alike, leaving a file that cannot be
  // parsed.
  std::ofstream(state_) << "bogus line\n";
  EXPECT_NE(get_GX(&m), 0);
}

// The state file is read at every call: a rewrite shows in the next snapshot, node cards
// follow the last snapshot, and each snapshot is its own (cursors, frees). A reset takes the
// file's partitions in again though the file is unchanged.
TEST_F(GxBridgeSim, SnapshotsFollowTheFileAndStandApart) {
  auto bpState = [&](rm_element_t* bp) {
    // The -1 keeps a failed read from passing for state 0 or 1.
    int state = -1;
    EXPECT_EQ(get_data(bp, RM_BPState, &state), 0);
    return state;
  };
  rm_GX_t *before = nullptr, *after = nullptr;
  ASSERT_EQ(get_GX(&before), 0);
  GxSimFixture f = GxSimFixture::torus(2, 1, 1);
  f.bp(1, 0, 0, "state 1");
  f.bp(0, 0, 0, "cards 4");
  f.extra.push_back("partition P1 state 2 bps R000");
  std::ofstream(state_) << f.text();
  ASSERT_EQ(get_GX(&after), 0);
  rm_element_t *a = nullptr, *b = nullptr;
  // The two walks are interleaved on purpose. With one shared cursor and two entries, the second
  // RM_NextBP would run past the end and fail.
  ASSERT_EQ(get_data(before, RM_FirstBP, &a), 0);
  ASSERT_EQ(get_data(after, RM_FirstBP, &b), 0);
  ASSERT_EQ(get_data(before, RM_NextBP, &a), 0);  // its own cursor: the second BP
  ASSERT_EQ(get_data(after, RM_NextBP, &b), 0);
  EXPECT_EQ(bpState(a), 0);
  EXPECT_EQ(bpState(b), 1);
  ASSERT_EQ(free_GX(before), 0);
  // Reading b after the other snapshot is freed shows that it does not lean on that one's memory.
  EXPECT_EQ(bpState(b), 1);
  rm_element_t* cards = nullptr;
  int n = 0;
  ASSERT_EQ(get_nodecards("R000", &cards), 0);
  ASSERT_EQ(get_data(cards, RM_NodeCardListSize, &n), 0);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(free_nodecards(cards), 0);
  ASSERT_EQ(free_GX(after), 0);

  rm_element_t* p = nullptr;
  ASSERT_EQ(get_partition("P1", &p), 0);
  ASSERT_EQ(free_partition(p), 0);
  reset();
  ASSERT_EQ(get_partition("P1", &p), 0);
  ASSERT_EQ(free_partition(p), 0);
  EXPECT_EQ(counts().handles, 0);
  EXPECT_EQ(counts().badFrees, 0);
}

TEST_F(GxBridgeSim, PartitionsMadeThroughTheBridge) {
  rm_element_t* p = nullptr;
  ASSERT_EQ(new_partition(&p), 0);
  // Field 10000 carries the id: add_user, create and get_partition below find the partition by
  // this same text.
  ASSERT_EQ(set_data(p, 10000, "ZQ2612302200001"), 0);
  ASSERT_EQ(set_data(p, 10004, "Zorqen Partition"), 0);
  rm_element_t* bp = nullptr;
  ASSERT_EQ(new_BP(&bp), 0);
  ASSERT_EQ(set_data(bp, RM_BPID, "R000"), 0);
  ASSERT_EQ(set_data(p, 10014, bp), 0);
  // Freed before the partition is added, yet the partition read back below still counts one BP, so
  // it must not depend on this handle.
  ASSERT_EQ(free_BP(bp), 0);
  ASSERT_EQ(add_partition(p), 0);
  EXPECT_EQ(add_partition(p), -6);  // the id is taken
  // Adding did not take over the handle, so the caller still frees it, once. From here on the
  // partition is reached by its id.
  ASSERT_EQ(free_partition(p), 0);
  ASSERT_EQ(add_user("ZQ2612302200001", "alice"), 0);
  ASSERT_EQ(create("ZQ2612302200001"), 0);
  ASSERT_EQ(get_partition("ZQ2612302200001", &p), 0);
  int state = 0, users = 0;
  ASSERT_EQ(get_data(p, 10001, &state), 0);
  EXPECT_EQ(state, 2);  // booted: READY
  ASSERT_EQ(get_data(p, 10022, &users), 0);
  EXPECT_EQ(users, 1);
  int bps = 0;
  ASSERT_EQ(get_data(p, 10013, &bps), 0);
  EXPECT_EQ(bps, 1);
  ASSERT_EQ(free_partition(p), 0);
  EXPECT_NE(get_partition("ZQ-none", &p), 0);
  EXPECT_EQ(counts().handles, 0);
  EXPECT_EQ(counts().badFrees, 0);
}

}  // namespace
