// The system's file system and its batch, against the system itself.

#include "os.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

TEST(SystemFileSystemTest, ListsADirectory) {
  TempTree tree;
  tree.file("a", "");
  tree.dir("b");
  FileSystem& fs = systemFileSystem();
  const int fd =
      openAt(fs, AT_FDCWD, tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Listing listing;
  EXPECT_FALSE(listDirectory(fs, fd, listing));
  fs.close(fd);
  // The entries are read by index below, so a wrong count ends the test here. Two means that "."
  // and ".." are left out, and "a" has to come before "b".
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.name(listing.entries[0]), "a");
  EXPECT_TRUE(listing.entries[0].isRegular());
  EXPECT_TRUE(listing.entries[1].isDir());
}

}  // namespace
