#ifndef HYPHAE_DEVAV_LIST_H_
#define HYPHAE_DEVAV_LIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/trace.h"

// Hyphae found by a scan, kept as their text forms: the trace and the final
// listing print nothing else of them, and a rendered form is a fraction of
// the size of a record with its revisions.
//
// A scan goes depth first, so the hyphae found in and under a directory are
// always the last ones found, from the first found there on: one list holds
// every directory's, each as a tail of it, and none is ever copied.
class DevavList {
 public:
  void append(std::string_view text);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const;

  // The text forms from the one at `first` on, as one trace operand.
  struct Tail {
    std::string_view joined;  // separated by single spaces
  };
  Tail from(size_t first) const;

 private:
  // Where the text form at `i` begins in joined_.
  size_t startOf(size_t i) const;

  std::string joined_;
  std::vector<size_t> ends_;
};

// "[", the text forms, "]".
void writeOperand(Writer& out, DevavList::Tail tail);

#endif  // HYPHAE_DEVAV_LIST_H_
