// zqacctval: the exit-status table through the program.
#include <gtest/gtest.h>

#include "tests/helpers/HelperRun.h"

namespace {

TEST(AcctValProgram, ExitStatusTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool version;
  } cases[] = {
      {{"u", "g", "acct", "x", "acct"}, 0, false},
      {{"u", "g", "acct", "acct"}, 0, false},
      {{"u", "g", "acct"}, 255, false},        // no allowed accounts
      {{"u", "g", "acct", "ACCT"}, 255, false},  // case counts
      {{"u", "g"}, 255, false},
      {{}, 255, false},
      {{"u", "g", "acct", "acc", "acctx"}, 255, false},
      // An allowed account that only begins with -v is an account, not the version option.
      {{"u", "g", "acct", "-vx"}, 255, false},
      {{"u", "g", "-vx", "-vx"}, 0, false},
      {{"-v"}, 0, true},
      {{"u", "g", "acct", "x", "-v"}, 0, true},
  };
  const std::string prog = zqtest::builtProgram("helpers/zqacctval");
  for (const auto& c : cases) {
    auto r = zqtest::runProgram(prog, c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << what;
    if (c.version) {
      EXPECT_EQ(r.out.rfind("zqacctval        1.", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_EQ(r.err, "") << what;
  }
}

}  // namespace
