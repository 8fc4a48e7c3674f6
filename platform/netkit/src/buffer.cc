/*
 * Holds the unread bytes between read_ and write_ in one vector: append() extends the range at the
 * back and the retrieve calls shorten it from the front. Consumed space is reclaimed once
 * everything is read or the free tail is too short.
 */
#include "netkit/buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace netkit {

const char* Buffer::findCRLF(const char* start) const {
  const char* end = beginWrite();
  if (start < peek() || start > end) return nullptr;
  static const char kCRLF[] = "\r\n";
  const char* hit = std::search(start, end, kCRLF, kCRLF + 2);
  // A trailing CR whose LF has not arrived counts as no match.
  return hit == end ? nullptr : hit;
}

void Buffer::retrieve(size_t len) {
  if (len >= readableBytes()) {
    retrieveAll();
  } else {
    read_ += len;
  }
}

void Buffer::retrieveUntil(const char* end) {
  assert(end >= peek() && end <= beginWrite());
  retrieve(static_cast<size_t>(end - peek()));
}

std::string Buffer::retrieveAllAsString() {
  std::string s(peek(), readableBytes());
  retrieveAll();
  return s;
}

void Buffer::append(const char* data, size_t len) {
  if (len == 0) return;
  // With size 10, read_ 6 and write_ 9, adding 5 bytes moves 3 to the front and then fits without
  // growing.
  if (data_.size() - write_ < len) {
    // Move the unread bytes to the front before growing.
    const size_t readable = readableBytes();
    if (read_ > 0) {
      std::memmove(data_.data(), data_.data() + read_, readable);
      read_ = 0;
      write_ = readable;
    }
    if (data_.size() - write_ < len) data_.resize(write_ + len);
  }
  std::memcpy(data_.data() + write_, data, len);
  write_ += len;
}

}  // namespace netkit
