// One event loop per thread, on Boost.Asio. Everything a loop runs (timers,
// connection callbacks, posted functions) runs on the thread that constructed it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace netkit {

// Names a repeating timer so that its owner can cancel it.
class TimerId {
 public:
  TimerId() = default;
  explicit TimerId(std::weak_ptr<void> timer) : timer_(std::move(timer)) {}

 private:
  friend class EventLoop;
  std::weak_ptr<void> timer_;
};

class EventLoop {
 public:
  using Functor = std::function<void()>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until quit(); must be called on the loop's own thread.
  void loop();
  // Safe from any thread.
  void quit();

  // Runs cb on the loop thread: at once when called there, else posted.
  void runInLoop(Functor cb);
  // Always posted, also from the loop thread.
  void queueInLoop(Functor cb);

  // Calls cb every interval seconds, the first time one interval from now.
  // Call on the loop thread (or before loop() starts).
  TimerId runEvery(double interval, Functor cb);
  // Stops a timer from runEvery; call on the loop thread. Unknown or spent ids are ignored.
  void cancel(const TimerId& id);

  bool isInLoopThread() const { return std::this_thread::get_id() == thread_; }
  // For the loop's own work: aborts, with a log line, when called on another
  // thread, since going on would race with the loop.
  void assertInLoopThread() const {
    if (!isInLoopThread()) abortNotInLoopThread();
  }

  boost::asio::io_context& context() { return io_; }

 private:
  struct RepeatingTimer;

  [[noreturn]] void abortNotInLoopThread() const;

  boost::asio::io_context io_;
  const std::thread::id thread_;
  std::atomic<bool> quit_{false};
};

}  // namespace netkit
