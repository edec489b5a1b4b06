#include "io/prefetched_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Slot = PrefetchedList::Slot;

// Two groups held one after the other, a hole in the first: evicted 12,
// 11, 10, then 21, 20.
constexpr int kFirst[] = {10, 11, -1, 12};
constexpr int kSecond[] = {20, 21};

struct TwoGroups {
  PrefetchedList list;
  std::vector<Slot> a, b;

  TwoGroups() {
    EXPECT_EQ(list.hold(kFirst, a), 3u);
    list.check();
    EXPECT_EQ(list.hold(kSecond, b), 2u);
    list.check();
  }
  // Evicts all that is listed, in order.
  std::vector<int> evictAll() {
    std::vector<int> evicted;
    for (int fd; (fd = list.first()) >= 0;) {
      EXPECT_EQ(list.evictFirst(), fd);
      evicted.push_back(fd);
      list.check();
    }
    return evicted;
  }
};

// Whatever is taken out of the list, from its ends or its middle, the rest
// is evicted in the order it was held.
TEST(PrefetchedListTest, WhatIsLeftIsEvictedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> taken;  // group 'a' or 'b', index
    std::vector<int> evicted;
  };
  const Case cases[] = {
      {"nothing taken", {}, {12, 11, 10, 21, 20}},
      {"the first", {{'a', 3}}, {11, 10, 21, 20}},
      {"one between", {{'a', 0}}, {12, 11, 21, 20}},
      {"the last", {{'b', 0}}, {12, 11, 10, 21}},
      {"a whole group", {{'a', 1}, {'a', 3}, {'a', 0}}, {21, 20}},
      {"everything", {{'b', 1}, {'a', 0}, {'b', 0}, {'a', 3}, {'a', 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoGroups groups;
    for (auto [group, index] : c.taken) {
      const Slot slot = (group == 'a' ? groups.a : groups.b)[index];
      EXPECT_EQ(groups.list.take(slot),
                (group == 'a' ? kFirst : kSecond)[index]);
      groups.list.check();
    }
    EXPECT_EQ(groups.list.open(), c.evicted.size());
    EXPECT_EQ(groups.evictAll(), c.evicted);
    EXPECT_EQ(groups.list.open(), 0u);
  }
}

// An evicted descriptor's slot stays, without it, until its holder takes
// it; a slot taken serves a later group, which is still evicted after what
// was held before it.
TEST(PrefetchedListTest, SlotsOutliveTheirDescriptorsUntilTaken) {
  TwoGroups groups;
  EXPECT_EQ(groups.a[2], PrefetchedList::kNoSlot);
  EXPECT_EQ(groups.list.evictFirst(), 12);
  EXPECT_EQ(groups.list.fd(groups.a[3]), -1);
  EXPECT_EQ(groups.list.fd(groups.a[1]), 11);
  EXPECT_EQ(groups.list.take(groups.a[3]), -1);
  groups.list.check();
  const Slot between = groups.a[0];
  EXPECT_EQ(groups.list.take(between), 10);
  groups.list.check();

  std::vector<Slot> c;
  const int third[] = {30, 31};
  EXPECT_EQ(groups.list.hold(third, c), 2u);
  groups.list.check();
  // Both reuse the slots given back, and take their descriptors.
  for (Slot slot : c) {
    EXPECT_TRUE(slot == between || slot == groups.a[3]);
  }
  EXPECT_NE(c[0], c[1]);
  EXPECT_EQ(groups.list.fd(c[0]), 30);
  EXPECT_EQ(groups.list.fd(c[1]), 31);
  EXPECT_EQ(groups.evictAll(), (std::vector<int>{11, 21, 20, 31, 30}));
}

}  // namespace
