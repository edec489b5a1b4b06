/*
 * Checks the lexical path functions against tables of inputs and expected texts, touching no file
 * system. The first test covers clean() alone. The second covers join() and dir(), which lean on
 * clean(), so a change there can fail both tests, and then base(), which does not.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(PathTest, Clean) {
  // In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." empty the output and the third
  // is kept as "..". Later ones cannot remove it, so the result is "../../mno".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"./wiki", "wiki"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"../../abc", "../../abc"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../..b", "a/.../..b"},
      // Elements that begin with a dot but are neither "." nor "..".
      {"./.x", ".x"},
      {"wiki/./.x/..", "wiki"},
      {".x/../.y", ".y"},
      {"wiki//.Hidden", "wiki/.Hidden"},
      {"./wiki/.Hidden/..Deeper", "wiki/.Hidden/..Deeper"},
  };
  for (auto [path, cleaned] : cases) {
    EXPECT_EQ(clean(path), cleaned) << "clean(\"" << path << "\")";
  }
}

TEST(PathTest, JoinDirBase) {
  // An empty first operand still gets the slash, hence "/Apple", while "." is cleaned away from
  // "./Apple".
  const std::pair<std::pair<const char*, const char*>, const char*> joins[] = {
      {{"wiki", "Apple"}, "wiki/Apple"},
      {{"wiki/", "Apple"}, "wiki/Apple"},
      {{"./wiki", "Apple"}, "wiki/Apple"},
      {{".", "Apple"}, "Apple"},
      {{"/", "Apple"}, "/Apple"},
      {{"", "Apple"}, "/Apple"},
      {{"wiki/..", "Apple"}, "Apple"},
      {{"../wiki", "Apple"}, "../wiki/Apple"},
      {{"wiki/", ".Hidden"}, "wiki/.Hidden"},
      {{"./wiki", ".Hidden"}, "wiki/.Hidden"},
  };
  for (auto [operands, joined] : joins) {
    EXPECT_EQ(join(operands.first, operands.second), joined)
        << "join(\"" << operands.first << "\", \"" << operands.second << "\")";
  }
  // joinName is join for the paths the walk makes; `out` held a longer path.
  const std::pair<const char*, const char*> named[] = {
      {"wiki", "Apple"},   {".", "Apple"},     {"/", "Apple"},
      {"/srv", "mm.json"}, {"../wiki", "..."}, {"wiki/a/b", ".Hidden"},
  };
  for (auto [path, name] : named) {
    std::string out = "previous/longer/path/in/the/buffer";
    joinName(out, path, name);
    // join() supplies the expected text, so the two must change together.
    EXPECT_EQ(out, join(path, name))
        << "joinName(\"" << path << "\", \"" << name << "\")";
  }
  // dir() cleans what runs up to and including the last slash: "a/b/../c" gives "a/b/../", then
  // "a".
  const std::pair<const char*, const char*> dirs[] = {
      {"wiki/Apple", "wiki"},
      {"wiki", "."},
      {"/wiki", "/"},
      {"wiki/", "wiki"},
      {"a//b", "a"},
      {"./wiki", "."},
      {"", "."},
      {"/", "/"},
      {"a/b/../c", "a"},
  };
  for (auto [path, parent] : dirs) {
    EXPECT_EQ(dir(path), parent) << "dir(\"" << path << "\")";
  }
  // base() drops trailing slashes first, so "///" is used up and gives "/", while a path empty
  // from the start gives ".".
  const std::pair<const char*, const char*> bases[] = {
      {"wiki/Apple/0", "0"}, {"0", "0"},  {"a/b/", "b"}, {"", "."},
      {"///", "/"},          {"/a", "a"},
  };
  for (auto [path, last] : bases) {
    EXPECT_EQ(base(path), last) << "base(\"" << path << "\")";
  }
}

}  // namespace
