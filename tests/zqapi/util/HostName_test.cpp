/*
 * Exercises shortening, completing and canonicalising host names against a fake resolver. The
 * resolver and the official host name are process-wide settings, so the fixture sets both before a
 * test and resets them after it. The machine's own name resolves to self.lab.example.org, which
 * makes lab.example.org the local domain that the other expectations build on.
 */
#include "zqapi/util/HostName.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace {

// A resolver that knows a few names, so that no test depends on the name service.
int fakeResolver(const char* name, string& canonical) {
  if (stricmp(name, "node1") == 0 || stricmp(name, "node1.example.com") == 0) {
    canonical = "node1.example.com";
    return 1;
  }
  // The real name of the machine running the test is mapped to a fixed one, so the results do not
  // depend on where the test runs.
  char local[ZQ_HOSTNAME_LEN];
  if (gethostname(local, sizeof local) == 0 && strcmp(name, local) == 0) {
    canonical = "self.lab.example.org";
    return 1;
  }
  return 0;
}

class HostNames : public testing::Test {
 protected:
  void SetUp() override {
    setHostResolver(fakeResolver);
    setOfficialHostname("");
  }
  void TearDown() override {
    setHostResolver(nullptr);
    setOfficialHostname("");
  }
};

}  // namespace

// With local_only set, the domain is cut only if it is the local one, so node7.elsewhere.net stays
// whole. Address literals are not cut at their first dot.
TEST_F(HostNames, TrimDomainKeepsTheFirstComponent) {
  struct Case {
    const char* in;
    int local_only;
    const char* out;
  } cases[] = {
      {"node7.cluster.example.com", 0, "node7"},
      {"node7", 0, "node7"},
      {"10.1.2.3", 0, "10.1.2.3"},
      {"fe80::1", 0, "fe80::1"},
      {"node7.lab.example.org", 1, "node7"},
      {"node7.elsewhere.net", 1, "node7.elsewhere.net"},
  };
  for (const Case& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_STREQ(trim_domain(buf, c.local_only), c.out) << c.in;
  }
  EXPECT_EQ(trim_domain(nullptr, 0), nullptr);
}

TEST_F(HostNames, FullAndCanonicalForms) {
  char domain[64];
  EXPECT_EQ(getDomain(domain, sizeof domain), 15);
  EXPECT_STREQ(domain, "lab.example.org");
  char tiny[4];
  // The result is the length stored, not the length needed: four bytes hold lab and the
  // terminator.
  EXPECT_EQ(getDomain(tiny, sizeof tiny), 3);
  EXPECT_STREQ(tiny, "lab");

  struct Case {
    const char* in;
    const char* full;
    const char* canonical;
  } cases[] = {
      {"node1", "node1.example.com", "node1.example.com"},
      {"NODE1", "node1.example.com", "node1.example.com"},
      {"Unknown", "Unknown.lab.example.org", "unknown.lab.example.org"},
      {"gone.other.net", "gone.other.net", "gone.other.net"},
      {"192.168.0.1", "192.168.0.1", "192.168.0.1"},
      {"", "", ""},
  };
  // Both forms leave a name that has a domain as it is and add the local domain to an unresolved
  // short name. Only the canonical form also lowers the case of Unknown.
  for (const Case& c : cases) {
    string full(c.in), canonical(c.in);
    formFullHostname(full);
    adjustHostName(canonical);
    EXPECT_STREQ(full, c.full) << c.in;
    EXPECT_STREQ(canonical, c.canonical) << c.in;
  }
}

TEST_F(HostNames, OfficialHostnameIsFilledOnceAndBounded) {
  EXPECT_STREQ(localOfficialHostname(), "self.lab.example.org");
  setOfficialHostname("given.example.com");
  EXPECT_STREQ(localOfficialHostname(), "given.example.com");
  std::string huge(1000, 'h');
  setOfficialHostname(huge.c_str());
  // An overlong name is cut so that the terminator still fits in the buffer.
  EXPECT_EQ(strlen(OfficialHostname), static_cast<size_t>(ZQ_HOSTNAME_LEN - 1));
}

TEST(HostNamesSystem, LocalResolverKnowsLocalhostAndLiterals) {
  setHostResolver(nullptr);
  string lo("localhost");
  formFullHostname(lo);
  EXPECT_FALSE(lo.empty());
  // A system may append a domain to localhost, so only the beginning is compared.
  EXPECT_EQ(lo.find("localhost"), 0);
  string literal("127.0.0.1");
  adjustHostName(literal);
  EXPECT_STREQ(literal, "127.0.0.1");
  EXPECT_TRUE(isAddressLiteral("::1"));
  EXPECT_FALSE(isAddressLiteral("localhost"));
}
