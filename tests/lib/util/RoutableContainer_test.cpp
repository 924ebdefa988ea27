#include "lib/util/RoutableContainer.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

TEST(RoutableContainer, BasesAreNotRoutable) {
  RoutableContainerBase<std::vector<int>, int> base;
  RoutableContextContainerBase<std::list<int*>, int, int> records;
  ZqStream stream(new MemoryConnection);
  EXPECT_EQ(base.route(stream), 0);
  EXPECT_EQ(records.route(stream), 0);
}

TEST(RoutableContainer, ValuesRoundTripAndDecodingReplacesTheContents) {
  RoutableContainer<std::vector<int>, int> out;
  out.assign({3, -4, 5});
  RoutableContainer<std::list<string>, string> names;
  names.push_back("n1");
  names.push_back("");
  auto* memory = new MemoryConnection;
  {
    ZqStream s(memory);
    ASSERT_EQ(out.route(s), 1);
    ASSERT_EQ(names.route(s), 1);
    s.endofrecord(1);
    std::vector<char> bytes = memory->written();

    ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
    in.decode();
    in.skiprecord();
    RoutableContainer<std::vector<int>, int> back;
    back.assign({9, 9, 9, 9});
    RoutableContainer<std::list<string>, string> names_back;
    ASSERT_EQ(back.route(in), 1);
    ASSERT_EQ(names_back.route(in), 1);
    EXPECT_EQ(std::vector<int>(back), (std::vector<int>{3, -4, 5}));
    ASSERT_EQ(names_back.size(), 2u);
    EXPECT_STREQ(names_back.front().data(), "n1");
  }
}

TEST(RoutableContainer, NegativeOrUndeliverableCountsFail) {
  for (uint32_t count : {0xFFFFFFFFu, 2000u}) {
    SCOPED_TRACE(count);
    auto* memory = new MemoryConnection;
    ZqStream s(memory);
    s.route(count);
    s.endofrecord(1);
    std::vector<char> bytes = memory->written();
    ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
    in.decode();
    in.skiprecord();
    RoutableContainer<std::vector<int>, int> back;
    back.push_back(1);
    EXPECT_EQ(back.route(in), 0);
    EXPECT_EQ(back.size(), 1u);
  }
}
