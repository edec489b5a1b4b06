#include "trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(TraceTest, OperandsAreSeparatedBySingleSpaces) {
  Writer out(-1);
  const std::vector<std::string_view> none, two = {"0", "1a"};
  trace(out, "wiki", ">\tWelcome");
  // A space goes between operands even where they begin or end with one.
  trace(out, " x ", "", "y");
  trace(out, "matched h, r:", true, false);
  trace(out, none);
  trace(out, "wiki >\t Suspecting these to be revisions:", two);
  EXPECT_EQ(out.kept(),
            "wiki >\tWelcome\n"
            " x   y\n"
            "matched h, r: true false\n"
            "[]\n"
            "wiki >\t Suspecting these to be revisions: [0 1a]\n");
}

// Pieces of every size around the buffer's bounds, written to a real file,
// come out whole and in order, whichever went through the buffer and which
// were written from where they were.
TEST(WriterTest, PiecesOfEverySizeArriveInOrder) {
  int fd = memfd_create("writer-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t k = 1024;
  const size_t sizes[] = {1,           32 * k - 1, 32 * k,  32 * k + 1, 1,
                          200 * k,     100 * k,    256 * k, 300 * k,    7,
                          256 * k - 3, 5,          64 * k};
  std::string expected;
  {
    Writer out(fd);
    char next = 'a';
    for (size_t size : sizes) {
      std::string piece(size, next);
      piece.back() = '|';
      next = next == 'z' ? 'a' : next + 1;
      out.write(piece);
      out.write('\n');
      expected += piece + '\n';
    }
  }  // flushed when it goes
  std::string got(expected.size() + 1, '\0');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0),
            static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_TRUE(got == expected) << "the file differs from what was written";
  close(fd);
}

int readOnlyDescriptor() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(WriterTest, AFailedWriteOfTheTraceEndsTheProcessWithOneLine) {
  EXPECT_EXIT(
      {
        Writer out(readOnlyDescriptor());
        out.write("lost");
        out.flush();
      },
      testing::ExitedWithCode(1),
      "^hyphae: write error: Bad file descriptor\n$");
}

TEST(WriterTest, AFailedWriteOfMessagesIsDropped) {
  EXPECT_EXIT(
      {
        Writer messages(readOnlyDescriptor(), Writer::Kind::kMessages);
        messages.write("hyphae: cannot list x: Permission denied\n");
        messages.flush();
        messages.write("more");
        messages.flush();
        _exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
