// A read-only FUSE file system for the tests, whose every read returns at
// most a few bytes, as a network or user-space file system may:
//
//   fuse_pieces MOUNTPOINT PIECE FILE...
//
// serves, at the top of MOUNTPOINT, a regular file for each FILE:
//   NAME=CONTENT   NAME holds CONTENT, and each read of it is answered with
//                  at most PIECE bytes;
//   +NAME=CONTENT  the same, opened not seekable, as a stream, so that
//                  pread(2) fails on it with ESPIPE and read(2) reads it in
//                  order;
//   NAME<PATH      NAME holds the bytes of the file PATH, each read of it
//                  answered whole, as a disk image for a loop device;
//   NAME!FROM-TO   a read of NAME that takes any of its bytes FROM to TO
//                  (excluded) fails with EIO, as a disk's bad block does.
// Files are opened with direct_io, so that no page cache gathers the pieces
// into whole reads. It runs
// in the foreground and on one thread, writes "mounted\n" to standard output
// once the file system is mounted (and then nothing more), and exits when it is
// unmounted or sent SIGTERM, SIGINT or SIGHUP.

#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> files;  // by path, "/NAME"
std::map<std::string, bool> streams;       // by path: opened not seekable
std::map<std::string, bool> whole;         // by path: read without pieces
std::multimap<std::string, std::pair<off_t, off_t>> failing;  // by path
size_t piece = 0;

const std::string* fileAt(const char* path) {
  auto found = files.find(path);
  return found == files.end() ? nullptr : &found->second;
}

void* init(fuse_conn_info*, fuse_config* config) {
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int getattr(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  const std::string* content = fileAt(path);
  if (!content) return -ENOENT;
  status->st_mode = S_IFREG | 0444;
  status->st_nlink = 1;
  status->st_size = static_cast<off_t>(content->size());
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t,
            fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& [name, content] : files) {
    fill(buffer, name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags{});
  }
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  if (!fileAt(path)) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  info->direct_io = 1;
  info->keep_cache = 0;
  info->nonseekable = streams[path];
  return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset,
         fuse_file_info*) {
  const std::string* content = fileAt(path);
  if (!content) return -ENOENT;
  if (offset < 0) return -EINVAL;
  auto [bad, end] = failing.equal_range(path);
  for (; bad != end; ++bad) {
    const off_t last = offset + static_cast<off_t>(size);
    if (offset < bad->second.second && bad->second.first < last) return -EIO;
  }
  const size_t from = static_cast<size_t>(offset);
  if (from >= content->size()) return 0;
  size_t n = content->size() - from;
  if (n > size) n = size;
  if (n > piece && !whole[path]) n = piece;
  std::memcpy(buffer, content->data() + from, n);
  return static_cast<int>(n);
}

// Takes one FILE argument; false when it is not one.
bool addFile(const char* argument) {
  const bool stream = argument[0] == '+';
  const char* name = argument + stream;
  const size_t length = std::strcspn(name, "=<!");
  const char how = name[length];
  if (length == 0 || how == '\0' || std::memchr(name, '/', length)) {
    return false;
  }
  std::string path = "/";
  path.append(name, length);
  const char* rest = name + length + 1;
  if (how == '=') {
    files[path] = rest;
    streams[path] = stream;
    return true;
  }
  if (stream) return false;
  if (how == '!') {
    char* end = nullptr;
    const long long from = strtoll(rest, &end, 10);
    if (end == rest || *end != '-') return false;
    const char* to = end + 1;
    const long long until = strtoll(to, &end, 10);
    if (end == to || *end != '\0' || from < 0 || until <= from) return false;
    failing.insert({path, {from, until}});
    return true;
  }
  FILE* source = fopen(rest, "rb");
  if (!source) return false;
  std::string content;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, source)) > 0;) {
    content.append(buffer, n);
  }
  const bool read = !ferror(source);
  fclose(source);
  files[path] = std::move(content);
  whole[path] = true;
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s MOUNTPOINT PIECE FILE...\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long bytes = strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || bytes == 0 || bytes > 4096) {
    fprintf(stderr, "%s: a piece is 1 to 4096 bytes, not %s\n", argv[0],
            argv[2]);
    return 2;
  }
  piece = bytes;
  for (int i = 3; i < argc; i++) {
    if (!addFile(argv[i])) {
      fprintf(stderr, "%s: not a FILE: %s\n", argv[0], argv[i]);
      return 2;
    }
  }

  fuse_operations operations = {};
  operations.init = init;
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  char* fuseArgv[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
  fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (!fs) return 1;
  int status = 1;
  if (fuse_mount(fs, argv[1]) == 0) {
    if (fuse_set_signal_handlers(fuse_get_session(fs)) == 0) {
      // Told, and done with: what follows goes to standard error.
      const bool told = write(STDOUT_FILENO, "mounted\n", 8) == 8;
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
      }
      if (told) status = fuse_loop(fs) == 0 ? 0 : 1;
      fuse_remove_signal_handlers(fuse_get_session(fs));
    }
    fuse_unmount(fs);
  }
  fuse_destroy(fs);
  fuse_opt_free_args(&args);
  return status;
}
