/*
 * Checks that text forms appended to one joined string come back by index and as bracketed tails.
 */
#include "devav_list.h"

#include <gtest/gtest.h>

namespace {

std::string operandText(DevavList::Tail tail) {
  Writer out(-1);
  writeOperand(out, tail);
  return std::string(out.kept());
}

TEST(DevavListTest, JoinsTextFormsWithSpaces) {
  DevavList list;
  EXPECT_EQ(operandText(list.from(0)), "[]");
  list.append("a\n");
  list.append("b\n");
  list.append("c\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "a\n");
  EXPECT_EQ(list[1], "b\n");
  EXPECT_EQ(list[2], "c\n");
  // Starts 3 and 4 are at and past the end of three entries; from() gives both an empty tail.
  const struct {
    size_t first;
    std::string operand;
  } cases[] = {
      {0, "[a\n b\n c\n]"}, {1, "[b\n c\n]"},  // no space of the one before
      {2, "[c\n]"},         {3, "[]"},        {4, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(operandText(list.from(c.first)), c.operand);
  }
}

TEST(DevavListTest, EmptyTextFormsStillCount) {
  DevavList list;
  list.append("");
  list.append("");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], "");
  // The separator depends on the count of entries, not on the joined text, so two empty forms join
  // to one space; entry 1 starts at offset 1, after it.
  EXPECT_EQ(operandText(list.from(0)), "[ ]");
  EXPECT_EQ(operandText(list.from(1)), "[]");
}

}  // namespace
