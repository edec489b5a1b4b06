#ifndef HYPHAE_ERROR_H_
#define HYPHAE_ERROR_H_

#include <string>
#include <string_view>

// The result of an operation that can fail. Success carries no message.
// Every message is formed by the functions below, so that a failure of the
// system reads the same wherever it is reported.
struct Error {
  bool failed = false;
  int code = 0;  // the system's errno, 0 when the message alone says why
  std::string message;

  explicit operator bool() const { return failed; }

  // A failure the tool itself states, such as a reader's.
  static Error fail(std::string message);
  // The system's failure `code`: its message is the system's own.
  static Error system(int code);
  // The same failure, said of one operation on one path:
  // "OPERATION PATH: MESSAGE".
  Error of(std::string_view operation, std::string_view path) const;
};

#endif  // HYPHAE_ERROR_H_
