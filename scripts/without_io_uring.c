/*
 * without_io_uring: run a command on a kernel that seems to have no io_uring.
 *
 * hyphae submits its file system calls through io_uring when it can and falls
 * back to ordinary system calls when io_uring_setup fails. Most machines that
 * build it have io_uring, so the fallback would go untimed and untested; this
 * wrapper makes the three io_uring calls fail with ENOSYS, as on a kernel
 * built without it, for the command and everything it starts, and leaves
 * every other call alone.
 *
 * Build: cc -O2 -o without_io_uring without_io_uring.c -lseccomp
 * Usage: without_io_uring COMMAND [ARG...]
 *
 * Exits 2 on a usage error, 127 when the filter cannot be set up or COMMAND
 * is not found, 126 when it is found but cannot be run; otherwise COMMAND
 * replaces this program and its exit status is the command's own.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static int fail(const char *what, int err, int status) {
  fprintf(stderr, "without_io_uring: %s: %s\n", what, strerror(err));
  return status;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: without_io_uring COMMAND [ARG...]\n");
    return 2;
  }

  /* A filter may be loaded without privileges only by a process that can
   * gain none through exec; libseccomp would set this too, but saying it
   * here keeps the requirement visible. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail("cannot set no_new_privs", errno, 127);

  /* Everything is allowed but the io_uring calls, which fail as if the
   * kernel did not have them. The filter is inherited across fork and
   * exec, so threads and children of COMMAND see the same. */
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return fail("cannot start a seccomp filter", ENOMEM, 127);
  static const struct {
    const char *name;
    int nr;
  } calls[] = {
      {"io_uring_setup", SCMP_SYS(io_uring_setup)},
      {"io_uring_enter", SCMP_SYS(io_uring_enter)},
      {"io_uring_register", SCMP_SYS(io_uring_register)},
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
    /* libseccomp returns a negated errno value on failure. */
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), calls[i].nr, 0);
    if (rc < 0) {
      char what[64];
      snprintf(what, sizeof what, "cannot filter %s", calls[i].name);
      return fail(what, -rc, 127);
    }
  }
  int rc = seccomp_load(ctx);
  if (rc < 0) return fail("cannot load the seccomp filter", -rc, 127);
  seccomp_release(ctx);

  execvp(argv[1], argv + 1);
  int err = errno;
  char what[256];
  snprintf(what, sizeof what, "cannot run %s", argv[1]);
  return fail(what, err, err == ENOENT ? 127 : 126);
}
