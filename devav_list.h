#ifndef HYPHAE_DEVAV_LIST_H_
#define HYPHAE_DEVAV_LIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "trace.h"

// Hyphae found by a scan, kept as their text forms: the trace and the final
// listing print nothing else of them, and a rendered form is a fraction of
// the size of a record with its revisions.
class DevavList {
 public:
  void append(std::string_view text);
  void append(DevavList&& other);
  void clear();
  // Empties the list; its buffers are kept for reuse only while they hold
  // no more than `kept` bytes of text.
  void clear(size_t kept);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const;
  // The text forms separated by single spaces.
  std::string_view joined() const { return joined_; }

 private:
  std::string joined_;
  std::vector<size_t> ends_;
};

// The list as one trace operand: "[", the text forms, "]".
void writeOperand(Writer& out, const DevavList& list);

#endif  // HYPHAE_DEVAV_LIST_H_
