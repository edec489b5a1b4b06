#include "base/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devav.h"
#include "devav_list.h"
#include "test/test_support.h"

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

// Each write(2) of `write`, run in a child process, as a record of a
// socket that keeps writes apart; "" with the records, or why they could
// not be had.
std::string recordWrites(const std::function<void(Writer&)>& write,
                         std::vector<std::string>& records) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::string("socketpair: ") + std::strerror(errno);
  }
  // Room for the largest write, a buffer and a few blocks beside it.
  const int room = 8 << 20;
  if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0 &&
      setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0) {
    close(fds[0]), close(fds[1]);
    return "the socket's buffer cannot be made large enough";
  }
  int got = 0;
  socklen_t size = sizeof got;
  getsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &got, &size);
  if (got < room) {
    close(fds[0]), close(fds[1]);
    return "the socket's buffer is capped at " + std::to_string(got);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      Writer out(fds[1]);
      write(out);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<char> buffer(room);
  for (;;) {
    const ssize_t n = recv(fds[0], buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    records.emplace_back(buffer.data(), n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the writing child ended with status " + std::to_string(status);
  }
  return "";
}

// Every write of the trace ends where a line does, the line feed that
// write('\n') or endLine() marks, except for the pieces of a line longer
// than the buffer, which come one after another: whatever mix of short
// lines, blocks written from where they are, texts formatted in place or
// in pieces, and lines at, under and over the buffer's size.
TEST(WriterTest, EveryWriteEndsWhereALineDoes) {
  const size_t k = 1024;
  const size_t kBuffer = Writer::kCapacity;
  Revision large;
  large.Markup = std::string(300 * k, 'm');
  large.Tags = {std::string(40 * k, 't'), "x"};
  Revision small;
  small.Name = "small";
  std::vector<std::string> lines;  // each line as written, for the check
  auto writeAll = [&](Writer& out) {
    auto line = [&](const std::string& written) { lines.push_back(written); };
    for (int round = 0; round < 3; round++) {
      for (size_t size : {100 * k, 40 * k, kBuffer - 1, kBuffer, kBuffer + 1,
                          3 * kBuffer, 33 * k, 1 * k}) {
        const std::string operand(size, 'a' + round);
        const std::vector<std::string_view> list = {"[", operand, "]"};
        // A short plain line, a line of a lasting block, of a copied one,
        // and one of lists, each in a line of its own.
        trace(out, "wiki >\tWelcome");
        line("wiki >\tWelcome\n");
        trace(out, "wiki >\t", operand);
        line("wiki >\t " + operand + "\n");
        out.write(operand);
        out.write('\n');
        line(operand + "\n");
        trace(out, list, DevavList::Tail{operand}, "end");
        line("[[ " + operand + " ]] [" + operand + "] end\n");
      }
      // Lines of many short pieces, which fill the buffer part way
      // through a line.
      std::vector<std::string_view> names;
      const std::string name(700, 'n');
      for (size_t i = 0; i < 300; i++) {
        const std::string piece(i * 997 % 9000, 'p');
        out.write(piece);
        out.write(' ');
        out.write(piece);
        out.write('\n');
        line(piece + ' ' + piece + '\n');
        names.push_back(name);
        if (i % 50 == 0) {
          trace(out, "list", names);
          std::string listed;
          for (size_t j = 0; j < names.size(); j++) {
            listed += (j ? " " : "") + name;
          }
          line("list [" + listed + "]\n");
        }
      }
      for (const Revision* revision : {&large, &small, &large}) {
        out.write("wiki/A/0 >\t ");
        writeText(out, *revision);
        out.write('\n');
        line("wiki/A/0 >\t " + String(*revision) + "\n");
      }
    }
  };
  std::vector<std::string> records;
  const std::string why = recordWrites(writeAll, records);
  if (!why.empty()) GTEST_SKIP() << why;
  // The lines, listed as the same writes go to memory here; the child's
  // list stayed with it.
  Writer kept(-1);
  writeAll(kept);
  // Where each line ends in the whole, and how long it is.
  std::string expected;
  std::vector<size_t> ends;
  for (const std::string& written : lines) {
    expected += written;
    ends.push_back(expected.size());
  }
  std::string got;
  size_t next = 0;  // the first line not yet ended by a write
  for (const std::string& record : records) {
    got += record;
    while (next < ends.size() && ends[next] < got.size()) next++;
    if (next < ends.size() && ends[next] == got.size()) continue;
    ASSERT_LT(next, ends.size()) << "more written than the lines";
    const size_t length = ends[next] - (next ? ends[next - 1] : 0);
    EXPECT_GT(length, kBuffer)
        << "a write ends " << ends[next] - got.size()
        << " bytes before the end of a line of " << length << " bytes";
  }
  EXPECT_TRUE(got == expected) << "what was written differs";
  EXPECT_TRUE(kept.kept() == expected) << "what was kept differs";
}

// A revision's text form larger than the buffer goes out in pieces, its
// fields from where they are: writing it takes no memory, where a buffer
// grown to hold it would take twice its size. Here the process has none to
// spare.
TEST(WriterTest, ATextFormLargerThanTheBufferTakesNoMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address space limit under ASan";
  int fd = memfd_create("writer-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  Revision revision;
  revision.Markup = std::string(4'400'000, 'm');
  revision.Name = "large";
  const std::string expected = "wiki >\tWelcome\nwiki/A/0 >\t " +
                               String(revision) + "\nwiki >\tWelcome\n";
  inChild([&] {
    Writer out(fd);
    takeAllMemory();
    trace(out, "wiki >\tWelcome");
    out.write("wiki/A/0 >\t ");
    writeText(out, revision);
    out.write('\n');
    trace(out, "wiki >\tWelcome");
  });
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
