#ifndef HYPHAE_TESTUTIL_H_
#define HYPHAE_TESTUTIL_H_

// Fixture trees for the tests: a temporary folder removed afterwards, and
// one-line helpers to fill it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TempTree {
 public:
  TempTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hyphae-test-XXXXXX")
            .string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
  }
  ~TempTree() {
    // Make everything removable again, whatever a test did to modes.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied,
             ignored);
         it != std::filesystem::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        chmod(it->path().c_str(), 0755);
      }
    }
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }

  void dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }
  // Writes a file, creating the directories above it.
  void file(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void link(const std::string& target, const std::string& relative) const {
    std::filesystem::create_directories(
        std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(target, path(relative));
  }

 private:
  std::string root_;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

struct ToolRun {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the built tool with `args` in the folder `cwd`; standard output goes to
// `outPath` when given (to test failing writes), else it is captured.
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& outPath = "") {
  TempTree capture;
  const std::string out = outPath.empty() ? capture.path("out") : outPath;
  const std::string err = capture.path("err");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(HYPHAE_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = outPath.empty() ? readWholeFile(out) : "";
  run.err = readWholeFile(err);
  return run;
}

#endif  // HYPHAE_TESTUTIL_H_
