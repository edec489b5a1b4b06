/*
 * Serves tests with fixture checks, readable comparison of long outputs, and work done in a forked
 * child. The child runs a body and turns its recorded failures into an exit status; the parent
 * waits with a time bound and turns that status back into a failure of its own test. Exhausting
 * memory lowers the limits of the whole process, so it belongs inside such a child. A failed
 * fixture step throws with the text of errno, so the check has to follow the failing call
 * directly.
 */
#include "test/test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string visible(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

testing::AssertionResult sameOutput(const char* actualExpression,
                                    const char* expectedExpression,
                                    std::string_view actual,
                                    std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    at++;
  }
  const size_t line = std::count(actual.begin(), actual.begin() + at, '\n');
  // The excerpt starts 200 bytes before the difference: a difference at 1000 shows bytes 800 to
  // 1199, one at 50 starts at 0.
  const size_t from = at > 200 ? at - 200 : 0;
  auto around = [&](std::string_view text) {
    std::string quoted = "\"";
    quoted += visible(text.substr(std::min(from, text.size()), 400));
    return quoted + "\"";
  };
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << actualExpression << " (" << actual.size()
          << " bytes) differs from " << expectedExpression << " ("
          << expected.size() << " bytes) at byte " << at << ", line "
          << line + 1 << "; from byte " << from << ":\n  got      "
          << around(actual) << "\n  expected " << around(expected);
  constexpr size_t kShownWhole = 16 * 1024;
  if (actual.size() <= kShownWhole && expected.size() <= kShownWhole) {
    failure << "\nwhole, got:\n"
            << actual << "\nwhole, expected:\n"
            << expected;
  }
  return failure;
}

void inChild(const std::function<void()>& body, int seconds) {
  // Text still buffered would be copied by fork and could be printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // SIGALRM ends the child at `seconds`. The parent waits 5 seconds longer, so a plain overrun
    // shows as death by a signal, not as -1.
    alarm(static_cast<unsigned>(seconds));
    body();
    // _exit does not flush stdio, so buffered failure messages would be lost without this.
    std::fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = waitBounded(pid, seconds + 5);
  ASSERT_NE(status, -1) << "the child was still running after " << seconds
                        << " s";
  ASSERT_TRUE(WIFEXITED(status))
      << "the child was killed by signal "
      << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are shown above";
}

int waitBounded(int pid, int seconds) {
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie is left.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
  return status;
}

void takeAllMemory() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  // With 5000 pages of 4096 bytes the bound is 20480000 + 1048576 = 21528576 bytes.
  const rlim_t bound = pages * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 20);
  const rlimit limit = {bound, bound};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  void* held = nullptr;  // each block holds the one taken before it
  // Halving from 1 MiB fills ever smaller gaps; stopping at the size of a pointer leaves room for
  // the link written into each block.
  for (size_t size = size_t{1} << 20; size >= sizeof(void*); size /= 2) {
    while (void* block = malloc(size)) {
      *static_cast<void**>(block) = held;
      held = block;
    }
  }
  ASSERT_EQ(malloc(1), nullptr) << "memory is left";
}
