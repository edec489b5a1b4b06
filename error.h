#ifndef HYPHAE_ERROR_H_
#define HYPHAE_ERROR_H_

#include <string>
#include <utility>

// The result of an operation that can fail. Success carries no message.
struct Error {
  bool failed = false;
  std::string message;

  static Error fail(std::string message) { return {true, std::move(message)}; }
  explicit operator bool() const { return failed; }
};

#endif  // HYPHAE_ERROR_H_
