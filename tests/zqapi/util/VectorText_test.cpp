/*
 * Checks that joining texts with a separator keeps whole entries and stays within a character
 * limit, where 0 means no limit.
 */
#include "zqapi/util/VectorText.h"

#include <gtest/gtest.h>

namespace {

SimpleVector<string> texts(std::initializer_list<const char*> items) {
  SimpleVector<string> v;
  for (const char* s : items) v.insert(string(s));
  return v;
}

void expectJoined(const SimpleVector<string>* list, const char* sep, int limit, const char* want) {
  char* got = VectorStringToChar4(list, sep, limit);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, want) << "limit " << limit;
  // The joined text belongs to the caller and is released with delete[].
  delete[] got;
}

}  // namespace

TEST(VectorStringToChar4, JoinsUpToTheLimit) {
  SimpleVector<string> v = texts({"clusterA", "clusterB", "clusterC"});
  expectJoined(&v, " ", 0, "clusterA clusterB clusterC");
  expectJoined(&v, " ", 2048, "clusterA clusterB clusterC");
  expectJoined(&v, " ", 26, "clusterA clusterB clusterC");  // exactly at the limit
  // Two names and a blank take 17 characters; the third would need 26, so it is left out whole.
  expectJoined(&v, " ", 25, "clusterA clusterB");
  expectJoined(&v, " ", 7, "");
  expectJoined(&v, ", ", 0, "clusterA, clusterB, clusterC");
  SimpleVector<string> empty;
  expectJoined(&empty, " ", 0, "");
  EXPECT_EQ(VectorStringToChar4(nullptr, " ", 0), nullptr);
}
