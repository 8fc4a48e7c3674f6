// A named thread. A started thread that is never joined is detached when the
// object goes away and runs on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace netkit {

class Thread {
 public:
  using ThreadFunc = std::function<void()>;

  explicit Thread(ThreadFunc func, std::string name = std::string());
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void start();
  void join();
  bool started() const { return thread_.joinable() || joined_; }
  const std::string& name() const { return name_; }

 private:
  ThreadFunc func_;
  std::string name_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace netkit
