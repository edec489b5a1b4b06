#ifndef HYPHAE_TEST_SUPPORT_H_
#define HYPHAE_TEST_SUPPORT_H_

// What every test of the library shares: a failure to build a fixture, the
// comparison of whole outputs, a bound on the test process's own memory,
// and a part of a test run in a forked child.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

// The tests are built with the same flags as the tool. Under
// AddressSanitizer both reserve terabytes of address space, so a child's
// memory is watched instead of limited.
#if defined(__SANITIZE_ADDRESS__)
#define HYPHAE_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HYPHAE_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef HYPHAE_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The test process itself: a scan run in-process that never ends fails on
// memory within seconds instead of taking the machine's. Soft limits only,
// so that a child may still be given more. In the header, so that every
// test that includes it is bounded, whatever the linker keeps.
inline const bool kTestProcessLimited = [] {
  rlimit limit;
  if (!kAddressSanitizer && getrlimit(RLIMIT_AS, &limit) == 0) {
    const rlim_t bound = rlim_t{2} << 30;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bound) {
      limit.rlim_cur = std::min(bound, limit.rlim_max);
      setrlimit(RLIMIT_AS, &limit);
    }
  }
  return true;
}();

// A failure to build a fixture ends the test with the system's reason.
void need(bool ok, const std::string& what);

// Shows tabs and line feeds, for messages about output.
std::string visible(std::string_view text);

std::string readWholeFile(const std::string& path);

// Compares a whole output with the one expected. The failure message says
// where they first differ, with a little of each around it, and shows them
// whole only when they are small: an output gone wrong may be hundreds of
// megabytes.
testing::AssertionResult sameOutput(const char* actualExpression,
                                    const char* expectedExpression,
                                    std::string_view actual,
                                    std::string_view expected);

#define EXPECT_SAME_OUTPUT(actual, expected) \
  EXPECT_PRED_FORMAT2(sameOutput, actual, expected)

// Runs `body` in a forked child, whose failures are reported as it makes
// them and fail the test here through its exit status. The child is killed
// past `seconds`.
void inChild(const std::function<void()>& body, int seconds = 20);

// Limits the process's address space to what it has now and a megabyte,
// then takes whatever is left, down to the smallest block, and holds it:
// for a part of a test in a forked child that must need no memory.
void takeAllMemory();

// Waits for the child `pid`, killed once it runs past `seconds`: its wait
// status, or -1 when it had to be killed.
int waitBounded(int pid, int seconds);

#endif  // HYPHAE_TEST_SUPPORT_H_
