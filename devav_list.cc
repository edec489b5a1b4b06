#include "devav_list.h"

#include <algorithm>

void DevavList::append(std::string_view text) {
  // The list only grows, to every hypha of the tree: growing it fourfold
  // instead of twofold copies a third as much on the way.
  const size_t size = joined_.size() + 1 + text.size();
  if (size > joined_.capacity()) {
    joined_.reserve(std::max(size, 4 * joined_.capacity()));
  }
  if (!ends_.empty()) joined_ += ' ';
  joined_ += text;
  ends_.push_back(joined_.size());
}

size_t DevavList::startOf(size_t i) const {
  return i == 0 ? 0 : ends_[i - 1] + 1;
}

std::string_view DevavList::operator[](size_t i) const {
  const size_t start = startOf(i);
  return std::string_view(joined_).substr(start, ends_[i] - start);
}

DevavList::Tail DevavList::from(size_t first) const {
  // An empty tail still points into the list, never at nothing.
  const size_t start = first < ends_.size() ? startOf(first) : joined_.size();
  return {std::string_view(joined_).substr(start)};
}

void writeOperand(Writer& out, DevavList::Tail tail) {
  out.write('[');
  out.writeLasting(tail.joined);
  out.write(']');
}
