#ifndef HYPHAE_TEST_CHILD_H_
#define HYPHAE_TEST_CHILD_H_

// The one runner for child processes, which bounds what a child may write,
// how much memory it may hold and how long it may take, and may make system
// calls fail in it through a seccomp filter (libseccomp); and the tool run
// so, as itself or as the user nobody. Only the tests that run children
// link this.

#include <linux/filter.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TempTree;

// How a child runs. Whatever a test sets, the child is bounded: in the bytes
// it may write to a file, in the output it may send, in memory and in time;
// past a bound it is killed and the run says so.
struct ChildOptions {
  std::string cwd;  // "" for the test's own working directory
  // Standard output: to this file when given (nothing is then captured),
  // else a pipe, each piece of whose data is handed to `onOutput` as it
  // comes (the reading end is closed when it returns false), or without
  // `onOutput` captured whole.
  std::string outPath;
  std::function<bool(std::string_view)> onOutput;
  int pipeBytes = 1 << 20;       // the capacity of the output pipe
  bool nonBlockingPipe = false;  // its writing end, as the child gets it
  bool closeStdin = false;       // else /dev/null
  bool closeStderr = false;      // else captured
  // Standard error on a new pseudo-terminal instead of a file. What the
  // terminal is sent is read from its other side as it comes, into `err`
  // whole, and counts against `outputBytes`. It passes bytes as they are
  // written (no line feed becomes a carriage return and line feed) and stops
  // its output on XOFF.
  bool errTerminal = false;
  bool outTerminal = false;  // standard output on that same terminal
  // The terminal's output held back (XOFF) for this long from the start,
  // so that the child's first write to it waits that long.
  std::chrono::milliseconds terminalStopped{0};
  // When set, the hold above starts once the terminal has shown this.
  std::string terminalStopAt;
  // The child's side of the terminal non-blocking (O_NONBLOCK), as some
  // programs leave a terminal.
  bool nonBlockingTerminal = false;
  // The terminal's other side closed at once: every write to it fails.
  bool terminalHungUp = false;
  // Descriptors of /dev/null the child inherits open, above 2, so that they
  // count against its open-file limit.
  int extraDescriptors = 0;
  rlim_t openFiles = 0;   // RLIMIT_NOFILE; 0 leaves it as it is
  rlim_t stackBytes = 0;  // RLIMIT_STACK; 0 leaves it as it is
  // RLIMIT_FSIZE, with SIGXFSZ ignored so that a write past it fails.
  rlim_t fileBytes = rlim_t{256} << 20;
  // SIGXFSZ left to end the child instead (without a core dump).
  bool fileSizeSignal = false;
  // Bytes through the output pipe past which the child is killed.
  uint64_t outputBytes = uint64_t{64} << 20;
  // RLIMIT_AS, except under AddressSanitizer; resident memory past which the
  // child is killed, always.
  size_t memoryBytes = size_t{1} << 30;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // When not 0, openat2 fails in the child with this error number, as on a
  // kernel without it (ENOSYS) or under a sandbox's filter (EPERM, EINVAL).
  int denyOpenat2 = 0;
  // io_uring_setup, io_uring_enter and io_uring_register fail with ENOSYS,
  // as on a kernel without io_uring or under a sandbox that filters it.
  bool denyIoUring = false;
  // Only io_uring_enter fails, with EINVAL: a ring is set up, but nothing
  // submitted to it ever goes in.
  bool denyIoUringEnter = false;
};

struct ChildRun {
  int status = -1;  // exit status, or 128 + signal
  int exitCode = -1;
  int signal = 0;  // of a child that was not killed by the runner
  bool timedOut = false;
  bool overMemory = false;
  bool overOutput = false;
  std::chrono::milliseconds timeout{0};
  std::string out;  // when captured
  std::string err;  // unless closed; its first kErrBytes, or the terminal's
  static constexpr size_t kErrBytes = 1 << 20;

  bool exitedWith(int code) const {
    return !timedOut && !overMemory && !overOutput && signal == 0 &&
           exitCode == code;
  }
  // What became of it, for failure messages.
  std::string describe() const;
};

// The program of a libseccomp filter whose rules `rc` says were added, and
// the filter released: built in the test process, so that a forked child
// only has to load it.
std::vector<sock_filter> exportedFilter(scmp_filter_ctx filter, int rc);

// A seccomp program that makes each listed system call fail with its error
// and lets every other call through.
std::vector<sock_filter> failingCallsFilter(
    const std::vector<std::pair<int, int>>& callErrors);

std::vector<sock_filter> openat2Filter(int error);

// Loads a seccomp program into the calling process for good. Only system
// calls: safe in a forked child.
bool loadFilter(const std::vector<sock_filter>& program);

// Opens a pseudo-terminal pair that passes bytes as they are written and
// whose output XOFF and XON from `reader` hold and release; 0 leaves its
// width or height unset.
void openRawTerminal(int& reader, int& writer, unsigned short columns,
                     unsigned short rows);

// Runs `argv` (argv[0] is the program's path) as `options` say. The child
// is in a process group of its own, which is killed whole when a bound is
// passed, and it dies with the test process.
ChildRun runChild(const std::vector<std::string>& argv,
                  const ChildOptions& options);

// Runs the built tool with the arguments argv[1]... in the folder `cwd`.
ChildRun runTool(std::vector<std::string> argv, const std::string& cwd,
                 ChildOptions options = {});

// ---------------------------------------------------------------------------
// Running the tool as an ordinary user

// The absolute path of a program found on PATH or in the system's
// folders, or "" if there is none.
std::string findProgram(const std::string& name);

// The command line that runs a program as nobody, or "" with the reason.
std::vector<std::string> asNobody(std::string& why);

// Makes every directory 0755 and every file 0644 below `root`.
void openUp(const std::string& root);

// The command that runs the tool as the user nobody, who must be able to
// execute it: where it was built, or else a copy in the (reachable)
// temporary folder. Empty, with `why`, where that cannot be.
std::vector<std::string> toolAsNobody(const TempTree& tree, std::string& why);

// ---------------------------------------------------------------------------
// Mounting in a test

// Puts the test process in a mount namespace of its own, once, so that what
// it mounts is seen by it and its children only and is gone when it ends.
// "" when that worked, else why not.
std::string privateMounts();

// A file system or a file mounted on `target`, detached at the end of the
// test.
struct Mounted {
  std::string target;
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted();
};

#endif  // HYPHAE_TEST_CHILD_H_
