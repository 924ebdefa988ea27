// A step's cluster record in a reply (kind 76) decodes only once a tool registered the
// library's class for it.
#include <gtest/gtest.h>

#include "lib/model/ZqClusterAttribute.h"
#include "tests/zqapi/model/RoundTrip.h"
#include "zqapi/object/ContextFactory.h"

namespace {

TEST(ZqClusterAttribute, DecodesOnlyOnceRegistered) {
  ZqClusterAttribute sent;
  EXPECT_EQ(sent.created, 1);
  context_factory().add_context_allocator(KIND_ZqClusterAttribute, nullptr);
  EXPECT_EQ(objtest::roundTrip<ZqClusterAttribute>(sent, false), nullptr)
      << "an unregistered kind makes nothing";
  context_factory().add_context_allocator(KIND_ZqClusterAttribute, ZqClusterAttribute::createNew);
  ZqClusterAttribute* got = objtest::roundTrip<ZqClusterAttribute>(sent, false);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->machines.associations.count, 0);
  Element::free_elem(got);
}

}  // namespace
