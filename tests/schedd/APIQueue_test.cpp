// The notices to an interactive job's API process, in the test's process: the job's queue to
// its API port is made with its first notice and lives as long as the job's runtime record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "schedd/ScheddRecords.h"
#include "schedd/steps/APINotify.h"
#include "tests/support/DaemonTest.h"

using zqtest::within;

namespace {

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TEST(ApiQueue, AnInteractiveJobsQueueToItsApiProcessGoesWithItsRecord) {
  const int port = closedPort();
  ASSERT_GT(port, 0);
  auto* job = new Job;
  job->get_ref("test");
  job->name = "localhost.5";
  job->interactive = 1;
  job->submitHost = "localhost";
  job->apiPort = port;
  job->credential().uid = static_cast<int>(getuid());
  auto* s = new Step;
  s->stepId = "localhost.5.0";
  s->state = Step::NOT_RUN;
  job->addStep(s);
  auto* runtime = new ScheddJob(job);
  runtime->get_ref("test");
  auto* step = new ScheddStep(s, runtime);
  step->get_stepRef("test");

  const int before = apinotify::queueCount();
  apinotify::tellAPI(step);
  EXPECT_EQ(apinotify::queueCount(), before + 1) << "the first notice makes the job's queue";
  // The notice holds the records until nobody took it (three attempts, 1 s and 2 s apart).
  EXPECT_TRUE(within(30, [&] { return runtime->display_ref() == 2; }))
      << "the notice was not given up";
  step->rel_stepRef("test");
  runtime->dropRef("test");
  EXPECT_EQ(apinotify::queueCount(), before) << "the queue outlived the job's record";
  job->rel_ref("test");
}

}  // namespace
