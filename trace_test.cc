#include "trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
  trace(out, false, "x", true, false, true);
  trace(out, none);
  trace(out, "wiki >\t Suspecting these to be revisions:", two);
  EXPECT_EQ(out.kept(),
            "wiki >\tWelcome\n"
            " x   y\n"
            "matched h, r: true false\n"
            "false x true false true\n"
            "[]\n"
            "wiki >\t Suspecting these to be revisions: [0 1a]\n");
}

// What `write` writes through a writer to a real file, flushed when the
// writer goes, is in the file exactly: `write` gives back what it wrote.
void expectWrittenToFile(const std::function<std::string(Writer&)>& write) {
  int fd = memfd_create("writer-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    Writer out(fd);
    expected = write(out);
  }
  std::string got(expected.size() + 1, '\0');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0),
            static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_TRUE(got == expected) << "the file differs from what was written";
  close(fd);
}

// Pieces of every size around the buffer's bounds, written to a real file,
// come out whole and in order, whichever went through the buffer and which
// were written from where they were.
TEST(WriterTest, PiecesOfEverySizeArriveInOrder) {
  const size_t k = 1024;
  const size_t sizes[] = {1,           32 * k - 1, 32 * k,  32 * k + 1, 1,
                          200 * k,     100 * k,    256 * k, 300 * k,    7,
                          256 * k - 3, 5,          64 * k};
  expectWrittenToFile([&](Writer& out) {
    std::string expected;
    char next = 'a';
    for (size_t size : sizes) {
      std::string piece(size, next);
      piece.back() = '|';
      next = next == 'z' ? 'a' : next + 1;
      out.write(piece);
      out.write('\n');
      expected += piece + '\n';
    }
    return expected;
  });
}

// Texts formatted in place, with bounds below, at and far beyond what the
// buffer holds and with plain writes between them, come out as written, to
// a file and kept in memory alike. Where the buffer has no room, the text
// is written as a plain one instead, as its callers do.
TEST(WriterTest, FormattedTextsArriveWhole) {
  const size_t k = 1024;
  const size_t sizes[] = {0, 10, 255 * k, 256 * k, 3, 600 * k, 40 * k, 1};
  auto writeAll = [&](Writer& out) {
    std::string expected;
    char next = 'a';
    for (size_t size : sizes) {
      std::string text(size, next);
      next = next == 'z' ? 'a' : next + 1;
      // Room asked for beyond the text, as a bound may be.
      if (!out.writeFormatted(size + 40, [&](char* at) {
            return std::copy(text.begin(), text.end(), at);
          })) {
        out.write(text);
      }
      out.write("|");
      expected += text + '|';
    }
    return expected;
  };
  Writer kept(-1);
  const std::string expected = writeAll(kept);
  EXPECT_TRUE(kept.kept() == expected) << "the kept text differs";

  expectWrittenToFile(writeAll);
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
