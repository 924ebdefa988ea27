/*
 * Covers reading job ids of the form host.job.step, in which the host and the step may be left
 * out. The fixture supplies a fake resolver and an official host name, because a short host is
 * resolved or given the local domain, and an id without a host belongs to the official one.
 * Refused texts give a null pointer.
 */
#include "zqapi/util/ProcId.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "zqapi/util/HostName.h"

namespace {

int fakeResolver(const char* name, string& canonical) {
  if (stricmp(name, "node1") == 0) {
    canonical = "node1.example.com";
    return 1;
  }
  char local[ZQ_HOSTNAME_LEN];
  if (gethostname(local, sizeof local) == 0 && strcmp(name, local) == 0) {
    canonical = "self.example.com";
    return 1;
  }
  return 0;
}

class ProcIds : public testing::Test {
 protected:
  void SetUp() override {
    setHostResolver(fakeResolver);
    setOfficialHostname("submit.example.com");
  }
  void TearDown() override {
    setHostResolver(nullptr);
    setOfficialHostname("");
  }
};

}  // namespace

// The numbers are taken from the end of the text, and a missing step is -1. Four leading numbers
// form an address, so 10.0.0.5.12 is job 12 on 10.0.0.5. An unresolved host9 receives example.com,
// the domain of the fake's own name.
TEST_F(ProcIds, ReadsTheWrittenForms) {
  struct Case {
    const char* text;
    const char* host;
    int job;
    int step;
  } cases[] = {
      {"node1.example.com.12.0", "node1.example.com", 12, 0},
      {"node1.example.com.12", "node1.example.com", 12, -1},
      {"node1.12.3", "node1.example.com", 12, 3},
      {"NODE1.7", "node1.example.com", 7, -1},
      {"a.b.c.d.5.2", "a.b.c.d", 5, 2},
      {"12.4", "submit.example.com", 12, 4},
      {"12", "submit.example.com", 12, -1},
      {"10.0.0.5.12", "10.0.0.5", 12, -1},
      {"10.0.0.5.12.1", "10.0.0.5", 12, 1},
      {"host9.2147483647.0", "host9.example.com", 2147483647, 0},
  };
  for (const Case& c : cases) {
    PROC_ID* id = ConvertToProcId(c.text);
    ASSERT_NE(id, nullptr) << c.text;
    EXPECT_STREQ(id->host, c.host) << c.text;
    EXPECT_EQ(id->job_number, c.job) << c.text;
    EXPECT_EQ(id->step_number, c.step) << c.text;
  }
}

// An id for another cluster keeps its host as typed (neither resolved nor given this
// cluster's domain); a missing host is still this one.
TEST_F(ProcIds, AsTypedKeepsTheWrittenHost) {
  struct Case {
    const char* text;
    const char* host;
  } cases[] = {{"node1.12.3", "node1"}, {"NODE1.7", "NODE1"}, {"host9.2", "host9"}, {"12.4", "submit.example.com"}};
  for (const Case& c : cases) {
    PROC_ID* id = ConvertToProcIdAsTyped(c.text);
    ASSERT_NE(id, nullptr) << c.text;
    EXPECT_STREQ(id->host, c.host) << c.text;
  }
  // Keeping the host as typed does not relax the check of the numbers.
  EXPECT_EQ(ConvertToProcIdAsTyped("node1.x"), nullptr);
}

// Job numbers start at 1, and both numbers must fit in an int, so 2147483648 is refused. Texts of
// three or four plain numbers are neither a job with a step nor an address followed by a job.
TEST_F(ProcIds, RefusesBadIds) {
  for (const char* text :
       {"", "host", "host.", ".12", "host..12", "host.12.", "host.0", "host.0.1", "host.12.x",
        "-12", "host.-1.0", "host.2147483648", "host.1.2147483648", "host.99999999999", "1.2.3",
        "1.2.3.4", "12.3.4x", "host 1.2", "ho/st.1"}) {
    EXPECT_EQ(ConvertToProcId(text), nullptr) << text;
  }
  EXPECT_EQ(ConvertToProcId(nullptr), nullptr);
}

// The structures are copied out because the caller does not own the returned pointer; the host
// pointers inside the copies must stay valid through later conversions.
TEST_F(ProcIds, HostTextsOutliveLaterCalls) {
  PROC_ID first = *ConvertToProcId("alpha.example.com.1.0");
  PROC_ID second = *ConvertToProcId("beta.example.com.2");
  PROC_ID again = *ConvertToProcId("alpha.example.com.3");
  EXPECT_STREQ(first.host, "alpha.example.com");
  EXPECT_STREQ(second.host, "beta.example.com");
  EXPECT_EQ(first.host, again.host);  // one kept text per host
}
