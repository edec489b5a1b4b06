/*
 * walk_floor: the least work any depth-first walk of a content tree must do.
 *
 * Lists every directory with getdents64(2), sorts the names byte by byte,
 * descends into every subdirectory (symbolic links are not followed) and
 * reads every "m.json" and "mm.json" whole. It writes nothing; with -s it
 * prints what it visited to standard error, so that the harness can check
 * it really walked the whole tree.
 *
 * Build: cc -O2 -o walk_floor walk_floor.c
 * Usage: walk_floor [-s] ROOT
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

/* One entry of a directory being walked; the name lives in the name arena,
 * referenced by offset because the arena moves when it grows. */
struct entry {
  size_t name;
  unsigned char type;
};

static char dents[1 << 16];
static char filebuf[1 << 16];

/* Entries of all directories on the current path, innermost last. */
static struct entry *ents;
static size_t nents, capents;
static char *names;
static size_t nnames, capnames;

static unsigned long long ndirs, nfiles, nbytes;

static void die(const char *what, const char *name) {
  fprintf(stderr, "walk_floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void push(const char *name, unsigned char type) {
  size_t len = strlen(name) + 1;
  if (nnames + len > capnames) {
    capnames = (capnames + len) * 2;
    names = realloc(names, capnames);
    if (!names) die("out of memory for", name);
  }
  if (nents == capents) {
    capents = capents ? capents * 2 : 1024;
    ents = realloc(ents, capents * sizeof *ents);
    if (!ents) die("out of memory for", name);
  }
  memcpy(names + nnames, name, len);
  ents[nents].name = nnames;
  ents[nents].type = type;
  nents++;
  nnames += len;
}

static int by_name(const void *a, const void *b) {
  return strcmp(names + ((const struct entry *)a)->name,
                names + ((const struct entry *)b)->name);
}

static int is_metadata(const char *name) {
  return strcmp(name, "m.json") == 0 || strcmp(name, "mm.json") == 0;
}

static void read_whole(int dirfd, const char *name) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open", name);
  ssize_t n;
  while ((n = read(fd, filebuf, sizeof filebuf)) > 0) nbytes += (size_t)n;
  if (n < 0) die("cannot read", name);
  close(fd);
  nfiles++;
}

/* Walks the directory open as dirfd and closes it. Frames stay small (the
 * entries live in the arenas), so deep chains recurse safely. */
static void walk(int dirfd) {
  size_t first = nents, firstname = nnames;
  ndirs++;

  for (;;) {
    long n = syscall(SYS_getdents64, dirfd, dents, sizeof dents);
    if (n < 0) die("cannot list", "a directory");
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(dents + pos);
      pos += d->d_reclen;
      const char *nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))
        continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0)
          die("cannot stat", nm);
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      push(nm, type);
    }
  }
  size_t end = nents;
  qsort(ents + first, end - first, sizeof *ents, by_name);

  /* The last entry that needs dirfd: once it is reached, dirfd is closed
   * before descending, so a long chain holds only a few descriptors. */
  size_t last = first;
  for (size_t i = first; i < end; i++)
    if (ents[i].type == DT_DIR || is_metadata(names + ents[i].name)) last = i;

  for (size_t i = first; i < end; i++) {
    const char *nm = names + ents[i].name;
    if (ents[i].type == DT_DIR) {
      int fd = openat(dirfd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) die("cannot open directory", nm);
      if (i == last) {
        close(dirfd);
        dirfd = -1;
      }
      walk(fd); /* may move the arenas: nm is not used again */
    } else if (is_metadata(nm)) {
      read_whole(dirfd, nm);
    }
  }
  if (dirfd >= 0) close(dirfd);
  nents = first;
  nnames = firstname;
}

int main(int argc, char **argv) {
  int stats = 0;
  if (argc == 3 && strcmp(argv[1], "-s") == 0) {
    stats = 1;
    argv++;
    argc--;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: walk_floor [-s] ROOT\n");
    return 2;
  }
  /* Directories that still have work pending keep their descriptor open. */
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("cannot open directory", argv[1]);
  walk(fd);
  if (stats)
    fprintf(stderr, "directories %llu metadata-files %llu bytes %llu\n", ndirs,
            nfiles, nbytes);
  return 0;
}
