// The metadata reader alone, outside the walk: what one document costs it.
//
//   reader_cost memory CASE N
//       builds the document CASE with N elements (or N bytes of string),
//       reads it onto an empty record and prints one line: the case, the
//       document's size, the peak resident memory the read added over the
//       document and that as a multiple of the size, the time the read
//       took, and its result.
//   reader_cost loop ROUNDS FILE...
//       reads every FILE ROUNDS times, a file named "m.json" as a revision
//       and any other as a hypha, and prints how many reads failed: the
//       loop to count instructions of under callgrind.
//
// bench/reader_cost.sh builds this and runs every case.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "devav.h"

namespace {

// A line of /proc/self/status in kB, such as VmRSS (resident now) or VmHWM
// (the peak), or -1.
long statusKilobytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Starts the peak over from what is resident now, so that building the
// document does not count.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A document: its head, N copies of its element joined by `separator`, its
// tail, put together in a string of exactly its size, so that building it
// touches no more memory than it holds.
std::string repeated(std::string_view head, std::string_view element,
                     std::string_view separator, std::string_view tail,
                     size_t n) {
  std::string document;
  document.reserve(head.size() + n * element.size() +
                   (n ? n - 1 : 0) * separator.size() + tail.size());
  document.append(head);
  for (size_t i = 0; i < n; i++) {
    if (i) document.append(separator);
    document.append(element);
  }
  document.append(tail);
  return document;
}

struct MemoryCase {
  const char* name;
  bool hypha;  // read as an "mm.json", else as an "m.json"
  std::function<std::string(size_t)> build;
};

const MemoryCase kMemoryCases[] = {
    {"revisions-empty-objects", true,
     [](size_t n) {
       return repeated(R"({"Revisions":[)", "{}", ",", "]}", n);
     }},
    {"revisions-null", true,
     [](size_t n) {
       return repeated(R"({"Revisions":[)", "null", ",", "]}", n);
     }},
    {"revisions-one-with-tags", true,
     [](size_t n) {
       return repeated(R"({"Revisions":[{"tags":[)", R"("")", ",", "]}]}", n);
     }},
    {"children-empty", true,
     [](size_t n) {
       return repeated(R"({"ChildrenNames":[)", R"("")", ",", "]}", n);
     }},
    {"children-null", true,
     [](size_t n) {
       return repeated(R"({"ChildrenNames":[)", "null", ",", "]}", n);
     }},
    {"tags-empty", false,
     [](size_t n) { return repeated(R"({"tags":[)", R"("")", ",", "]}", n); }},
    {"tags-null", false,
     [](size_t n) { return repeated(R"({"tags":[)", "null", ",", "]}", n); }},
    // Sixteen bytes: past what a string holds without a buffer of its own.
    {"tags-16-bytes", false,
     [](size_t n) {
       return repeated(R"({"tags":[)", R"("abcdefghijklmnop")", ",", "]}", n);
     }},
    {"nested-arrays-ignored", true,
     [](size_t n) {
       return repeated(R"({"x":)", "[", "", "", n) + std::string(n, ']') + "}";
     }},
    {"nested-objects-ignored", true,
     [](size_t n) {
       return repeated(R"({"x":)", R"({"a":)", "", "", n) + "1" +
              std::string(n, '}') + "}";
     }},
    {"string-plain", false,
     [](size_t n) { return repeated(R"({"comment":")", "a", "", R"("})", n); }},
    {"string-escapes", false,
     [](size_t n) {
       return repeated(R"({"comment":")", R"(\n)", "", R"("})", n);
     }},
    {"string-unicode-escapes", false,
     [](size_t n) {
       return repeated(R"({"comment":")", R"(\u00e9)", "", R"("})", n);
     }},
    // Each byte that is not UTF-8 becomes the three bytes of U+FFFD.
    {"string-invalid-utf8", false,
     [](size_t n) {
       return repeated(R"({"comment":")", "\x80", "", R"("})", n);
     }},
    {"key-escapes-ignored", false,
     [](size_t n) { return repeated(R"({")", R"(\u0061)", "", R"(":1})", n); }},
};

int memory(const char* name, size_t n) {
  for (const MemoryCase& c : kMemoryCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    const std::string document = c.build(n);
    if (!resetPeak()) {
      std::fprintf(stderr, "reader_cost: cannot reset the peak memory\n");
      return 1;
    }
    const long before = statusKilobytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    Error error;
    if (c.hypha) {
      Devav devav;
      error = readDevav(document, devav);
    } else {
      Revision revision;
      error = readRevision(document, revision);
    }
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    const long added = statusKilobytes("VmHWM") - before;
    std::printf("%-26s %10zu bytes  peak +%8.1f MB  %6.2fx  %7.3f s  %s\n",
                name, document.size(), added / 1024.0,
                added * 1024.0 / static_cast<double>(document.size()),
                took.count(), error ? error.message.c_str() : "ok");
    return 0;
  }
  std::fprintf(stderr, "reader_cost: no case named %s\n", name);
  return 2;
}

int loop(long rounds, int count, char** files) {
  struct Document {
    std::string bytes;
    bool revision;
  };
  std::vector<Document> documents;
  for (int i = 0; i < count; i++) {
    std::ifstream in(files[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "reader_cost: cannot read %s\n", files[i]);
      return 1;
    }
    const std::string_view path = files[i];
    documents.push_back({std::string(std::istreambuf_iterator<char>(in), {}),
                         path == "m.json" || path.ends_with("/m.json")});
  }
  Devav devav;
  Revision revision;
  long failed = 0;
  for (long r = 0; r < rounds; r++) {
    for (const Document& d : documents) {
      Error error;
      if (d.revision) {
        clear(revision);
        error = readRevision(d.bytes, revision);
      } else {
        clear(devav);
        error = readDevav(d.bytes, devav);
      }
      failed += error.failed;
    }
  }
  std::printf("%zu documents, %ld rounds, %ld failed reads\n", documents.size(),
              rounds, failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every large block is mapped on its own and given back when freed, so
  // that what the document's making freed is not there for the read to
  // reuse unseen.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc == 4 && std::strcmp(argv[1], "memory") == 0) {
    return memory(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc >= 3 && std::strcmp(argv[1], "loop") == 0) {
    return loop(std::atol(argv[2]), argc - 3, argv + 3);
  }
  std::fprintf(stderr,
               "usage: reader_cost memory CASE N\n"
               "       reader_cost loop ROUNDS FILE...\n");
  return 2;
}
