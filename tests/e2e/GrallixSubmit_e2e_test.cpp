// A Grallix step through the real programs: zqsubmit reads its gx_ statements, the job queue
// daemon takes it in and sends it to the negotiator, and zqq's long listing shows what it
// asks for. A bad gx_ value is refused by zqsubmit with its file, line and keyword, and no
// job reaches the daemons. No ordinary machine runs the step: it waits for a partition.
#include <string>

#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

class GrallixSubmit : public OneMachine {};

TEST_F(GrallixSubmit, TheRequestReachesTheListingAndABadValueSubmitsNothing) {
  TestUser& u = addUser();
  startCluster();
  const std::string bin = getenv("ZQ_TEST_BINARY_DIR");
  auto zqq = [&](const std::string& args) {
    return commandOutput("env ZORQ_CONFIG=" + config + " " + bin + "/commands/zqq " + args + " 2>&1");
  };

  const std::string bad = jobFile(u, "bad.cmd",
                                  "#!/bin/sh\n# @ job_type = grallix\n# @ gx_shape = 2x0x1\n# @ queue\ntrue\n");
  std::string out;
  EXPECT_EQ(submit(u, bad, &out), "") << out;
  EXPECT_NE(out.find("bad.cmd: line 3: gx_shape \"2x0x1\" is not XxYxZ base partitions"), std::string::npos) << out;
  const std::string none = zqq("");
  EXPECT_EQ(none.find(host + "."), std::string::npos) << none;

  // The step waits for the test's word, should it be started at all, so that it stays listed.
  const std::string file = jobFile(
      u, "gx.cmd",
      "#!/bin/sh\n# @ job_type = grallix\n# @ initialdir = " + u.home +
          "\n# @ gx_shape = 2x1x1\n# @ gx_connection = TORUS\n# @ gx_rotate = false\n"
          "# @ gx_partition_type = HTC_VN\n# @ gx_requirements = (Memory >= 256)\n"
          "# @ gx_user_list = " + u.name + " root\n# @ queue\n"
          "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  const std::string id = submit(u, file, &out);
  ASSERT_FALSE(id.empty()) << out;
  std::string listing;
  ASSERT_TRUE(within(30, [&] {
    listing = zqq("-l " + id);
    return listing.find("Step Type: Grallix\n") != std::string::npos;
  })) << listing;
  // No ordinary machine runs it: two dispatching cycles later it is still idle.
  auto count = [&](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t before = count(log("NegotiatorLog"), "Do_negotiations time");
  ASSERT_TRUE(within(30, [&] { return count(log("NegotiatorLog"), "Do_negotiations time") >= before + 2; }));
  listing = zqq("-l " + id);
  EXPECT_NE(listing.find("Status: Idle\n"), std::string::npos) << listing;
  EXPECT_EQ(log("NegotiatorLog").find("Sent JobStart (3) to schedd on " + host + " for step " + id + ".0"),
            std::string::npos);
  for (const char* line : {"Shape Requested: 2x1x1\n", "Wiring Requested: TORUS\n", "Rotate: False\n",
                           "GX Partition Type: HTC_VN\n", "GX Requirements: (Memory >= 256)\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;

  // A size request in place of the shape, through the same road.
  const std::string sized = jobFile(u, "size.cmd",
                                    "#!/bin/sh\n# @ job_type = grallix\n# @ initialdir = " + u.home +
                                        "\n# @ gx_size = 300\n# @ gx_connection = prefer_torus\n# @ queue\n"
                                        "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  const std::string id2 = submit(u, sized, &out);
  ASSERT_FALSE(id2.empty()) << out;
  ASSERT_TRUE(within(30, [&] {
    listing = zqq("-l " + id2);
    return listing.find("Size Requested: 300\n") != std::string::npos;
  })) << listing;
  EXPECT_NE(listing.find("Wiring Requested: PREFER TORUS\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Rotate: True\n"), std::string::npos) << listing;
  ASSERT_TRUE(std::ofstream(u.home + "/go").good());
}

}  // namespace
