#pragma once

#include <functional>
#include <memory>

#include "netkit/timestamp.h"

namespace netkit {

class Buffer;
class TcpConnection;
using TcpConnectionPtr = std::shared_ptr<TcpConnection>;

// Called when a connection comes up and again when it goes down (check connected()).
using ConnectionCallback = std::function<void(const TcpConnectionPtr&)>;
// Called with the connection's input buffer when bytes arrive; the callee
// consumes what it has used and leaves the rest for the next call.
using MessageCallback = std::function<void(const TcpConnectionPtr&, Buffer*, Timestamp)>;
using CloseCallback = std::function<void(const TcpConnectionPtr&)>;

}  // namespace netkit
