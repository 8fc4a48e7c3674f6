// Line logger: one record per statement, written whole to standard output.
//   NETKIT_LOG_INFO << conn->name() << " subscribes " << topic;
#pragma once

#include <sstream>

namespace netkit {

class Logger {
 public:
  enum Level { kDebug, kInfo, kWarn, kError, kNumLevels };

  Logger(Level level, const char* file, int line);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::ostream& stream() { return stream_; }

  static Level logLevel();
  static void setLogLevel(Level level);

 private:
  Level level_;
  // Only the pointer is kept, so the text must stay valid until the destructor reads it; a
  // __FILE__ literal does.
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

}  // namespace netkit

// The message becomes a stream chain after the else, so its operands are not evaluated below the
// current level. The empty branch keeps an else that follows in the caller from binding to this
// if.
#define NETKIT_LOG(level)                                          \
  if (::netkit::Logger::logLevel() > ::netkit::Logger::level) { \
  } else                                                          \
    ::netkit::Logger(::netkit::Logger::level, __FILE__, __LINE__).stream()
#define NETKIT_LOG_INFO NETKIT_LOG(kInfo)
#define NETKIT_LOG_WARN NETKIT_LOG(kWarn)
#define NETKIT_LOG_ERROR NETKIT_LOG(kError)
