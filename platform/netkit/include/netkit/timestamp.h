// Microseconds since the epoch, from the system clock.
#pragma once

#include <cstdint>

namespace netkit {

class Timestamp {
 public:
  static constexpr int64_t kMicroSecondsPerSecond = 1000 * 1000;

  Timestamp() = default;
  explicit Timestamp(int64_t microSecondsSinceEpoch) : us_(microSecondsSinceEpoch) {}

  static Timestamp now();

  bool valid() const { return us_ > 0; }
  int64_t microSecondsSinceEpoch() const { return us_; }

 private:
  int64_t us_ = 0;
};

}  // namespace netkit
