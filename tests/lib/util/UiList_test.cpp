/*
 * Exercises a doubly linked list whose walks keep their position in a cursor, a pointer to a link,
 * where null means before the first element. Tests fill a list with elements they own, move a
 * cursor with next, then delete or insert at it and check where it ends up. The list also carries
 * a cursor of its own, reached through get_cur and used by next when no cursor is passed. The last
 * test covers an ordered set that is walked the same way.
 */
#include "lib/util/UiList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Item {
  std::string name;
};

// Items live here, outside the lists, as they do in the programs: a list never frees them.
struct Fixture : ::testing::Test {
  Item a{"a"}, b{"b"}, c{"c"}, d{"d"};

  void fill(UiList<Item>& list, std::initializer_list<Item*> items) {
    for (Item* i : items) list.insert_last(i);
  }

  // Walks with a local cursor, so neither the caller's cursor nor the list's own one moves. The
  // count check relies on one-letter names: an element named "heap" would add four to the size but
  // one to the count.
  static std::string names(UiList<Item>& list) {
    std::string out;
    UiList<Item>::cursor_t cursor = nullptr;
    while (Item* i = list.next(cursor)) out += i->name;
    // Walk back as well, so a broken previous link shows.
    std::string back;
    for (UiLink<Item>* l = list.last; l; l = l->previous) back = l->elem->name + back;
    EXPECT_EQ(out, back);
    EXPECT_EQ(static_cast<int>(out.size()), list.count);
    return out;
  }
};

}  // namespace

using UiListTest = Fixture;

TEST_F(UiListTest, EmptyListAnswersNull) {
  UiList<Item> list;
  UiList<Item>::cursor_t cursor = nullptr;
  EXPECT_EQ(list.next(cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(list.delete_first(), nullptr);
  EXPECT_EQ(list.delete_last(), nullptr);
  EXPECT_EQ(list.delete_elem(&a, cursor), nullptr);
  list.delete_next(cursor);
  EXPECT_EQ(list.count, 0);
}

TEST_F(UiListTest, WalkEndsOnTheLastLink) {
  UiList<Item> list;
  fill(list, {&a, &b, &c});
  UiList<Item>::cursor_t cursor = nullptr;
  EXPECT_EQ(list.next(cursor), &a);
  EXPECT_EQ(list.next(cursor), &b);
  EXPECT_EQ(list.next(cursor), &c);
  EXPECT_EQ(list.next(cursor), nullptr);
  // The cursor stays on the last link at the end, so asking again does not restart the walk at a.
  EXPECT_EQ(list.next(cursor), nullptr);
  EXPECT_EQ(cursor, list.last);
}

TEST_F(UiListTest, DeleteNextStepsTheCursorBack) {
  struct Case {
    // With 2 walked, the cursor is on b; deleting b steps it back to a, so next answers c. With 1
    // walked there is no previous link, so the cursor becomes null and next starts at the new
    // first element, b.
    int walked;  // how many next() calls before delete_next
    const char* left;
    const char* following;  // what the next next() answers, "" for null
    bool cursorNull;
  } cases[] = {
      {1, "bc", "b", true},
      {2, "ac", "c", false},
      {3, "ab", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.walked);
    UiList<Item> list;
    fill(list, {&a, &b, &c});
    UiList<Item>::cursor_t cursor = nullptr;
    for (int i = 0; i < k.walked; ++i) list.next(cursor);
    list.delete_next(cursor);
    EXPECT_EQ(cursor == nullptr, k.cursorNull);
    if (k.walked == 3) {
      EXPECT_EQ(cursor, list.last);
    }
    EXPECT_EQ(names(list), k.left);
    Item* following = list.next(cursor);
    EXPECT_EQ(following ? following->name : "", k.following);
  }
}

TEST_F(UiListTest, DeletingWhileWalkingVisitsEveryElement) {
  UiList<Item> list;
  fill(list, {&a, &b, &c, &d});
  std::string seen;
  UiList<Item>::cursor_t cursor = nullptr;
  while (Item* i = list.next(cursor)) {
    seen += i->name;
    // Keeping c covers both outcomes: deleting a and b leaves a null cursor, while deleting d
    // steps back to c, from where next ends the loop.
    if (i != &c) list.delete_next(cursor);
  }
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(names(list), "c");
}

TEST_F(UiListTest, InsertBeforeLeavesTheCursorOnTheNewLink) {
  UiList<Item> list;
  UiList<Item>::cursor_t cursor = nullptr;
  list.insert_before(&c, cursor);  // null cursor: appends
  EXPECT_EQ(cursor->elem, &c);
  list.insert_before(&a, cursor);  // on the first link: prepends
  EXPECT_EQ(cursor, list.first);
  list.next(cursor);  // onto c
  list.insert_before(&b, cursor);  // in the middle
  EXPECT_EQ(cursor->elem, &b);
  // Without this reset the cursor would still be on b, and d would go before it instead of at the
  // end.
  cursor = nullptr;
  list.insert_before(&d, cursor);
  EXPECT_EQ(names(list), "abcd");
}

TEST_F(UiListTest, DeleteElemFindsByAddress) {
  UiList<Item> list;
  fill(list, {&a, &b, &c});
  Item lookalike{"b"};
  UiList<Item>::cursor_t cursor = nullptr;
  EXPECT_EQ(list.delete_elem(&lookalike, cursor), nullptr);
  EXPECT_EQ(cursor, list.last);
  EXPECT_EQ(names(list), "abc");
  // The failed search left the cursor on c, yet b is found, so the search does not start from the
  // cursor.
  EXPECT_EQ(list.delete_elem(&b, cursor), &b);
  EXPECT_EQ(names(list), "ac");
  EXPECT_EQ(list.next(cursor), &c);
}

TEST_F(UiListTest, OwnCursorSurvivesDeletionOfItsLink) {
  UiList<Item> list;
  fill(list, {&a, &b, &c});
  list.get_cur() = nullptr;
  EXPECT_EQ(list.next(), &a);
  EXPECT_EQ(list.delete_first(), &a);
  EXPECT_EQ(list.next(), &b);
  list.next();  // onto c
  EXPECT_EQ(list.delete_last(), &c);
  EXPECT_EQ(list.get_cur(), list.last);
  EXPECT_EQ(list.next(), nullptr);
}

TEST_F(UiListTest, TransferTakesLinksCountAndCursor) {
  UiList<Item> from, to;
  fill(from, {&a, &b, &c});
  fill(to, {&d});
  from.get_cur() = from.first->next;
  // Comparing link addresses later shows that the links themselves move over, not just their
  // elements.
  UiList<Item>::cursor_t was = from.get_cur();
  to.transfer(from);
  EXPECT_EQ(names(to), "abc");
  EXPECT_EQ(to.get_cur(), was);
  EXPECT_EQ(from.count, 0);
  EXPECT_EQ(from.first, nullptr);
  EXPECT_EQ(from.get_cur(), nullptr);
  EXPECT_EQ(to.next(), &c);
}

TEST_F(UiListTest, DestroyFreesLinksNotElements) {
  auto owned = std::make_unique<Item>(Item{"heap"});
  {
    UiList<Item> list;
    list.insert_last(owned.get());
    list.insert_first(&a);
    UiList<Item>::cursor_t cursor = list.first;
    list.destroy(cursor);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(list.count, 0);
    // Leaves a link in the list as it goes out of scope, so its destructor is covered as well as
    // destroy.
    list.insert_last(owned.get());
  }
  EXPECT_EQ(owned->name, "heap");
}

TEST(SetTest, KeepsPointedToValuesOrderedWithoutDuplicates) {
  // Only the addresses matter, so the values stay unset; within one array they are sure to ascend.
  int machines[3];
  int* m1 = &machines[0];
  int* m2 = &machines[1];
  int* m3 = &machines[2];
  // The set holds pointers to machine pointers and orders by the machine addresses.
  int* slots[4] = {m2, m1, m2, m3};
  Set<int*> set;
  EXPECT_EQ(set.insert(&slots[0]), 1);
  EXPECT_EQ(set.insert(&slots[1]), 1);
  // This is a different slot from the first but also holds m2, so it counts as a duplicate.
  EXPECT_EQ(set.insert(&slots[2]), 0);
  EXPECT_EQ(set.insert(&slots[3]), 1);
  std::vector<int*> order;
  UiList<int*>::cursor_t cursor = nullptr;
  while (int** p = set.next(cursor)) order.push_back(*p);
  EXPECT_EQ(order, (std::vector<int*>{m1, m2, m3}));
  EXPECT_EQ(set.count, 3);
}
