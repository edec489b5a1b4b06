#include "devav_list.h"

#include <gtest/gtest.h>

namespace {

TEST(DevavListTest, JoinsTextFormsWithSpaces) {
  DevavList first, second, empty;
  first.append("a\n");
  second.append("b\n");
  second.append("c\n");
  first.append(std::move(empty));
  first.append(std::move(second));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.joined(), "a\n b\n c\n");
  EXPECT_EQ(first[0], "a\n");
  EXPECT_EQ(first[2], "c\n");
  DevavList moved;
  moved.append(std::move(first));
  EXPECT_EQ(moved.joined(), "a\n b\n c\n");
  EXPECT_EQ(moved[1], "b\n");
}

}  // namespace
