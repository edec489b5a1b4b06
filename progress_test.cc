#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <fstream>
#include <regex>
#include <thread>

#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

using std::chrono::milliseconds;

TEST(ProgressTest, NumbersAreGroupedByThousands) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {41200, "41,200"},
      {999999, "999,999"},
      {1000000, "1,000,000"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(withThousands(n), text) << n;
}

TEST(ProgressTest, LinesSayTheCountsAndTheTime) {
  struct Case {
    ScanCounts counts;
    size_t unlisted;
    milliseconds elapsed;
    const char* progress;
    const char* summary;
  };
  const Case cases[] = {
      {{0, 163000, 41200, 0, 0},
       2,
       milliseconds(3199),
       "hyphae: 41,200 pages, 163,000 directories, 2 not listable, 3.1 s",
       "hyphae: 41,200 pages (0 revisions) in 3.1 s; 0 documents not read, "
       "2 directories not listable"},
      {{0, 400000, 100000, 300000, 2},
       0,
       milliseconds(8900),
       "hyphae: 100,000 pages, 400,000 directories, 0 not listable, 8.9 s",
       "hyphae: 100,000 pages (300,000 revisions) in 8.9 s; 2 documents not "
       "read, 0 directories not listable"},
      {{0, 1, 1, 1, 1},
       1,
       milliseconds(59),
       "hyphae: 1 page, 1 directory, 1 not listable, 0.0 s",
       "hyphae: 1 page (1 revision) in 0.0 s; 1 document not read, "
       "1 directory not listable"},
      {{0, 0, 0, 0, 0},
       0,
       milliseconds(1234567),
       "hyphae: 0 pages, 0 directories, 0 not listable, 1,234.5 s",
       "hyphae: 0 pages (0 revisions) in 1,234.5 s; 0 documents not read, "
       "0 directories not listable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressLine(c.counts, c.unlisted, c.elapsed), c.progress);
    EXPECT_EQ(summaryLine(c.counts, c.unlisted, c.elapsed), c.summary);
  }
}

// A pseudo-terminal pair, closed at the end of the test.
struct Terminal {
  int reader = -1, writer = -1;
  explicit Terminal(unsigned short columns = 0) {
    openRawTerminal(reader, writer, columns, 0);
  }
  ~Terminal() {
    close(reader);
    close(writer);
  }
  void setColumns(unsigned short columns) const {
    winsize size = {};
    size.ws_col = columns;
    need(ioctl(reader, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
  }
  // Holds its output, as Ctrl-S does; returns once the writer's side can
  // take nothing more.
  void stop() const {
    need(write(reader, "\x13", 1) == 1, "XOFF");
    pollfd ready = {writer, POLLOUT, 0};
    while (poll(&ready, 1, 0) != 0) usleep(1000);
  }
  void resume() const { need(write(reader, "\x11", 1) == 1, "XON"); }
  // Everything written to it so far.
  std::string drain() const {
    std::string seen;
    char buffer[4096];
    pollfd ready = {reader, POLLIN, 0};
    while (poll(&ready, 1, 50) > 0) {
      ssize_t n = read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, n);
    }
    return seen;
  }
};

TEST(ProgressTest, WantedOnlyOnATerminalWithTheTraceInAFileOrDiscarded) {
  TempTree tree;
  tree.file("trace", "");
  Terminal terminal;
  int pipeFds[2], sockets[2];
  need(pipe(pipeFds) == 0, "pipe");
  need(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) == 0, "socketpair");
  const int file = open(tree.path("trace").c_str(), O_WRONLY);
  const int null = open("/dev/null", O_WRONLY);
  const int zero = open("/dev/zero", O_WRONLY);
  need(file >= 0 && null >= 0 && zero >= 0, "open");
  struct Case {
    const char* name;
    int out, err;
    bool wanted;
  };
  const Case cases[] = {
      {"a file, the terminal", file, terminal.writer, true},
      {"/dev/null, the terminal", null, terminal.writer, true},
      {"a pipe, the terminal", pipeFds[1], terminal.writer, false},
      {"a socket, the terminal", sockets[0], terminal.writer, false},
      {"the terminal itself", terminal.writer, terminal.writer, false},
      {"another device, the terminal", zero, terminal.writer, false},
      {"a file, a file", file, file, false},
      {"a file, a pipe", file, pipeFds[1], false},
      {"/dev/null, /dev/null", null, null, false},
      {"a file, closed", file, 1000, false},
      {"closed, the terminal", 1000, terminal.writer, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wantsProgress(c.out, c.err), c.wanted) << c.name;
  }
  for (int fd :
       {pipeFds[0], pipeFds[1], sockets[0], sockets[1], file, null, zero}) {
    close(fd);
  }
}

// The display's clock, set by the test; each reading is counted.
std::chrono::steady_clock::time_point fakeNow;
int clockReadings = 0;
std::chrono::steady_clock::time_point readFakeClock() {
  clockReadings++;
  return fakeNow;
}

// Each write of the display is one packet of this socket.
struct Packets {
  int fds[2];
  Packets() { need(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0, "sp"); }
  ~Packets() {
    close(fds[0]);
    close(fds[1]);
  }
  std::vector<std::string> take() const {
    std::vector<std::string> writes;
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      writes.emplace_back(buffer, n);
    }
    return writes;
  }
};

std::string drawn(const ScanCounts& counts, size_t unlisted, int ms) {
  return '\r' + progressLine(counts, unlisted, milliseconds(ms));
}
std::string erased(const std::string& drawnLine) {
  return '\r' + std::string(drawnLine.size() - 1, ' ') + '\r';
}

TEST(ProgressTest, DrawnAfterHalfASecondAtMostFourTimesASecondInOneWrite) {
  Packets packets;
  fakeNow = {};
  clockReadings = 0;
  ProgressDisplay display(packets.fds[0], readFakeClock);
  ScanCounts counts;
  auto at = [&](int ms) {
    fakeNow = std::chrono::steady_clock::time_point{} + milliseconds(ms);
    counts.entries += 256;
    counts.directories += 10;
    counts.hyphae += 3;
    display.progressed(counts, 0);
  };
  for (int ms : {0, 100, 499}) at(ms);
  EXPECT_EQ(packets.take(), std::vector<std::string>{});
  at(500);
  const std::string first = drawn(counts, 0, 500);
  EXPECT_EQ(packets.take(), std::vector<std::string>{first});
  for (int ms : {600, 749}) at(ms);
  EXPECT_EQ(packets.take(), std::vector<std::string>{});
  at(750);
  const std::string second = drawn(counts, 0, 750);
  EXPECT_EQ(packets.take(), std::vector<std::string>{second});
  at(3100);
  const std::string third = drawn(counts, 0, 3100);
  EXPECT_EQ(packets.take(), std::vector<std::string>{third});
  EXPECT_EQ(clockReadings, 1 + 8);  // the start and each progressed()

  fakeNow += milliseconds(900);
  display.finish(counts, 0);
  EXPECT_EQ(
      packets.take(),
      std::vector<std::string>{
          erased(third) + summaryLine(counts, 0, milliseconds(4000)) + "\n"});
  display.finish(counts, 0);
  display.progressed(counts, 0);
  EXPECT_EQ(packets.take(), std::vector<std::string>{});
}

TEST(ProgressTest, AMessageIsPutOnALineOfItsOwnAndTheProgressComesBack) {
  Packets packets;
  fakeNow = {};
  clockReadings = 0;
  ProgressDisplay display(packets.fds[0], readFakeClock);
  ScanCounts counts{256, 4, 1, 0, 0};
  // Before the progress shows, a message goes out alone.
  display.beforeMessage();
  EXPECT_EQ(packets.take(), std::vector<std::string>{});

  fakeNow += milliseconds(1200);
  display.progressed(counts, 1);
  const std::string line = drawn(counts, 1, 1200);
  EXPECT_EQ(packets.take(), std::vector<std::string>{line});
  const int readings = clockReadings;
  display.beforeMessage();
  EXPECT_EQ(packets.take(), std::vector<std::string>{erased(line)});
  EXPECT_EQ(clockReadings, readings);
  // The walk writes its line here. A burst of messages, each with the walk
  // going on between them, is not drawn between: the line comes back at
  // the next timed redraw, with the counts of then.
  for (int i = 0; i < 100; i++) {
    fakeNow += milliseconds(2);
    counts.directories++;
    display.progressed(counts, 2 + i);
    display.beforeMessage();
  }
  EXPECT_EQ(packets.take(), std::vector<std::string>{});
  fakeNow = std::chrono::steady_clock::time_point{} + milliseconds(1450);
  display.progressed(counts, 101);
  const std::string again = drawn(counts, 101, 1450);
  EXPECT_EQ(packets.take(), std::vector<std::string>{again});
  // Two messages in a row: the line is erased once, not drawn over nothing.
  display.beforeMessage();
  display.beforeMessage();
  EXPECT_EQ(packets.take(), std::vector<std::string>{erased(again)});
}

TEST(ProgressTest, ASummaryOnlyForAShortScan) {
  Packets packets;
  fakeNow = {};
  ProgressDisplay display(packets.fds[0], readFakeClock);
  const ScanCounts counts{9, 4, 1, 1, 0};
  fakeNow += milliseconds(30);
  display.finish(counts, 0);
  EXPECT_EQ(packets.take(),
            std::vector<std::string>{
                "hyphae: 1 page (1 revision) in 0.0 s; 0 documents not read, "
                "0 directories not listable\n"});
}

TEST(ProgressTest, ALineIsCutToTheTerminalsWidth) {
  Terminal terminal(40);
  fakeNow = {};
  ProgressDisplay display(terminal.writer, readFakeClock);
  const ScanCounts counts{512, 163000, 41200, 0, 0};
  fakeNow += milliseconds(600);
  display.progressed(counts, 0);
  display.beforeMessage();
  EXPECT_EQ(terminal.drain(), "\rhyphae: 41,200 pages, 163,000 directori" +
                                  erased(std::string(40, 'x')));
}

// Each line is cut to the width the terminal has when it is drawn, one
// column left free so that no terminal wraps it.
TEST(ProgressTest, EachLineFitsTheWidthTheTerminalHasThen) {
  Terminal terminal;
  fakeNow = {};
  ProgressDisplay display(terminal.writer, readFakeClock);
  const ScanCounts counts{512, 163000, 41200, 0, 0};
  constexpr size_t kAll = std::string::npos;
  const std::pair<unsigned short, size_t> steps[] = {
      // columns, and how many of the line's are shown
      {0, kAll},  // a terminal that does not say: the whole line
      {40, 39},  {80, kAll},
      {2, 1},    {1, 0},  // nothing fits, and nothing is written
      {20, 19},
  };
  int ms = 500;
  for (auto [columns, shown] : steps) {
    SCOPED_TRACE(columns);
    terminal.setColumns(columns);
    fakeNow = std::chrono::steady_clock::time_point{} + milliseconds(ms);
    display.progressed(counts, 0);
    const std::string line =
        progressLine(counts, 0, milliseconds(ms)).substr(0, shown);
    EXPECT_EQ(visible(terminal.drain()),
              visible(line.empty() ? "" : '\r' + line));
    ms += 250;
  }
  // Erased within the width of then, too.
  terminal.setColumns(10);
  display.beforeMessage();
  EXPECT_EQ(terminal.drain(), erased(std::string(10, 'x')));
}

// A terminal whose descriptor is non-blocking, held by XOFF: each write
// waits until the terminal takes it, and goes out whole.
TEST(ProgressTest, ANonBlockingTerminalGetsEveryWriteWhole) {
  Terminal terminal;
  need(fcntl(terminal.writer, F_SETFL, O_NONBLOCK) == 0, "fcntl");
  fakeNow = {};
  ProgressDisplay display(terminal.writer, readFakeClock);
  const ScanCounts counts{512, 10, 3, 4, 0};
  fakeNow += milliseconds(600);
  display.progressed(counts, 0);
  const std::string line = drawn(counts, 0, 600);
  EXPECT_EQ(terminal.drain(), line);
  // Released while the display waits; whenever that is, nothing is lost.
  auto heldWhile = [&](const std::function<void()>& write) {
    terminal.stop();
    std::thread release([&] {
      usleep(50 * 1000);
      terminal.resume();
    });
    write();
    release.join();
    return terminal.drain();
  };
  // The erase before a message, which must not be glued to the line...
  EXPECT_EQ(heldWhile([&] { display.beforeMessage(); }), erased(line));
  // ...and the summary.
  EXPECT_EQ(heldWhile([&] { display.finish(counts, 0); }),
            summaryLine(counts, 0, milliseconds(600)) + "\n");
}

// A terminal that takes nothing holds a line only for the wait given; the
// line is then given up and the drawing stops, and what the display takes
// to be drawn stays what was written: nothing here, so nothing is erased.
TEST(ProgressTest, ATerminalThatTakesNothingHoldsTheScanOnlySoLong) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Terminal terminal;
    if (nonBlocking) {
      need(fcntl(terminal.writer, F_SETFL, O_NONBLOCK) == 0, "fcntl");
    }
    fakeNow = {};
    ProgressDisplay display(terminal.writer, readFakeClock, milliseconds(20));
    const ScanCounts counts{512, 10, 3, 4, 0};
    terminal.stop();
    fakeNow += milliseconds(600);
    display.progressed(counts, 0);
    fakeNow += milliseconds(300);
    display.progressed(counts, 0);
    terminal.resume();
    display.beforeMessage();
    fakeNow += milliseconds(300);
    display.progressed(counts, 0);
    display.finish(counts, 0);
    EXPECT_EQ(terminal.drain(),
              summaryLine(counts, 0, milliseconds(1200)) + "\n");
  }
}

// Runs `body` in a child process, in a session of its own whose
// controlling terminal is `terminal`, and returns its wait status, or -1
// when it was killed for running past 20 s. The child dies with the test,
// and makes no core dump.
int inSessionOf(const Terminal& terminal, const std::function<void()>& body) {
  const pid_t child = fork();
  need(child >= 0, "fork");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    const rlimit noCore = {1, 1};
    setrlimit(RLIMIT_CORE, &noCore);
    if (setsid() < 0 || ioctl(terminal.writer, TIOCSCTTY, 0) != 0) _exit(125);
    body();
    _exit(0);
  }
  return waitBounded(child, 20);
}

// Put in the background, as with Ctrl-Z and bg, the display writes nothing
// at all, not even to erase the line it drew; the messages still go out.
TEST(ProgressTest, NothingIsWrittenWhileInTheBackground) {
  Terminal terminal;
  const ScanCounts counts{512, 10, 3, 4, 0};
  const int status = inSessionOf(terminal, [&] {
    fakeNow = {};
    ProgressDisplay display(terminal.writer, readFakeClock);
    fakeNow += milliseconds(600);
    display.progressed(counts, 0);
    // Another job of the session takes the foreground.
    int gate[2];
    if (pipe(gate) != 0) _exit(124);
    const pid_t other = fork();
    if (other == 0) {
      setpgid(0, 0);
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      _exit(0);
    }
    setpgid(other, other);
    if (other < 0 || tcsetpgrp(terminal.writer, other) != 0) _exit(123);
    display.beforeMessage();
    (void)!write(terminal.writer, "message\n", 8);
    fakeNow += milliseconds(300);
    display.progressed(counts, 0);
    display.finish(counts, 0);
    close(gate[1]);
    waitpid(other, nullptr, 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(visible(terminal.drain()),
            visible(drawn(counts, 0, 600) + "message\n"));
}

// A signal that would end the process erases the line first, and then
// ends it just as it would have; one that was ignored stays ignored.
TEST(ProgressTest, AFatalSignalErasesTheLineAndStillEndsTheProcess) {
  struct Case {
    int signo;
    bool ignored;  // before the display was made
    bool drawn;    // a line on the terminal when it comes
  };
  const Case cases[] = {
      {SIGINT, false, true},  {SIGTERM, false, true},  {SIGHUP, false, true},
      {SIGXFSZ, false, true}, {SIGTERM, false, false}, {SIGHUP, true, true},
  };
  const ScanCounts counts{512, 10, 3, 4, 0};
  const std::string line = drawn(counts, 0, 600);
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signo) +
                 std::string(c.ignored ? ", ignored" : "") +
                 (c.drawn ? "" : ", nothing drawn"));
    Terminal terminal;
    const int status = inSessionOf(terminal, [&] {
      signal(c.signo, c.ignored ? SIG_IGN : SIG_DFL);
      fakeNow = {};
      ProgressDisplay display(terminal.writer, readFakeClock);
      display.eraseOnSignals();
      if (c.drawn) fakeNow += milliseconds(600);
      display.progressed(counts, 0);
      kill(getpid(), c.signo);
      _exit(7);
    });
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    }
    std::string expected;
    if (c.drawn) expected = line;
    if (c.drawn && !c.ignored) expected += erased(line);
    EXPECT_EQ(visible(terminal.drain()), visible(expected));
  }
}

// The erase before a message takes no memory: it is also the erase before
// the message that the scan ran out of it.
TEST(ProgressTest, TheEraseBeforeAMessageTakesNoMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address space limit under ASan";
  Packets packets;
  const ScanCounts counts{512, 10, 3, 4, 0};
  inChild([&] {
    fakeNow = {};
    ProgressDisplay display(packets.fds[0], readFakeClock);
    fakeNow += milliseconds(600);
    display.progressed(counts, 0);
    takeAllMemory();
    display.beforeMessage();
  });
  const std::string line = drawn(counts, 0, 600);
  EXPECT_EQ(packets.take(), (std::vector<std::string>{line, erased(line)}));
}

// Names that could drive a terminal, and how a terminal is shown them.
const std::pair<std::string, std::string> kHostileNames[] = {
    {"\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},  // clears the screen
    {"a\rb", "a\\x0Db"},
    {"back\b\bspace", "back\\x08\\x08space"},
    {"bell\a", "bell\\x07"},
    {"tab\tand\nline", "tab\\x09and\\x0Aline"},
    {"\x1b]0;title\a", "\\x1B]0;title\\x07"},              // the title
    {"\x1b]52;c;aGk=\x1b\\", "\\x1B]52;c;aGk=\\x1B\\\\"},  // the clipboard
    {"del\x7f", "del\\x7F"},
    {"csi\xc2\x9b"
     "2J",
     "csi\\xC2\\x9B2J"},  // C1 as UTF-8
    {"c1\xc2\x80\xc2\x9f", "c1\\xC2\\x80\\xC2\\x9F"},
    {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // just past C1
    {"evil\xe2\x80\xaetxt.exe", "evil\\xE2\\x80\\xAEtxt.exe"},
    {"lre\xe2\x80\xaa", "lre\\xE2\\x80\\xAA"},
    {"isolates\xe2\x81\xa6\xe2\x81\xa9",
     "isolates\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
    {"near\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "near\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8c\xb1",
     "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8c\xb1"},
    {"bad\xff\xfe", "bad\\xFF\\xFE"},
    {"cut\xe2\x80", "cut\\xE2\\x80"},            // a sequence cut short
    {"lone\x80", "lone\\x80"},                   // a continuation alone
    {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},  // "/" spelled long
    {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
    {"back\\slash", "back\\\\slash"},
};

TEST(ProgressTest, ANameIsShownSoThatItCannotDriveTheTerminal) {
  for (const auto& [name, shown] : kHostileNames) {
    EXPECT_EQ(terminalSafe(name), shown) << visible(name);
  }
  EXPECT_EQ(terminalSafe(std::string("nul\0", 4)), "nul\\x00");
  EXPECT_EQ(terminalSafe("wiki/Fruit Salad/~x_y:z?&"),
            "wiki/Fruit Salad/~x_y:z?&");
  EXPECT_EQ(terminalSafe(""), "");
}

// ---------------------------------------------------------------------------
// The tool on a terminal

// What a terminal shows after `bytes`, line by line, without trailing
// blanks: a carriage return goes back to the line's start, a line feed
// down to a new line.
std::vector<std::string> screen(std::string_view bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column >= line.size()) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

const std::regex kProgress(
    "hyphae: [0-9,]+ pages?, [0-9,]+ director(y|ies), [0-9,]+ not listable, "
    "[0-9,]+\\.[0-9] s");

// The run's summary line, with its time taken out.
std::string summaryWithoutTime(const std::string& line) {
  static const std::regex time(" in [0-9,]+\\.[0-9] s;");
  return std::regex_replace(line, time, " in T s;");
}

// The command that runs the tool on `tree` as a user who cannot list a
// directory of mode 0: nobody, where the tests run as root, with the tree
// opened up for it. Empty, with `why`, where that cannot be.
std::vector<std::string> commandForLocking(const TempTree& tree,
                                           std::string& why) {
  if (geteuid() != 0) return {HYPHAE_BINARY};
  openUp(tree.root());
  need(chmod(tree.root().c_str(), 0755) == 0, "chmod");
  return toolAsNobody(tree, why);
}

void lockUp(const TempTree& tree, const std::string& relative) {
  need(chmod(tree.path(relative).c_str(), 0) == 0, "chmod " + relative);
}

// A progress line with its time taken out.
std::string withoutTime(const std::string& line) {
  static const std::regex time("[0-9,]+\\.[0-9] s$");
  return std::regex_replace(line, time, "T s");
}

// The progress lines drawn in `seen`.
std::vector<std::string> progressLines(const std::string& seen) {
  std::vector<std::string> lines;
  for (std::sregex_iterator line(seen.begin(), seen.end(), kProgress), end;
       line != end; ++line) {
    lines.push_back(line->str());
  }
  return lines;
}

// A tree of known counts, run as a user who cannot list two of its
// directories, with enough entries before, between and after those for the
// walk to report its progress in each stretch.
struct KnownTree {
  static constexpr int kFiller = 10000;  // entries in each of A, C and E
  TempTree tree;
  std::vector<std::string> command;
  std::string why;  // when `command` is empty

  KnownTree() {
    for (const char* stretch : {"wiki/A", "wiki/C", "wiki/E"}) {
      FixtureDir dir = tree.dir(stretch);
      for (int i = 0; i < kFiller; i++) {
        std::string name = "f";
        name += std::to_string(i);
        dir.file(name, "");
      }
    }
    // Hyphae: 4. Revisions confirmed: 3 + 1 + 1 + 1, and 1 of the hypha whose
    // document fails. Documents not read: that hypha's and one revision's.
    tree.textHypha("wiki/A/Three");
    tree.textRevision("wiki/A/Three/1");
    tree.textRevision("wiki/A/Three/2");
    tree.textHypha("wiki/C/One");
    tree.textHypha("wiki/C/BadRevision");
    tree.textRevision("wiki/C/BadRevision/1");
    tree.file("wiki/C/BadRevision/1/m.json", "{");
    tree.textHypha("wiki/E/Dropped");
    tree.dir("wiki/E/Dropped/1").file("m.json", "{}");  // no t.txt
    tree.textHypha("wiki/E/BadMeta", "[");
    tree.dir("wiki/B");
    tree.dir("wiki/D");
    command = commandForLocking(tree, why);
    lockUp(tree, "wiki/B");
    lockUp(tree, "wiki/D");
    command.push_back("wiki");
  }
  ChildRun run(ChildOptions options) const {
    options.cwd = tree.root();
    return runChild(command, options);
  }
  static constexpr const char* kMessages =
      "hyphae: cannot list wiki/B: Permission denied\n"
      "hyphae: cannot list wiki/D: Permission denied\n";
  static constexpr const char* kSummary =
      "hyphae: 4 pages (7 revisions) in T s; 2 documents not read, "
      "2 directories not listable";
};

// The lines of `text` for which `match` holds.
size_t countLines(const std::string& text,
                  const std::function<bool(std::string_view)>& match) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += match(line);
  return count;
}

TEST(ProgressTerminalTest, TheSummaryCountsWhatTheTraceTells) {
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  ChildOptions options;
  options.outPath = known.tree.path("trace");
  options.errTerminal = true;
  const ChildRun run = known.run(options);
  ASSERT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string trace = readWholeFile(options.outPath);
  const std::vector<std::string> shown = screen(run.err);
  ASSERT_EQ(shown.size(), 3u) << visible(run.err);
  EXPECT_EQ(summaryWithoutTime(shown[2]), KnownTree::kSummary);
  // The same numbers, as the trace and the messages tell them.
  auto has = [](const char* part) {
    return [part](std::string_view line) {
      return line.find(part) != std::string_view::npos;
    };
  };
  EXPECT_EQ(
      countLines(trace,
                 [](std::string_view line) { return line == "flexing hard"; }),
      4u);
  EXPECT_EQ(countLines(trace, has(" >\t Confirmed revision ")), 7u);
  EXPECT_EQ(countLines(trace, has(" >\tError: ")), 2u);
  EXPECT_EQ(countLines(run.err, has("hyphae: cannot list ")), 2u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2),
            (std::vector<std::string>{
                "hyphae: cannot list wiki/B: Permission denied",
                "hyphae: cannot list wiki/D: Permission denied"}));
}

// A long scan: the terminal holds the tool's first write to it for 0.7 s, and
// thousands of entries follow. Whatever standard output is, standard output
// and the exit status are those of a run without a terminal.
TEST(ProgressTerminalTest, OnlyWithTheTraceInAFileOrDiscarded) {
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  ChildOptions plain;
  plain.outPath = known.tree.path("plain");
  const ChildRun reference = known.run(plain);
  ASSERT_TRUE(reference.exitedWith(1)) << reference.describe();
  ASSERT_EQ(reference.err, KnownTree::kMessages);
  const std::string trace = readWholeFile(plain.outPath);

  enum class Out { kFile, kNull, kPipe, kTerminal };
  const std::pair<const char*, Out> cases[] = {
      {"a file", Out::kFile},
      {"/dev/null", Out::kNull},
      {"a pipe", Out::kPipe},
      {"the same terminal", Out::kTerminal},
  };
  for (auto [name, out] : cases) {
    SCOPED_TRACE(std::string("standard output: ") + name);
    ChildOptions options;
    options.errTerminal = true;
    options.terminalStopped = milliseconds(700);
    if (out == Out::kFile) options.outPath = known.tree.path("trace");
    if (out == Out::kNull) options.outPath = "/dev/null";
    if (out == Out::kTerminal) options.outTerminal = true;
    const ChildRun run = known.run(options);
    EXPECT_TRUE(run.exitedWith(1)) << run.describe();
    if (out == Out::kFile) {
      EXPECT_SAME_OUTPUT(readWholeFile(options.outPath), trace);
    } else if (out == Out::kPipe) {
      EXPECT_SAME_OUTPUT(run.out, trace);
    }
    if (out == Out::kPipe) {
      EXPECT_EQ(run.err, KnownTree::kMessages);
    } else if (out == Out::kTerminal) {
      // The trace, with the messages written whole somewhere in it.
      std::string rest = run.err;
      for (const char* message :
           {"hyphae: cannot list wiki/B: Permission denied\n",
            "hyphae: cannot list wiki/D: Permission denied\n"}) {
        const size_t at = rest.find(message);
        ASSERT_NE(at, std::string::npos) << message;
        rest.erase(at, std::strlen(message));
      }
      EXPECT_SAME_OUTPUT(rest, trace);
    } else {
      // Drawn while the scan ran, and gone when it ended.
      EXPECT_TRUE(std::regex_search(run.err, kProgress)) << visible(run.err);
      const std::vector<std::string> shown = screen(run.err);
      ASSERT_EQ(shown.size(), 3u) << visible(run.err);
      EXPECT_EQ(shown[0], "hyphae: cannot list wiki/B: Permission denied");
      EXPECT_EQ(shown[1], "hyphae: cannot list wiki/D: Permission denied");
      EXPECT_EQ(summaryWithoutTime(shown[2]), KnownTree::kSummary);
      EXPECT_EQ(run.err.back(), '\n');
    }
  }
}

// Each message is written whole on a line of its own, the progress line
// erased before it and drawn again at the next timed redraw; a captured
// log of the terminal holds each message as one piece.
TEST(ProgressTerminalTest, AMessageClearsTheLineAndTheProgressComesBack) {
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  ChildOptions options;
  options.outPath = known.tree.path("trace");
  options.errTerminal = true;
  options.terminalStopped = milliseconds(700);
  const ChildRun run = known.run(options);
  ASSERT_TRUE(run.exitedWith(1)) << run.describe();
  const std::string& seen = run.err;
  const std::string d = "hyphae: cannot list wiki/D: Permission denied\n";
  const size_t atD = seen.find(d);
  ASSERT_NE(atD, std::string::npos) << visible(seen);
  // Before D, the progress was on the terminal (C's 10,000 entries came
  // after the wait): it is erased right before the message, in spaces
  // over its whole width...
  ASSERT_EQ(seen[atD - 1], '\r');
  const size_t drawnAt = seen.rfind("\rhyphae: ", atD - 2);
  ASSERT_NE(drawnAt, std::string::npos) << visible(seen);
  const std::string before = seen.substr(drawnAt, atD - drawnAt);
  std::smatch line;
  ASSERT_TRUE(std::regex_search(before, line, kProgress)) << visible(before);
  EXPECT_EQ(before,
            "\r" + line.str() + "\r" + std::string(line.length(), ' ') + "\r");
  // ...and, where the scan goes on long enough, drawn again with D
  // counted, before the summary.
  const std::string after = seen.substr(atD + d.size());
  for (std::sregex_iterator again(after.begin(), after.end(), kProgress), end;
       again != end; ++again) {
    EXPECT_EQ(after[again->position() - 1], '\r') << visible(after);
    EXPECT_NE(again->str().find(", 2 not listable, "), std::string::npos)
        << again->str();
  }
  const size_t summaryAt = after.rfind("hyphae: 4 pages (");
  ASSERT_NE(summaryAt, std::string::npos) << visible(after);
  EXPECT_EQ(after.find('\n'), after.size() - 1);
  // Never a message without a line feed, nor a progress line with one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 3);
}

// Every line drawn tells the counts so far. On this tree they are the
// same wherever the walk reports its progress: past the hyphae A and A/Kid
// and the directory B, which cannot be listed, only Z's entries are left.
TEST(ProgressTerminalTest, TheProgressTellsTheCountsSoFar) {
  TempTree tree;
  tree.textHypha("wiki/A");
  tree.textHypha("wiki/A/Kid");
  tree.dir("wiki/B");
  const FixtureDir z = tree.dir("wiki/Z");
  for (int i = 0; i < 10000; i++) {
    std::string name = "f";
    name += std::to_string(i);
    z.file(name, "");
  }
  std::string why;
  std::vector<std::string> command = commandForLocking(tree, why);
  if (command.empty()) GTEST_SKIP() << why;
  lockUp(tree, "wiki/B");
  command.push_back("wiki");
  ChildOptions options;
  options.cwd = tree.root();
  options.outPath = tree.path("trace");
  options.errTerminal = true;
  // B's message waits, so that Z is scanned once the progress shows.
  options.terminalStopped = milliseconds(1000);
  const ChildRun run = runChild(command, options);
  ASSERT_TRUE(run.exitedWith(1)) << run.describe();
  const std::vector<std::string> lines = progressLines(run.err);
  EXPECT_FALSE(lines.empty()) << visible(run.err);
  for (const std::string& line : lines) {
    // The directories wiki, A, A/Kid and Z.
    EXPECT_EQ(withoutTime(line),
              "hyphae: 2 pages, 4 directories, 1 not listable, T s");
  }
  const std::vector<std::string> shown = screen(run.err);
  ASSERT_EQ(shown.size(), 2u) << visible(run.err);
  EXPECT_EQ(summaryWithoutTime(shown[1]),
            "hyphae: 2 pages (2 revisions) in T s; 0 documents not read, "
            "1 directory not listable");
}

// Hundreds of messages in a row draw the line no more than four times a
// second: fewer times than that over the whole run as the test sees it,
// which is longer than the tool's own.
TEST(ProgressTerminalTest, MessagesInABurstDoNotRedrawTheLine) {
  TempTree tree;
  tree.dir("wiki/B");
  constexpr int kLocked = 600;
  std::vector<std::string> locked;
  for (int i = 0; i < kLocked; i++) {
    // No digits: each is a directory to go into.
    std::string name = "wiki/U/d";
    for (int n = i; n > 0 || name.size() == 8; n /= 26) name += 'a' + n % 26;
    tree.dir(name);
    locked.push_back(name);
  }
  std::string why;
  std::vector<std::string> command = commandForLocking(tree, why);
  if (command.empty()) GTEST_SKIP() << why;
  lockUp(tree, "wiki/B");
  for (const std::string& name : locked) lockUp(tree, name);
  command.push_back("wiki");
  ChildOptions options;
  options.cwd = tree.root();
  options.outPath = tree.path("trace");
  options.errTerminal = true;
  options.terminalStopped = milliseconds(1000);  // U comes past the delay
  const auto started = std::chrono::steady_clock::now();
  const ChildRun run = runChild(command, options);
  const auto took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(run.exitedWith(1)) << run.describe();
  const size_t draws = progressLines(run.err).size();
  EXPECT_GE(draws, 1u) << visible(run.err);
  EXPECT_LE(draws, 1 + took / ProgressDisplay::kRedraw)
      << took.count() << " ms";
  const std::vector<std::string> shown = screen(run.err);
  ASSERT_EQ(shown.size(), kLocked + 2u) << visible(run.err.substr(0, 2000));
  for (size_t i = 0; i + 1 < shown.size(); i++) {
    EXPECT_TRUE(shown[i].starts_with("hyphae: cannot list wiki/"))
        << visible(shown[i]);
    EXPECT_TRUE(shown[i].ends_with(": Permission denied")) << visible(shown[i]);
  }
}

// On a terminal, every name in a message is shown so that it cannot drive
// the terminal, whether the progress is drawn there or not; elsewhere it
// keeps its bytes. The trace is the same in every case.
TEST(ProgressTerminalTest, NoNameInAMessageCanDriveTheTerminal) {
  TempTree tree;
  tree.textHypha("wiki");  // so that names with digits are listed too
  for (const auto& [name, shown] : kHostileNames) tree.dir("wiki/" + name);
  std::string why;
  std::vector<std::string> command = commandForLocking(tree, why);
  if (command.empty()) GTEST_SKIP() << why;
  for (const auto& [name, shown] : kHostileNames) lockUp(tree, "wiki/" + name);
  command.push_back("wiki");
  struct Case {
    const char* name;
    bool errTerminal, outTerminal;
  };
  const Case cases[] = {
      {"standard error a file", false, false},
      {"standard error a terminal", true, false},
      {"both on the terminal", true, true},
  };
  std::string trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.cwd = tree.root();
    options.errTerminal = c.errTerminal;
    options.outTerminal = c.outTerminal;
    if (!c.outTerminal) options.outPath = tree.path("trace");
    const ChildRun run = runChild(command, options);
    ASSERT_TRUE(run.exitedWith(1)) << run.describe();
    size_t messageBytes = 0;
    for (const auto& [name, shown] : kHostileNames) {
      const std::string message = "hyphae: cannot list wiki/" +
                                  (c.errTerminal ? shown : name) +
                                  ": Permission denied\n";
      EXPECT_NE(run.err.find(message), std::string::npos) << visible(message);
      messageBytes += message.size();
    }
    if (c.outTerminal) continue;
    if (trace.empty()) {
      trace = readWholeFile(options.outPath);
      // Only the messages, exactly.
      EXPECT_EQ(run.err.size(), messageBytes) << visible(run.err);
    } else {
      EXPECT_SAME_OUTPUT(readWholeFile(options.outPath), trace);
      // Nothing but the messages and the summary, none of it able to
      // drive the terminal.
      std::istringstream lines(run.err);
      for (std::string line; std::getline(lines, line);) {
        std::string escapedBackslashes;
        for (char byte : line) {
          escapedBackslashes += byte;
          if (byte == '\\') escapedBackslashes += byte;
        }
        EXPECT_EQ(terminalSafe(line), escapedBackslashes);
      }
      EXPECT_EQ(screen(run.err).size(), std::size(kHostileNames) + 1);
    }
  }
}

// A terminal whose descriptor is non-blocking loses nothing, whether it is
// held before the first message or after the last.
TEST(ProgressTerminalTest, ANonBlockingTerminalLosesNothing) {
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  const std::pair<const char*, const char*> cases[] = {
      {"held from the start", ""},
      {"held after the last message", "cannot list wiki/D"},
  };
  for (auto [name, stopAt] : cases) {
    SCOPED_TRACE(name);
    ChildOptions options;
    options.outPath = known.tree.path("trace");
    options.errTerminal = true;
    options.nonBlockingTerminal = true;
    options.terminalStopped = milliseconds(700);
    options.terminalStopAt = stopAt;
    const ChildRun run = known.run(options);
    ASSERT_TRUE(run.exitedWith(1)) << run.describe();
    const std::vector<std::string> shown = screen(run.err);
    ASSERT_EQ(shown.size(), 3u) << visible(run.err);
    EXPECT_EQ(shown[0], "hyphae: cannot list wiki/B: Permission denied");
    EXPECT_EQ(shown[1], "hyphae: cannot list wiki/D: Permission denied");
    EXPECT_EQ(summaryWithoutTime(shown[2]), KnownTree::kSummary);
  }
}

// A scan ended by a signal while its line is drawn leaves no line behind,
// and still ends by that signal: here SIGXFSZ, from the trace file's size
// limit, met well into C, after the line was drawn and before D.
TEST(ProgressTerminalTest, AScanEndedByASignalLeavesNoLine) {
  // The child's core-file limit is set to 1 byte, at which even a core dump
  // piped to a program is skipped: the hard limit must allow it.
  rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max < 1) {
    GTEST_SKIP() << "the hard core-file limit is 0: the child cannot set it "
                    "to 1, where SIGXFSZ leaves no core dump";
  }
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  ChildOptions plain;
  plain.outPath = known.tree.path("plain");
  ASSERT_TRUE(known.run(plain).exitedWith(1));
  const std::string trace = readWholeFile(plain.outPath);
  size_t limit = 0;
  for (int i = 0; i < 1000; i++) {
    limit = trace.find("\nwiki/C >\t f", limit + 1);
    ASSERT_NE(limit, std::string::npos);
  }
  ChildOptions options;
  options.outPath = known.tree.path("trace");
  options.errTerminal = true;
  options.terminalStopped = milliseconds(1000);
  options.fileSizeSignal = true;
  options.fileBytes = limit;
  const ChildRun run = known.run(options);
  EXPECT_EQ(run.signal, SIGXFSZ) << run.describe();
  EXPECT_FALSE(progressLines(run.err).empty()) << visible(run.err);
  EXPECT_EQ(
      screen(run.err),
      std::vector<std::string>{"hyphae: cannot list wiki/B: Permission denied"})
      << visible(run.err);
}

// Too short a scan to show its progress still ends with its summary; the
// example tree's counts are those of its trace.
TEST(ProgressTerminalTest, AShortScanOnlySaysItsSummary) {
  TempTree tree;
  ChildOptions options;
  options.outPath = tree.path("trace");
  options.errTerminal = true;
  const ChildRun run =
      runTool({"", "examples/wiki"}, HYPHAE_SOURCE_DIR, options);
  ASSERT_TRUE(run.exitedWith(0)) << run.describe();
  EXPECT_SAME_OUTPUT(readWholeFile(options.outPath),
                     readWholeFile(HYPHAE_SOURCE_DIR "/examples/wiki.out"));
  EXPECT_EQ(summaryWithoutTime(run.err),
            "hyphae: 6 pages (8 revisions) in T s; 0 documents not read, "
            "0 directories not listable\n");
}

// Standard error that cannot be written, or is not there, changes nothing
// else; a reader of standard output that goes away still ends the scan.
TEST(ProgressTerminalTest, NothingElseChanges) {
  KnownTree known;
  if (known.command.empty()) GTEST_SKIP() << known.why;
  ChildOptions plain;
  plain.outPath = known.tree.path("plain");
  const ChildRun reference = known.run(plain);
  ASSERT_TRUE(reference.exitedWith(1)) << reference.describe();
  const std::string trace = readWholeFile(plain.outPath);
  const std::pair<const char*, std::function<void(ChildOptions&)>> cases[] = {
      {"a terminal hung up",
       [](ChildOptions& o) {
         o.errTerminal = true;
         o.terminalHungUp = true;
       }},
      {"closed", [](ChildOptions& o) { o.closeStderr = true; }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(std::string("standard error: ") + name);
    ChildOptions options;
    options.outPath = known.tree.path("trace");
    set(options);
    const ChildRun run = known.run(options);
    EXPECT_TRUE(run.exitedWith(1)) << run.describe();
    EXPECT_SAME_OUTPUT(readWholeFile(options.outPath), trace);
  }

  // As `hyphae wiki | head -n 1` with standard error on the terminal.
  ChildOptions options;
  options.errTerminal = true;
  options.pipeBytes = 64 * 1024;
  std::string first;
  options.onOutput = [&](std::string_view chunk) {
    first.append(chunk);
    return first.find('\n') == std::string::npos;
  };
  const ChildRun run = known.run(options);
  EXPECT_EQ(run.signal, SIGPIPE) << run.describe();
  EXPECT_EQ(run.err.find("pages"), std::string::npos) << visible(run.err);
  EXPECT_TRUE(first.starts_with("wiki >\tWelcome\n"));
}

}  // namespace
