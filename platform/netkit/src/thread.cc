/*
 * Runs a function on a named std::thread that begins with start(), not with the constructor, and
 * logs exceptions that escape it. Without join() the thread runs on, detached.
 */
#include "netkit/thread.h"

#include <exception>

#include <pthread.h>

#include "netkit/logging.h"

namespace netkit {

Thread::Thread(ThreadFunc func, std::string name) : func_(std::move(func)), name_(std::move(name)) {}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

void Thread::start() {
  if (thread_.joinable() || joined_) return;
  // The copies of func_ and name_ let a detached thread outlive this object.
  thread_ = std::thread([func = func_, name = name_] {
    // The kernel keeps at most 15 bytes of a thread name.
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      func();
    } catch (const std::exception& e) {
      NETKIT_LOG_ERROR << "thread " << name << " ended by exception: " << e.what();
    } catch (...) {
      NETKIT_LOG_ERROR << "thread " << name << " ended by unknown exception";
    }
  });
}

void Thread::join() {
  if (thread_.joinable()) {
    thread_.join();
    joined_ = true;
  }
}

}  // namespace netkit
