#include "devav_list.h"

void DevavList::append(std::string_view text) {
  if (!ends_.empty()) joined_ += ' ';
  joined_ += text;
  ends_.push_back(joined_.size());
}

void DevavList::append(DevavList&& other) {
  if (ends_.empty()) {
    // Down a long chain of directories the list passes up unchanged.
    joined_.swap(other.joined_);
    ends_.swap(other.ends_);
    return;
  }
  if (other.ends_.empty()) return;
  size_t offset = joined_.size() + 1;
  joined_ += ' ';
  joined_ += other.joined_;
  for (size_t end : other.ends_) ends_.push_back(offset + end);
}

void DevavList::clear() {
  joined_.clear();
  ends_.clear();
}

void DevavList::clear(size_t kept) {
  if (joined_.capacity() <= kept) {
    clear();
    return;
  }
  std::string().swap(joined_);
  std::vector<size_t>().swap(ends_);
}

std::string_view DevavList::operator[](size_t i) const {
  size_t start = i == 0 ? 0 : ends_[i - 1] + 1;
  return std::string_view(joined_).substr(start, ends_[i] - start);
}

void writeOperand(Writer& out, const DevavList& list) {
  out.write('[');
  out.write(list.joined());
  out.write(']');
}
