/*
 * Runs handlers from one io_context on the constructing thread until quit() stops it. Other
 * threads hand work over through the context's queue, while repeating timers re-arm themselves
 * after each callback. Exceptions from callbacks are logged, and neither the loop nor a timer ends
 * because of them.
 */
#include "netkit/event_loop.h"

#include <chrono>
#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "netkit/logging.h"

namespace netkit {

struct EventLoop::RepeatingTimer : std::enable_shared_from_this<RepeatingTimer> {
  RepeatingTimer(boost::asio::io_context& io, std::chrono::steady_clock::duration every,
                 Functor cb)
      : timer(io), interval(every), callback(std::move(cb)) {}

  void schedule() {
    // Deadlines advance by whole intervals so that a slow callback does not
    // make the timer drift.
    timer.expires_at(timer.expiry() + interval);
    // The handler's shared reference keeps the timer alive while it waits, since the TimerId holds
    // only a weak one. Once a handler returns without re-arming, the timer is freed.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->cancelled) return;
      try {
        self->callback();
      } catch (const std::exception& e) {
        NETKIT_LOG_ERROR << "timer callback failed: " << e.what();
      }
      self->schedule();
    });
  }

  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  Functor callback;
  bool cancelled = false;
};

EventLoop::EventLoop() : thread_(std::this_thread::get_id()) {}

EventLoop::~EventLoop() {
  // Pending handlers (timers, connections) are destroyed with the context.
}

void EventLoop::abortNotInLoopThread() const {
  {
    // The temporary logger writes its record at the end of this statement, so the line is out
    // before abort().
    NETKIT_LOG_ERROR << "EventLoop " << static_cast<const void*>(this)
                     << " used off its thread; it runs on thread " << thread_;
  }
  std::abort();
}

void EventLoop::loop() {
  assertInLoopThread();
  // Without the guard, run() would return as soon as no handler or timer was pending.
  auto guard = boost::asio::make_work_guard(io_);
  while (!quit_.load()) {
    try {
      io_.run();
      // A normal return means the context was stopped; after an exception, run() is entered again
      // instead.
      break;
    } catch (const std::exception& e) {
      // A throwing callback must not end the loop thread.
      NETKIT_LOG_ERROR << "event loop callback failed: " << e.what();
    }
  }
}

void EventLoop::quit() {
  quit_.store(true);
  io_.stop();
}

void EventLoop::runInLoop(Functor cb) {
  if (isInLoopThread()) {
    cb();
  } else {
    queueInLoop(std::move(cb));
  }
}

void EventLoop::queueInLoop(Functor cb) { boost::asio::post(io_, std::move(cb)); }

TimerId EventLoop::runEvery(double interval, Functor cb) {
  auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  if (every <= std::chrono::steady_clock::duration::zero()) every = std::chrono::milliseconds(1);
  auto timer = std::make_shared<RepeatingTimer>(io_, every, std::move(cb));
  // schedule() adds one interval to this expiry, so an interval of 0.5 s fires at 0.5, 1.0 and 1.5
  // s from now.
  timer->timer.expires_at(std::chrono::steady_clock::now());
  timer->schedule();
  return TimerId(std::weak_ptr<void>(std::static_pointer_cast<void>(timer)));
}

void EventLoop::cancel(const TimerId& id) {
  auto timer = std::static_pointer_cast<RepeatingTimer>(id.timer_.lock());
  if (!timer) return;
  // Cancelling the wait cannot recall a handler that is already queued, so the flag stops that
  // one. It also ends a timer cancelled from its own callback, which is re-armed once more and
  // then returns without calling back.
  timer->cancelled = true;
  timer->timer.cancel();
}

}  // namespace netkit
