#include "base/paths.h"

// Whether cleaning would leave the path as it is. Most paths the walk makes
// are, and checking is much cheaper than rebuilding: cleaned anew here, in
// join() and for names (walk.cc), they cost 4% more instructions on
// wide-2000 (callgrind).
bool isClean(std::string_view path) {
  const size_t n = path.size();
  if (n == 0) return false;
  if (n == 1) return path[0] != '.';
  if (path[n - 1] == '/') return false;
  for (size_t i = path[0] == '/' ? 1 : 0;; i++) {
    // i is where an element starts.
    if (path[i] == '/') return false;
    if (path[i] == '.' &&
        (i + 1 == n || path[i + 1] == '/' ||
         (path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')))) {
      return false;
    }
    while (i < n && path[i] != '/') i++;
    if (i == n) return true;
  }
}

std::string clean(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const size_t n = path.size();
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer remove an element
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out += '/';
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  // Joining a plain name to a clean path only appends it.
  if (isClean(a) && isClean(b) && b.find('/') == std::string_view::npos) {
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a);
    if (a != "/") joined += '/';
    joined.append(b);
    return joined;
  }
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined += '/';
  joined.append(b);
  return clean(joined);
}

void joinName(std::string& out, std::string_view path, std::string_view name) {
  if (path == ".") {
    out.assign(name);
    return;
  }
  out.assign(path);
  if (path != "/") out += '/';
  out.append(name);
}

std::string dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}
