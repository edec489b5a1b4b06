// Fuzz target for the lexical path operations, the hypha names derived from
// the content root, the two classifications of entry names and the reading
// of revision numbers.
//
// The input is split at its NUL bytes into a content root, a path and a
// second path or name (the last part keeps any further NUL bytes); without a
// NUL byte the whole input is both root and path. Every result is held
// against a plain second implementation written here, and against the
// properties the walk relies on: cleaning is idempotent and never empty,
// join is cleaning of the concatenation, dir and base are never empty,
// names are valid UTF-8, empty for the root and for paths outside it and
// otherwise begin with "/", and a plain name joined to the root is named
// "/" followed by that name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "check.h"
#include "io/rules.h"
#include "walk.h"

namespace {

using fuzzcheck::isValidUtf8;
using fuzzcheck::quoted;
using fuzzcheck::repairedUtf8;

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos
                                         ? std::string_view::npos
                                         : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Cleaning with a stack of elements.
std::string plainClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : elements(path)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string plainDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return plainClean(path.substr(0, slash + 1));
}

std::string plainBase(std::string_view path) {
  if (path.empty()) return ".";
  size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return "/";
  path = path.substr(0, last + 1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// The name of `path` below `root`, both cleaned first: "" for the root itself
// and for every path that does not lie below it.
std::string plainName(std::string_view rootGiven, std::string_view pathGiven) {
  const std::string root = plainClean(rootGiven);
  const std::string path = plainClean(pathGiven);
  std::string name;
  if (path == root) {
    name = "";
  } else if (root == ".") {
    // Every relative path lies below ".", except ".." and what is under it.
    if (path[0] != '/' && elements(path)[0] != "..") name = "/" + path;
  } else if (root == "/") {
    if (path[0] == '/') name = path;
  } else if (path.size() > root.size() &&
             path.compare(0, root.size(), root) == 0 &&
             path[root.size()] == '/') {
    // A clean path has ".." elements only at its start: below a root made of
    // ".." elements alone, the rest must not climb further.
    std::string_view rest = std::string_view(path).substr(root.size() + 1);
    if (elements(rest)[0] != "..") name = path.substr(root.size());
  }
  return repairedUtf8(name);
}

bool plainMatchedRev(std::string_view name) {
  return name.find_first_of("0123456789") != std::string_view::npos;
}

bool plainMatchedDevav(std::string_view name) {
  static const std::string_view kExcluded("\t\n\f\r 0123456789:/?&\\");
  return name.find_first_not_of(kExcluded) != std::string_view::npos;
}

int64_t plainRevisionId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  const int64_t bound = negative ? INT64_MIN : INT64_MAX;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return bound;
  }
  const __int128 v =
      negative ? -static_cast<__int128>(value) : static_cast<__int128>(value);
  if (v < INT64_MIN || v > INT64_MAX) return bound;
  return static_cast<int64_t>(v);
}

bool plainElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." &&
         e.find('/') == std::string_view::npos;
}

std::string context(std::string_view what, std::string_view input,
                    std::string_view got, std::string_view want) {
  return std::string(what) + " " + quoted(input) + "\n got: " + quoted(got) +
         "\nwant: " + quoted(want) + "\nroot: " + quoted(rootWikiDir);
}

void checkPath(std::string_view p) {
  const std::string c = clean(p);
  CHECK_MSG(c == plainClean(p), context("clean", p, c, plainClean(p)));
  CHECK(!c.empty());
  CHECK_MSG(clean(c) == c, context("clean twice", p, clean(c), c));

  const std::string d = dir(p);
  CHECK_MSG(d == plainDir(p), context("dir", p, d, plainDir(p)));
  CHECK(!d.empty());
  const std::string b = base(p);
  CHECK_MSG(b == plainBase(p), context("base", p, b, plainBase(p)));
  CHECK(!b.empty());

  CHECK_MSG(matchedRev(p) == plainMatchedRev(p), quoted(p));
  CHECK_MSG(matchedDevav(p) == plainMatchedDevav(p), quoted(p));
  const int64_t id = parseRevisionId(p);
  CHECK_MSG(id == plainRevisionId(p),
            quoted(p) + " read as " + std::to_string(id));
}

void checkJoin(std::string_view a, std::string_view b) {
  const std::string joined = join(a, b);
  std::string concatenated(a);
  concatenated += '/';
  concatenated += b;
  const std::string want = clean(concatenated);
  CHECK_MSG(joined == want, context("join", concatenated, joined, want));
  CHECK_MSG(joined == plainClean(concatenated),
            context("join", concatenated, joined, plainClean(concatenated)));
}

void checkName(std::string_view path) {
  const std::string name = devavName(path);
  CHECK_MSG(isValidUtf8(name), context("devavName", path, name, ""));
  CHECK_MSG(
      name.empty() || name[0] == '/',
      context("devavName", path, name, "\"\" or a name beginning with /"));
  const std::string want = plainName(rootWikiDir, path);
  CHECK_MSG(name == want, context("devavName", path, name, want));
  // The path is cleaned before it is compared with the root.
  const std::string cleaned = clean(path);
  CHECK_MSG(devavName(cleaned) == name,
            context("devavName of the cleaned path", cleaned,
                    devavName(cleaned), name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view root = input, a = input, b;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    root = input.substr(0, nul);
    a = input.substr(nul + 1);
    if (size_t second = a.find('\0'); second != std::string_view::npos) {
      b = a.substr(second + 1);
      a = a.substr(0, second);
    }
  }

  for (std::string_view p : {root, a, b}) checkPath(p);
  checkPath(std::string(a) + "/" + std::string(b));
  checkPath("/" + std::string(a));
  checkPath(std::string(a) + "/");

  const std::string cleanRoot = clean(root), cleanA = clean(a);
  checkJoin(a, b);
  checkJoin(root, a);
  checkJoin(cleanRoot, a);
  checkJoin(cleanRoot, b);
  checkJoin(cleanA, b);
  checkJoin(b, a);

  rootWikiDir = std::string(root);
  const std::string joinedA = join(root, a), joinedAB = join(joinedA, b);
  const std::vector<std::string> paths = {std::string(root),
                                          std::string(a),
                                          std::string(b),
                                          joinedA,
                                          join(root, b),
                                          joinedAB,
                                          dir(joinedA),
                                          dir(joinedAB),
                                          dir(root),
                                          dir(a),
                                          cleanRoot + "/" + std::string(a)};
  std::vector<std::string> names;
  for (const std::string& p : paths) {
    checkName(p);
    names.push_back(devavName(p));
  }

  // The root itself has the empty name, however it is spelled.
  CHECK_MSG(devavName(root).empty(),
            context("devavName", root, devavName(root), ""));
  CHECK(devavName(cleanRoot).empty());
  CHECK(devavName(cleanRoot + "/").empty());

  // A plain name joined to the root is named "/" and that name, and the
  // parent of such a hypha is the root, with the empty name.
  const std::string baseA = base(a);
  std::vector<std::string_view> plain;
  for (std::string_view e : {a, b, std::string_view(baseA)}) {
    if (plainElement(e)) plain.push_back(e);
  }
  for (std::string_view e : plain) {
    const std::string p = join(cleanRoot, e);
    const std::string want = "/" + repairedUtf8(e);
    CHECK_MSG(devavName(p) == want,
              context("devavName", p, devavName(p), want));
    CHECK_MSG(devavName(dir(p)).empty(),
              context("devavName", dir(p), devavName(dir(p)), ""));
    for (std::string_view f : plain) {
      const std::string q = join(p, f);
      const std::string wantQ = want + "/" + repairedUtf8(f);
      CHECK_MSG(devavName(q) == wantQ,
                context("devavName", q, devavName(q), wantQ));
      CHECK_MSG(devavName(dir(q)) == want,
                context("devavName", dir(q), devavName(dir(q)), want));
    }
  }

  // Names come from the cleaned root: any spelling of the same root gives
  // the same names.
  std::vector<std::string> spellings = {cleanRoot};
  if (!root.empty()) {
    spellings.push_back(std::string(root) + "/");
    if (root[0] != '/') spellings.push_back("./" + std::string(root));
  }
  for (const std::string& spelling : spellings) {
    rootWikiDir = spelling;
    for (size_t i = 0; i < paths.size(); i++) {
      CHECK_MSG(devavName(paths[i]) == names[i],
                context("devavName", paths[i], devavName(paths[i]), names[i]));
    }
  }
  return 0;
}
