/*
 * Collects a statement's text in the logger's stream and writes it from the destructor as one
 * line: UTC time, thread id, level, message, then source file and line. The threshold is shared by
 * all threads and is tested by the logging macros, not here, so a Logger constructed directly
 * always writes.
 */
#include "netkit/logging.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include "netkit/timestamp.h"

namespace netkit {

namespace {
// Relaxed access is enough because the level guards no other data; a change may reach other
// threads slightly later.
std::atomic<Logger::Level> g_level{Logger::kInfo};
const char* const kLevelNames[Logger::kNumLevels] = {"DEBUG", "INFO ", "WARN ", "ERROR"};
}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp(static_cast<int64_t>(ts.tv_sec) * kMicroSecondsPerSecond + ts.tv_nsec / 1000);
}

Logger::Level Logger::logLevel() { return g_level.load(std::memory_order_relaxed); }
void Logger::setLogLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }

Logger::Logger(Level level, const char* file, int line) : level_(level), file_(file), line_(line) {}

Logger::~Logger() {
  const int64_t us = Timestamp::now().microSecondsSinceEpoch();
  // Splits the time for printing: 1500000 microseconds give second 1 and the fraction 500000.
  const time_t secs = static_cast<time_t>(us / Timestamp::kMicroSecondsPerSecond);
  tm utc{};
  gmtime_r(&secs, &utc);
  char head[64];
  std::snprintf(head, sizeof head, "%04d%02d%02d %02d:%02d:%02d.%06d %ld ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(us % Timestamp::kMicroSecondsPerSecond),
                static_cast<long>(syscall(SYS_gettid)));
  // Only the part after the last slash is printed, so src/buffer.cc becomes buffer.cc.
  const char* base = std::strrchr(file_, '/');
  std::string record = head;
  record += kLevelNames[level_];
  record += ' ';
  record += stream_.str();
  record += " - ";
  record += base ? base + 1 : file_;
  record += ':';
  record += std::to_string(line_);
  record += '\n';
  // One write per record so that lines of several threads do not interleave.
  std::fwrite(record.data(), 1, record.size(), stdout);
  std::fflush(stdout);
}

}  // namespace netkit
