/*
 * Forms failures from a stated text or an errno, and puts an operation and path before them.
 */
#include "base/error.h"

#include <cstring>
#include <utility>

Error Error::fail(std::string message) {
  return {true, 0, std::move(message)};
}

Error Error::system(int code) {
  return {true, code, std::strerror(code)};
}

Error Error::of(std::string_view operation, std::string_view path) const {
  std::string said;
  // The 3 counts the space, colon and space.
  said.reserve(operation.size() + path.size() + message.size() + 3);
  said.append(operation).append(" ").append(path).append(": ").append(message);
  return {true, code, std::move(said)};
}
