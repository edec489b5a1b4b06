#ifndef HYPHAE_PATHS_H_
#define HYPHAE_PATHS_H_

// Lexical path operations.

#include <string>
#include <string_view>

// Whether clean() would leave the path as it is.
bool isClean(std::string_view path);

std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir(std::string_view path);
std::string base(std::string_view path);

// join(path, name) written over `out`, for a `path` that is clean or "." and
// a plain entry name (no slash, not "." or ".."), as the walk makes them:
// then joining only appends, and the walk, which knows both, saves checking
// them again on every hypha.
void joinName(std::string& out, std::string_view path, std::string_view name);

#endif  // HYPHAE_PATHS_H_
