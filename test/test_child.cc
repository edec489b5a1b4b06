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
  const bool piped = options.outPath.empty() && !options.outTerminal;
  int terminal[2] = {-1, -1};  // the side the test reads, the child's
  if (options.errTerminal) {
    openRawTerminal(terminal[0], terminal[1], 0, 24);
    need(fcntl(terminal[0], F_SETFD, FD_CLOEXEC) == 0 &&
             fcntl(terminal[1], F_SETFD, FD_CLOEXEC) == 0,
         "fcntl");
    if (options.terminalStopped.count() > 0 && options.terminalStopAt.empty()) {
      need(write(terminal[0], "\x13", 1) == 1, "stop the terminal");
    }
  }
  int pipeFds[2] = {-1, -1};
  if (piped) {
    need(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    // A small capacity is needed exactly; a large one only saves wake-ups.
    if (fcntl(pipeFds[0], F_SETPIPE_SZ, options.pipeBytes) < 0) {
      need(options.pipeBytes > 64 * 1024, "set the pipe's capacity");
    }
    if (options.nonBlockingPipe) {
      need(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
    }
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, options.fileSizeSignal ? SIG_DFL : SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    int out = options.outTerminal ? terminal[1]
              : piped             ? pipeFds[1]
                                  : open(options.outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options.errTerminal
                  ? terminal[1]
                  : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    if (options.nonBlockingTerminal && fcntl(err, F_SETFL, O_NONBLOCK) != 0) {
      _exit(126);
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    // 0, 1 and 2 are open: these come above them.
    for (int i = 0; i < options.extraDescriptors; i++) {
      if (open("/dev/null", O_RDONLY) < 0) _exit(125);
    }
    if (options.closeStdin) close(0);
    if (options.closeStderr) close(2);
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
      if (value && setrlimit(resource, &limit) != 0) _exit(125);
    }
    if (!filter.empty() && !loadFilter(filter)) _exit(125);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  int readFd = -1;
  if (piped) {
    close(pipeFds[1]);
    readFd = pipeFds[0];
  }
  int terminalFd = terminal[0];
  if (terminal[1] >= 0) close(terminal[1]);
  if (options.terminalHungUp && terminalFd >= 0) {
    close(terminalFd);
    terminalFd = -1;
  }
  bool terminalStopped =
      options.terminalStopped.count() > 0 && options.terminalStopAt.empty();
  bool stopPending = !options.terminalStopAt.empty();
  auto started = std::chrono::steady_clock::now();
  ChildRun run;
  run.timeout = options.timeout;
  auto stop = [&](bool& why) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    why = true;
  };
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<char> buffer(1 << 20);
  uint64_t outputBytes = 0;
  int status = 0;
  bool reaped = false;
  try {
    while (!reaped || readFd >= 0 || terminalFd >= 0) {
      if (terminalStopped && terminalFd >= 0 &&
          std::chrono::steady_clock::now() - started >=
              options.terminalStopped) {
        need(write(terminalFd, "\x11", 1) == 1, "restart the terminal");
        terminalStopped = false;
      }
      pollfd ready[2] = {{readFd, POLLIN, 0}, {terminalFd, POLLIN, 0}};
      if (readFd < 0 && terminalFd < 0) {
        usleep(2000);
      } else if (poll(ready, 2, 20) > 0) {
        // Reads what `fd` has into `take`, which says whether more is
        // wanted; `fd` is closed at its end (EIO on Linux for a terminal
        // whose last writer closed it) or when no more is wanted. False
        // once the output is over its bound.
        auto drain = [&](int& fd, auto take) {
          ssize_t n = read(fd, buffer.data(), buffer.size());
          if (n > 0) {
            outputBytes += n;
            if (outputBytes > options.outputBytes) return false;
            if (take(std::string_view(buffer.data(), n))) return true;
          } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
          }
          close(fd);
          fd = -1;
          return true;
        };
        bool within = true;
        if (ready[1].revents) {
          within = drain(terminalFd, [&](std::string_view piece) {
            run.err.append(piece);
            if (stopPending &&
                run.err.find(options.terminalStopAt) != std::string::npos) {
              need(write(terminalFd, "\x13", 1) == 1, "stop the terminal");
              stopPending = false;
              terminalStopped = true;
              started = std::chrono::steady_clock::now();
            }
            return true;
          });
        }
        if (within && ready[0].revents) {
          within = drain(readFd, [&](std::string_view piece) {
            if (options.onOutput) return options.onOutput(piece);
            run.out.append(piece);
            return true;
          });
        }
        if (!within) {
          stop(run.overOutput);
          break;
        }
      }
      if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      if (!reaped && residentBytes(pid) > options.memoryBytes) {
        stop(run.overMemory);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop(run.timedOut);
        break;
      }
    }
  } catch (...) {  // from `onOutput`: leave nothing running
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    if (readFd >= 0) close(readFd);
    if (terminalFd >= 0) close(terminalFd);
    if (!reaped) waitpid(pid, nullptr, 0);
    throw;
  }
  if (readFd >= 0) close(readFd);
  if (terminalFd >= 0) close(terminalFd);
  if (!reaped) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.exitCode = run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.status = 128 + WTERMSIG(status);
    if (!run.timedOut && !run.overMemory && !run.overOutput) {
      run.signal = WTERMSIG(status);
    }
  }
  if (!options.closeStderr && !options.errTerminal) {
    std::ifstream err(errPath, std::ios::binary);
    run.err.resize(ChildRun::kErrBytes);
    err.read(run.err.data(), run.err.size());
    run.err.resize(err.gcount());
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
