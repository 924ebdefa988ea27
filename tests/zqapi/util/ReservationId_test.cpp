/*
 * Checks how reservation ids are classified, completed with a host, stripped of their occurrence
 * number and shortened to a column width. The fixture installs a fake resolver and a fixed
 * official host name, so the expected strings don't depend on the machine or its network. Each
 * test runs a table of ids through the functions and compares the results row by row.
 */
#include "zqapi/util/ReservationId.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zqapi/util/HostName.h"

namespace {

// Knows one host, matched without regard to case; for others it returns 0 and leaves canonical
// untouched. The capital in its answer matters: the table expects hosta.example.com, so completion
// must lower the case.
int fakeResolver(const char* name, string& canonical) {
  if (stricmp(name, "hosta") == 0) {
    canonical = "hostA.example.com";
    return 1;
  }
  return 0;
}

class ReservationIds : public testing::Test {
 protected:
  void SetUp() override {
    setHostResolver(fakeResolver);
    setOfficialHostname("submit.example.com");
  }
  // The resolver and host name are set through free functions, not held by the fixture, so they
  // are reset for whatever test runs next.
  void TearDown() override {
    setHostResolver(nullptr);
    setOfficialHostname("");
  }
};

}  // namespace

TEST_F(ReservationIds, ClassifiesAndCompletesTheForms) {
  struct Case {
    const char* id;
    int type;
    const char* full;  // null: formFullRid refuses it
    int oid;
  } cases[] = {
      {"hostA.12.r", RID_WITH_HOST, "hosta.example.com.12.r", -1},
      {"hostA.12", RID_WITH_HOST, "hosta.example.com.12.r", -1},
      {"node.example.com.12.r", RID_WITH_HOST, "node.example.com.12.r", -1},
      {"12.r", RID_NO_HOST, "submit.example.com.12.r", -1},
      {"12", RID_NO_HOST, "submit.example.com.12.r", -1},
      {"hostA.12.r.3", RID_OCCURRENCE, "hosta.example.com.12.r.3", 3},
      {"12.r.0", RID_OCCURRENCE, "submit.example.com.12.r.0", 0},
      {"10.1.1.7.4.r", RID_WITH_HOST, "10.1.1.7.4.r", -1},
      {"", RID_INVALID, nullptr, -1},
      {"hostA", RID_INVALID, nullptr, -1},
      {"hostA.r", RID_INVALID, nullptr, -1},
      {"hostA..12", RID_INVALID, nullptr, -1},
      {"hostA.12.r.", RID_INVALID, nullptr, -1},
      {"hostA.0.r", RID_INVALID, nullptr, -1},
      {"hostA.x.r.3", RID_INVALID, nullptr, -1},
      {"1.2.12.r", RID_INVALID, nullptr, -1},
      {"host a.12.r", RID_INVALID, nullptr, -1},
      {"hostA.99999999999.r", RID_INVALID, nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseReservationIdType(c.id), c.type) << c.id;
    string id(c.id);
    // No row expects -7, so a matching -1 proves that the call wrote the value.
    int oid = -7;
    if (c.full) {
      EXPECT_EQ(formFullRid(id, &oid), 0) << c.id;
      EXPECT_STREQ(id, c.full) << c.id;
      EXPECT_EQ(oid, c.oid) << c.id;
    } else {
      EXPECT_LT(formFullRid(id, &oid), 0) << c.id;
      // A refused id must come back unchanged.
      EXPECT_STREQ(id, c.id) << c.id;
    }
  }
  EXPECT_EQ(parseReservationIdType(nullptr), RID_INVALID);
}

TEST_F(ReservationIds, CutsTheOccurrencePart) {
  struct Case {
    const char* id;
    const char* base;
    int occurrence;
  } cases[] = {
      {"hostA.12.r.3", "hostA.12.r", 3},
      {"hostA.12.r", "hostA.12.r", -1},
      {"hostA.12.3", "hostA.12.3", -1},
      {"hostA.12.r.x", "hostA.12.r.x", -1},
      {"r.5", "r.5", -1},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    int n = -7;
    EXPECT_STREQ(cut_occurrence_id(string(c.id), n), c.base) << c.id;
    EXPECT_EQ(n, c.occurrence) << c.id;
    // The reference, pointer and one-argument overloads must agree on the same base.
    int m = -7;
    EXPECT_STREQ(cut_occurrence_id(string(c.id), &m), c.base) << c.id;
    EXPECT_EQ(m, c.occurrence) << c.id;
    EXPECT_STREQ(cut_occurrence_id(string(c.id)), c.base) << c.id;
  }
}

// At width 16, the suffix .12.r.4 takes 7 characters, leaving 9 for the host: verylong and a dash.
// At width 8 only one is left, so the whole id is cut to 7 characters and a dash.
TEST_F(ReservationIds, TruncatesToTheColumn) {
  struct Case {
    const char* id;
    int width;
    const char* out;
  } cases[] = {
      {"hostA.example.com.12.r", 0, "hostA.example.com.12.r"},
      {"hostA.example.com.12.r", 24, "hostA.example.com.12.r"},
      {"hostA.example.com.12.r", 12, "hostA.12.r"},
      {"verylonghostname.example.com.12.r.4", 16, "verylong-.12.r.4"},
      {"verylonghostname.example.com.12.r.4", 9, "v-.12.r.4"},
      {"verylonghostname.example.com.12.r.4", 8, "verylon-"},
      {"192.168.100.200.12345.r", 16, "192.168-.12345.r"},
      {"not an id at all, long", 8, "not an -"},
  };
  for (const Case& c : cases) {
    char buf[128];
    strcpy(buf, c.id);
    trunc_reservation_id(buf, c.width);
    EXPECT_STREQ(buf, c.out) << c.id << " / " << c.width;
    // Width 0 means no limit, so 1000 merely stands above any length in the table.
    EXPECT_LE(static_cast<int>(strlen(buf)), c.width ? c.width : 1000) << c.id;
    string s(c.id);
    EXPECT_STREQ(trunc_reservation_id(s, c.width), c.out) << c.id;
  }
}
