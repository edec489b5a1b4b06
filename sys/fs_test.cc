// Reading a document whole: what each thing known of the file spares, and
// that it never spares a read the content needs.

#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "devav.h"
#include "test/memory_fs.h"

namespace {

using Op = MemoryFileSystem::Op;

struct Read {
  Error error;
  std::string content;
  size_t reads;
};

Read readThrough(MemoryFileSystem& fs, const char* path, OpenedFile file) {
  const int fd = fs.open(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0);
  EXPECT_GE(fd, 0) << path;
  Read read;
  read.error = readOpenFile(fs, fd, file, read.content);
  read.reads = fs.count(Op::kRead, path, false);
  fs.close(fd);
  return read;
}

TEST(ReadOpenFileTest, WhatIsKnownOfTheFileSparesOnlyWhatItMay) {
  const std::string document = R"({"mimeType": "application/x-hypha"})";
  const std::string large(200000, ' ');
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A document that fills pages, and one whose first page reads as one.
  std::string page = document;
  page.insert(page.size() - 1, 2 * pageSize - page.size(), ' ');
  std::string bad = page;
  bad.replace(pageSize - 2, 2, " }");
  struct Case {
    const char* name;
    const char* path;
    OpenedFile file;
    const char* error;    // "" for none
    std::string content;  // what is read
    size_t reads;         // of the file
  };
  const Case cases[] = {
      {"a short read is the end", "disk/doc", {true, true}, "", document, 1},
      {"read until a read returns 0",
       "disk/doc",
       {true, false},
       "",
       document,
       2},
      {"a file larger than a read", "disk/large", {true, true}, "", large, 4},
      {"read in pieces where pieces are said",
       "pieces/doc",
       {true, false},
       "",
       document,
       (document.size() + MemoryFileSystem::kShortRead - 1) /
               MemoryFileSystem::kShortRead +
           1},
      // A file system that says it fills every read, and does not: the
      // one thing the shortcut must be told.
      {"a lying file system cuts the document",
       "pieces/doc",
       {true, true},
       "",
       document.substr(0, MemoryFileSystem::kShortRead),
       1},
      {"a FIFO listed as regular",
       "disk/fifo",
       {true, true},
       "not a regular file",
       "",
       1},
      {"a FIFO", "disk/fifo", {false, false}, "not a regular file", "", 0},
      {"a device listed as regular",
       "disk/zero",
       {true, true},
       "not a regular file",
       "",
       1},
      {"a directory", "disk", {false, false}, "not a regular file", "", 0},
      {"the first NUL ends the read",
       "disk/holes",
       {true, false},
       "",
       std::string("{\"a\"\0", 5),
       1},
      // A regular file that refuses pread, once, and is read as read(2)
      // reads it: a short read its end where reads are filled.
      {"a stream listed as regular",
       "disk/stream",
       {true, true},
       "",
       document,
       2},
      {"a stream reached through a link",
       "disk/stream",
       {false, false},
       "",
       document,
       3},
      // A short read at a page may be a stop before a block that fails.
      {"a file that ends at a page", "disk/page", {true, true}, "", page, 2},
      {"a read stopped before a failing block",
       "disk/bad",
       {true, true},
       "Input/output error",
       "",
       2},
  };
  MemoryFileSystem fs;
  fs.file("disk/doc", document);
  fs.file("disk/large", large);
  fs.stream("disk/stream", document);
  fs.file("disk/page", page);
  fs.file("disk/bad", bad);
  fs.failFrom("disk/bad", pageSize);
  fs.fifo("disk/fifo", document);
  fs.device("disk/zero");
  fs.file("disk/holes", std::string("{\"a\"\0", 5) + std::string(300000, '\0'));
  fs.file("pieces/doc", document);
  fs.mount("pieces", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fs.count(Op::kRead, c.path, false);
    Read read = readThrough(fs, c.path, c.file);
    EXPECT_EQ(read.error.message, c.error);
    EXPECT_EQ(read.content, c.content);
    EXPECT_EQ(read.reads - before, c.reads);
  }
  EXPECT_TRUE(fs.misuses().empty());
}

// Reading stops at the first NUL byte, which fails every document: the
// content up to it reads as the whole document does, error and all.
TEST(ReadOpenFileTest, ContentCutAfterItsFirstNulReadsAsTheWhole) {
  std::vector<std::string> documents = {
      std::string("{\"name\": \"a\0b\"}", 15),
      std::string("{\"tags\": [\"x\", \0]}", 18),
      std::string("{\"createdAt\": 12\0}", 18),
      std::string("{\"n\\u00\0\": 1}", 13),
      std::string("{\"deleted\": tr\0ue}", 18),
      std::string("\0{}", 3),
      std::string("{} \0", 4),
      std::string("{\"ChildrenNames\": [\"a\", \"b\"]}\0\0\0", 32),
  };
  // Every document of the suite, with a NUL put at a few places.
  const std::string suite = HYPHAE_SOURCE_DIR "/testdata/json/test_parsing";
  if (DIR* dir = opendir(suite.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = suite + "/" + entry->d_name;
      FILE* file = fopen(path.c_str(), "rb");
      if (!file) continue;
      std::string bytes;
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
      }
      fclose(file);
      for (size_t at : {size_t{0}, bytes.size() / 2, bytes.size()}) {
        std::string with = bytes;
        with.insert(at, 1, '\0');
        documents.push_back(with);
      }
    }
    closedir(dir);
  }
  for (const std::string& document : documents) {
    MemoryFileSystem fs;
    fs.file("doc", document);
    Read read = readThrough(fs, "doc", {true, true});
    ASSERT_FALSE(read.error) << read.error.message;
    EXPECT_EQ(read.content, document.substr(0, document.find('\0') + 1));
    Revision whole, cut;
    Devav wholeHypha, cutHypha;
    EXPECT_EQ(readRevision(document, whole).message,
              readRevision(read.content, cut).message);
    EXPECT_EQ(readDevav(document, wholeHypha).message,
              readDevav(read.content, cutHypha).message);
  }
}

}  // namespace
