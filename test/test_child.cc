#include "test/test_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test/test_support.h"
#include "test/test_tree.h"

namespace {

// The filter of ChildOptions, empty when it asks for none.
std::vector<sock_filter> childFilter(const ChildOptions& options) {
  std::vector<std::pair<int, int>> callErrors;
  if (options.denyOpenat2) {
    callErrors.push_back({SCMP_SYS(openat2), options.denyOpenat2});
  }
  if (options.denyIoUringEnter) {
    callErrors.push_back({SCMP_SYS(io_uring_enter), EINVAL});
  }
  if (options.denyIoUring) {
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                     SCMP_SYS(io_uring_register)}) {
      callErrors.push_back({call, ENOSYS});
    }
  }
  if (callErrors.empty()) return {};
  return failingCallsFilter(callErrors);
}

size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string ChildRun::describe() const {
  std::string what;
  if (timedOut) {
    what = "still running after " + std::to_string(timeout.count()) +
           " ms, killed";
  } else if (overMemory) {
    what = "killed for holding too much memory";
  } else if (overOutput) {
    what = "killed for writing too much output";
  } else if (signal) {
    what = "killed by signal " + std::to_string(signal) + " (" +
           strsignal(signal) + ")";
  } else {
    what = "exit status " + std::to_string(exitCode);
    if (exitCode >= 125 && exitCode <= 127) {
      what += " (perhaps the command could not be started)";
    }
  }
  return what + "; standard error: \"" + visible(err.substr(0, 2000)) + "\"";
}

std::vector<sock_filter> exportedFilter(scmp_filter_ctx filter, int rc) {
  int fd = memfd_create("seccomp-filter", MFD_CLOEXEC);
  if (rc == 0 && fd >= 0) rc = seccomp_export_bpf(filter, fd);
  seccomp_release(filter);
  if (rc < 0) errno = -rc;
  need(rc == 0 && fd >= 0, "build the seccomp filter");
  struct stat status;
  need(fstat(fd, &status) == 0, "fstat the filter");
  std::vector<sock_filter> program(status.st_size / sizeof(sock_filter));
  const size_t bytes = program.size() * sizeof(sock_filter);
  need(pread(fd, program.data(), bytes, 0) == static_cast<ssize_t>(bytes),
       "read the filter");
  close(fd);
  return program;
}

std::vector<sock_filter> failingCallsFilter(
    const std::vector<std::pair<int, int>>& callErrors) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  need(filter != nullptr, "seccomp_init");
  int rc = 0;
  for (auto [call, error] : callErrors) {
    if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0);
  }
  return exportedFilter(filter, rc);
}

std::vector<sock_filter> openat2Filter(int error) {
  return failingCallsFilter({{SCMP_SYS(openat2), error}});
}

bool loadFilter(const std::vector<sock_filter>& program) {
  sock_fprog fprog = {static_cast<unsigned short>(program.size()),
                      const_cast<sock_filter*>(program.data())};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

void openRawTerminal(int& reader, int& writer, unsigned short columns,
                     unsigned short rows) {
  termios mode = {};
  cfmakeraw(&mode);
  mode.c_iflag |= IXON;  // XOFF and XON from the reader hold its output
  mode.c_cc[VSTOP] = '\x13';
  mode.c_cc[VSTART] = '\x11';
  mode.c_cc[VMIN] = 1;
  winsize size = {};
  size.ws_col = columns;
  size.ws_row = rows;
  need(openpty(&reader, &writer, nullptr, &mode, &size) == 0, "openpty");
}

namespace {

// The ends of the pipe and of the terminal that a child's output goes to, -1
// where it has none. A file it writes to is opened in the child.
struct ChildDescriptors {
  int pipe[2] = {-1, -1};      // the reading end, the writing end
  int terminal[2] = {-1, -1};  // the side the test reads, the child's
};

ChildDescriptors openChildDescriptors(const ChildOptions& options) {
  ChildDescriptors fds;
  if (options.errTerminal) {
    openRawTerminal(fds.terminal[0], fds.terminal[1], 0, 24);
    need(fcntl(fds.terminal[0], F_SETFD, FD_CLOEXEC) == 0 &&
             fcntl(fds.terminal[1], F_SETFD, FD_CLOEXEC) == 0,
         "fcntl");
    // Held from before the child starts, so that its first write waits.
    if (options.terminalStopped.count() > 0 && options.terminalStopAt.empty()) {
      need(write(fds.terminal[0], "\x13", 1) == 1, "stop the terminal");
    }
  }
  if (options.outPath.empty() && !options.outTerminal) {
    need(pipe2(fds.pipe, O_CLOEXEC) == 0, "pipe");
    // A small capacity is needed exactly; a large one only saves wake-ups.
    if (fcntl(fds.pipe[0], F_SETPIPE_SZ, options.pipeBytes) < 0) {
      need(options.pipeBytes > 64 * 1024, "set the pipe's capacity");
    }
    if (options.nonBlockingPipe) {
      need(fcntl(fds.pipe[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
    }
  }
  return fds;
}

// Puts the child's standard input, output and error in place, with no other
// descriptor open. False when one cannot be had. Only system calls: run in
// the forked child.
bool placeStandardDescriptors(const ChildOptions& options,
                              const ChildDescriptors& fds,
                              const std::string& errPath) {
  const bool piped = fds.pipe[1] >= 0;
  int out = options.outTerminal ? fds.terminal[1]
            : piped             ? fds.pipe[1]
                                : open(options.outPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = options.errTerminal
                ? fds.terminal[1]
                : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) return false;
  if (options.nonBlockingTerminal && fcntl(err, F_SETFL, O_NONBLOCK) != 0) {
    return false;
  }
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return false;
  close_range(3, ~0U, 0);
  return true;
}

// Sets the resource limits of ChildOptions on the calling process. Only
// system calls: run in the forked child.
bool limitChild(const ChildOptions& options) {
  const std::pair<int, rlim_t> limits[] = {
      {RLIMIT_STACK, options.stackBytes},
      {RLIMIT_NOFILE, options.openFiles},
      {RLIMIT_FSIZE, options.fileBytes},
      // One byte, not none: a core dump piped to a program is skipped
      // at 1, and a core file is never that small.
      {RLIMIT_CORE, options.fileSizeSignal ? 1 : 0},
      {RLIMIT_AS, kAddressSanitizer ? 0 : options.memoryBytes},
  };
  for (auto [resource, value] : limits) {
    rlimit limit = {value, value};
    if (value && setrlimit(resource, &limit) != 0) return false;
  }
  return true;
}

// The forked child's side: it joins a group of its own, dies with `parent`,
// gets its signals, folder, descriptors, limits and filter, and runs `args`.
// It exits 125 or 126 when it cannot be set up, 127 when `args` cannot run.
[[noreturn]] void becomeChild(const std::vector<char*>& args,
                              const ChildOptions& options,
                              const ChildDescriptors& fds,
                              const std::string& errPath,
                              const std::vector<sock_filter>& filter,
                              pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (!placeStandardDescriptors(options, fds, errPath)) _exit(126);
  // 0, 1 and 2 are open: these come above them.
  for (int i = 0; i < options.extraDescriptors; i++) {
    if (open("/dev/null", O_RDONLY) < 0) _exit(125);
  }
  if (options.closeStdin) close(0);
  if (options.closeStderr) close(2);
  if (!limitChild(options)) _exit(125);
  if (!filter.empty() && !loadFilter(filter)) _exit(125);
  execv(args[0], args.data());
  _exit(127);
}

// A running child as the test process watches it.
struct ChildWatch {
  pid_t pid = -1;
  int outFd = -1;       // the output pipe's reading end, or -1
  int terminalFd = -1;  // the side of the terminal the test reads, or -1
  bool reaped = false;
  int status = 0;            // the wait status, once reaped
  uint64_t outputBytes = 0;  // read from the pipe and the terminal so far
  std::vector<char> buffer = std::vector<char>(1 << 20);
  // The terminal's output held back (XOFF sent, XON not yet) since
  // `stoppedAt`; or to be held once it has shown terminalStopAt.
  bool terminalStopped = false;
  bool stopPending = false;
  std::chrono::steady_clock::time_point stoppedAt;
};

// The test process's side once `pid` is forked: the child's ends closed.
ChildWatch startWatching(pid_t pid, const ChildDescriptors& fds,
                         const ChildOptions& options) {
  ChildWatch watch;
  watch.pid = pid;
  if (fds.pipe[1] >= 0) {
    close(fds.pipe[1]);
    watch.outFd = fds.pipe[0];
  }
  watch.terminalFd = fds.terminal[0];
  if (fds.terminal[1] >= 0) close(fds.terminal[1]);
  if (options.terminalHungUp && watch.terminalFd >= 0) {
    close(watch.terminalFd);
    watch.terminalFd = -1;
  }
  watch.terminalStopped =
      options.terminalStopped.count() > 0 && options.terminalStopAt.empty();
  watch.stopPending = !options.terminalStopAt.empty();
  watch.stoppedAt = std::chrono::steady_clock::now();
  return watch;
}

// Starts the hold on the terminal's output once it has shown what
// ChildOptions::terminalStopAt says.
void stopTerminalAt(ChildWatch& watch, const ChildOptions& options,
                    const std::string& shown) {
  if (watch.stopPending &&
      shown.find(options.terminalStopAt) != std::string::npos) {
    need(write(watch.terminalFd, "\x13", 1) == 1, "stop the terminal");
    watch.stopPending = false;
    watch.terminalStopped = true;
    watch.stoppedAt = std::chrono::steady_clock::now();
  }
}

// Ends the hold on the terminal's output once it has lasted as long as
// ChildOptions::terminalStopped says.
void restartTerminal(ChildWatch& watch, const ChildOptions& options) {
  if (watch.terminalStopped && watch.terminalFd >= 0 &&
      std::chrono::steady_clock::now() - watch.stoppedAt >=
          options.terminalStopped) {
    need(write(watch.terminalFd, "\x11", 1) == 1, "restart the terminal");
    watch.terminalStopped = false;
  }
}

// Reads what `fd` has into `take`, which says whether more is wanted; `fd`
// is closed at its end (EIO on Linux for a terminal whose last writer closed
// it) or when no more is wanted. False once the output is over `bound`.
template <typename Take>
bool drain(ChildWatch& watch, int& fd, uint64_t bound, Take take) {
  ssize_t n = read(fd, watch.buffer.data(), watch.buffer.size());
  if (n > 0) {
    watch.outputBytes += n;
    if (watch.outputBytes > bound) return false;
    if (take(std::string_view(watch.buffer.data(), n))) return true;
  } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  close(fd);
  fd = -1;
  return true;
}

// Waits a little for the child's output and reads what has come: the
// terminal's into `run.err`, the pipe's to ChildOptions::onOutput or into
// `run.out`. False once the output is over its bound.
bool readOutput(ChildWatch& watch, const ChildOptions& options, ChildRun& run) {
  if (watch.outFd < 0 && watch.terminalFd < 0) {
    usleep(2000);
    return true;
  }
  pollfd ready[2] = {{watch.outFd, POLLIN, 0}, {watch.terminalFd, POLLIN, 0}};
  if (poll(ready, 2, 20) <= 0) return true;
  bool within = true;
  if (ready[1].revents) {
    within = drain(watch, watch.terminalFd, options.outputBytes,
                   [&](std::string_view piece) {
                     run.err.append(piece);
                     stopTerminalAt(watch, options, run.err);
                     return true;
                   });
  }
  if (within && ready[0].revents) {
    within = drain(watch, watch.outFd, options.outputBytes,
                   [&](std::string_view piece) {
                     if (options.onOutput) return options.onOutput(piece);
                     run.out.append(piece);
                     return true;
                   });
  }
  return within;
}

// Kills the child's process group, and the child should it have left it.
void killGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Watches the child until it has ended and its output is all read, or until
// it passes a bound: then its group is killed and `run` says which bound.
void watchChild(ChildWatch& watch, const ChildOptions& options, ChildRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (!watch.reaped || watch.outFd >= 0 || watch.terminalFd >= 0) {
    restartTerminal(watch, options);
    if (!readOutput(watch, options, run)) {
      killGroup(watch.pid);
      run.overOutput = true;
      return;
    }
    if (!watch.reaped &&
        waitpid(watch.pid, &watch.status, WNOHANG) == watch.pid) {
      watch.reaped = true;
    }
    if (!watch.reaped && residentBytes(watch.pid) > options.memoryBytes) {
      killGroup(watch.pid);
      run.overMemory = true;
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      killGroup(watch.pid);
      run.timedOut = true;
      return;
    }
  }
}

// Closes what is left open of the child's output and waits for it to end.
void closeAndReap(ChildWatch& watch) {
  if (watch.outFd >= 0) close(watch.outFd);
  if (watch.terminalFd >= 0) close(watch.terminalFd);
  watch.outFd = watch.terminalFd = -1;
  if (!watch.reaped) waitpid(watch.pid, &watch.status, 0);
  watch.reaped = true;
}

// Records in `run` how the child ended, from its wait status.
void recordStatus(ChildRun& run, int status) {
  if (WIFEXITED(status)) {
    run.exitCode = run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.status = 128 + WTERMSIG(status);
    if (!run.timedOut && !run.overMemory && !run.overOutput) {
      run.signal = WTERMSIG(status);
    }
  }
}

// The first ChildRun::kErrBytes of the file the child's standard error went
// to.
std::string capturedErr(const std::string& errPath) {
  std::ifstream file(errPath, std::ios::binary);
  std::string err(ChildRun::kErrBytes, '\0');
  file.read(err.data(), err.size());
  err.resize(file.gcount());
  return err;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv,
                  const ChildOptions& options) {
  TempTree capture;
  const std::string errPath = capture.path("err");
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const std::vector<sock_filter> filter = childFilter(options);
  const ChildDescriptors fds = openChildDescriptors(options);
  const pid_t parent = getpid();
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) becomeChild(args, options, fds, errPath, filter, parent);
  setpgid(pid, pid);
  ChildWatch watch = startWatching(pid, fds, options);
  ChildRun run;
  run.timeout = options.timeout;
  try {
    watchChild(watch, options, run);
  } catch (...) {  // from `onOutput`: leave nothing running
    killGroup(pid);
    closeAndReap(watch);
    throw;
  }
  closeAndReap(watch);
  recordStatus(run, watch.status);
  if (!options.closeStderr && !options.errTerminal) {
    run.err = capturedErr(errPath);
  }
  return run;
}

ChildRun runTool(std::vector<std::string> argv, const std::string& cwd,
                 ChildOptions options) {
  argv.at(0) = HYPHAE_BINARY;
  options.cwd = cwd;
  return runChild(argv, options);
}

// ---------------------------------------------------------------------------
// Running the tool as an ordinary user

std::string findProgram(const std::string& name) {
  // The system's folders come after PATH, which often leaves out sbin.
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (start != end && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::vector<std::string> asNobody(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to switch to the user nobody";
    return {};
  }
  const std::string setpriv = findProgram("setpriv");
  if (setpriv.empty()) {
    why = "setpriv is not installed";
    return {};
  }
  return {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

void openUp(const std::string& root) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
}

std::vector<std::string> toolAsNobody(const TempTree& tree, std::string& why) {
  std::vector<std::string> nobody = asNobody(why);
  if (nobody.empty()) return {};
  std::string binary = HYPHAE_BINARY;
  ChildOptions options;
  options.cwd = tree.root();
  auto probe = [&](const std::string& path) {
    std::vector<std::string> command = nobody;
    command.push_back(path);
    return runChild(command, options);
  };
  ChildRun probed = probe(binary);
  if (!probed.exitedWith(2)) {
    // Run by a path relative to the tree's folder, the child's working
    // directory, so that nobody needs no way through the folders above:
    // the temporary folder may be a private one.
    const std::string copy = "./hyphae";
    std::error_code e;
    std::filesystem::copy_file(binary, tree.path(copy), e);
    chmod(tree.path(copy).c_str(), 0755);
    ChildRun copied = probe(copy);
    if (!copied.exitedWith(2)) {
      why = "nobody cannot run the tool: " + probed.describe() +
            "; nor a copy of it: " + copied.describe();
      return {};
    }
    binary = copy;
  }
  nobody.push_back(binary);
  return nobody;
}

std::string privateMounts() {
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) return "not root";
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

Mounted::~Mounted() {
  if (!target.empty()) umount2(target.c_str(), MNT_DETACH);
}
