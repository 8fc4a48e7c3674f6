// Input buffer of a connection: bytes received and not yet consumed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace netkit {

class Buffer {
 public:
  Buffer() = default;

  size_t readableBytes() const { return write_ - read_; }
  // First readable byte; valid until the buffer is changed.
  const char* peek() const { return data_.data() + read_; }
  const char* beginWrite() const { return data_.data() + write_; }

  // First CR LF at or after start (a position within the readable bytes),
  // nullptr when there is none.
  const char* findCRLF() const { return findCRLF(peek()); }
  const char* findCRLF(const char* start) const;

  // Consumes len readable bytes (all of them when len is larger).
  void retrieve(size_t len);
  // Consumes everything before end, a position within the readable bytes.
  void retrieveUntil(const char* end);
  void retrieveAll() { read_ = write_ = 0; }
  std::string retrieveAllAsString();

  void append(const char* data, size_t len);
  void append(const std::string& s) { append(s.data(), s.size()); }

 private:
  std::vector<char> data_;
  size_t read_ = 0;
  size_t write_ = 0;
};

}  // namespace netkit
