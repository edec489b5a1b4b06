// path_probe: prints whether the two calls the tool chooses its path by
// work here, "openat2" or "no-openat2", then "ring" or "plain". Run under a
// wrapper (a valgrind, a seccomp filter), it tells what the wrapper lets a
// program have: a valgrind that does not know a call fails it with ENOSYS.
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV;
  long dir = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  long ring = syscall(SYS_io_uring_setup, 8, &params);
  printf("%s %s\n", dir >= 0 ? "openat2" : "no-openat2",
         ring >= 0 ? "ring" : "plain");
  return 0;
}
