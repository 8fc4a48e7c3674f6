#include "subscriber.h"

#include <errno.h>
#include <pthread.h>
#include <http_parser.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <new>

#include "InetSockUtil.h"
#include "timeutil.h"
#include "unique_fd.h"

namespace {

// A deadline on the wall clock. A client may ask for a far-off end (year
// 9999), which the clock's nanosecond count cannot hold; waiting ten years at
// most is the same, since every waiter re-checks when it wakes.
std::chrono::system_clock::time_point WallClock(time_t t) {
  const time_t limit = AddSeconds(time(nullptr), 10LL * 365 * 86400);
  return std::chrono::system_clock::from_time_t(t < limit ? t : limit);
}

void ReleaseFreePages() {
#if defined(__GLIBC__) && !defined(__UCLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

// ---- Subscriber ------------------------------------------------------------

Subscriber::Subscriber(const std::string& topic, time_t seconds, bool relative, time_t* now)
    : m_id(0), m_topic(topic), m_terminationTime(0), m_active(true) {
  time_t t = time(nullptr);
  if (now != nullptr) *now = t;
  if (relative) {
    m_terminationTime = AddSeconds(t, seconds);
  } else if (t < seconds) {
    m_terminationTime = seconds;
  } else {
    m_active = false;
  }
}

// A long backlog leaves many small free blocks behind; whole free pages go
// back to the system, so that memory returns once such subscriptions end.
Subscriber::~Subscriber() {
  const size_t backlog = m_queue.size();
  m_queue.clear();
  if (backlog >= kMaxQueued / 4) ReleaseFreePages();
}

bool Subscriber::Enqueue(const OnvifNotificationMsgPtr& msg) {
  if (!m_active.load()) return false;
  OnvifNotificationMsgPtr dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (m_queue.size() >= kMaxQueued) {
    dropped = std::move(m_queue.front());
    m_queue.pop_front();
  }
  m_queue.push_back(msg);
  m_queueCond.notify_all();
  return true;
}

void Subscriber::WakeWaiters() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_queueCond.notify_all();
}

void Subscriber::Terminate() {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_active = false;
  }
  // The state lock is released first: the delivery thread takes the queue
  // lock before the state lock.
  WakeWaiters();
}

bool Subscriber::Renew(time_t t, bool relative, time_t* now, time_t* termination) {
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_active) return false;
    time_t n = time(nullptr);
    if (now != nullptr) *now = n;
    if (relative) {
      t = AddSeconds(n, t);
    } else if (n >= t) {
      m_active = false;
      ended = true;
    }
    if (!ended) {
      m_terminationTime = t;
      if (termination != nullptr) *termination = t;
    }
  }
  if (ended) {
    WakeWaiters();
    return false;
  }
  // A delivery thread waiting for the old termination time re-reads it.
  WakeWaiters();
  return true;
}

size_t Subscriber::QueueLength() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queue.size();
}

// ---- PullPointNotificationSubscriber ---------------------------------------

PullPointNotificationSubscriber::PullPointNotificationSubscriber(const std::string& topic,
                                                                 time_t seconds, bool relative,
                                                                 time_t* now)
    : Subscriber(topic, seconds, relative, now), m_keepAlive(false) {
  if (seconds == 0) {
    time_t t = time(nullptr);
    if (now != nullptr) *now = t;
    m_keepAlive = true;
    m_terminationTime = t + 10;
    m_active = true;
  }
}

PullPointNotificationSubscriber::~PullPointNotificationSubscriber() { Terminate(); }

bool PullPointNotificationSubscriber::PullMessages(int timeout, int limit, std::string& body) {
  // The wait is measured from here on the monotonic clock: the wall clock's
  // whole seconds would cut it short, and setting the clock would bend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  time_t now;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_active) return false;
    now = time(nullptr);
    if (m_keepAlive) m_terminationTime = AddSeconds(now, timeout + 10LL);
    if (m_terminationTime.load() <= now) {
      m_active = false;
    }
  }
  if (!m_active) {
    WakeWaiters();
    return false;
  }

  std::vector<OnvifNotificationMsgPtr> messages;
  {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_queue.empty()) {
      // Waits for a notification, the end of the subscription or the timeout;
      // the predicate keeps a spurious wake-up from ending the wait early.
      m_queueCond.wait_until(lock, deadline,
                             [this] { return !m_queue.empty() || !m_active.load(); });
    }
    if (!m_active.load()) return false;
    size_t count = limit > 0 ? std::min(static_cast<size_t>(limit), m_queue.size()) : 0;
    messages.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      messages.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
  }
  BuildPullMessagesResponse(m_terminationTime.load(), messages, body);
  return true;
}

// ---- BasicNotificationSubscriber -------------------------------------------

BasicNotificationSubscriber::BasicNotificationSubscriber(const std::string& topic,
                                                         time_t seconds, bool relative,
                                                         const std::string& consumerAddress,
                                                         time_t* now)
    : Subscriber(topic, seconds, relative, now),
      m_port(80),
      m_path("/"),
      m_family(-1),
      m_started(false) {
  if (relative && seconds == 0) {
    // No lifetime asked for: the default one, renewable as any other.
    time_t t = time(nullptr);
    if (now != nullptr) *now = t;
    m_terminationTime = AddSeconds(t, kDefaultLifetime);
    m_active = true;
  }
  if (!consumerAddress.empty()) {
    m_address = consumerAddress;
    std::string text = consumerAddress;
    size_t pct = consumerAddress.find('%');
    size_t bracket = consumerAddress.find(']');
    if (pct != std::string::npos && bracket != std::string::npos && pct < bracket) {
      m_zone = consumerAddress.substr(pct + 1, bracket - pct - 1);
      text = consumerAddress.substr(0, pct) + consumerAddress.substr(bracket);
    }
    struct http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(text.data(), text.size(), 0, &url) != 0) {
      fprintf(stderr, "%s, %s: Parse URL error: %s.\n", "subscriber",
              "BasicNotificationSubscriber", text.c_str());
    } else {
      auto field = [&](int f) {
        return text.substr(url.field_data[f].off, url.field_data[f].len);
      };
      if (url.field_set & (1 << UF_HOST)) m_host = field(UF_HOST);
      if (url.field_set & (1 << UF_PORT)) m_port = url.port;
      if (url.field_set & (1 << UF_PATH)) m_path = field(UF_PATH);
      if (url.field_set & (1 << UF_QUERY)) m_path += "?" + field(UF_QUERY);
      if (m_host.find(':') != std::string::npos) {
        m_family = AF_INET6;
      } else if (m_host.find('.') != std::string::npos) {
        m_family = AF_INET;
      }
    }
  }
}

// Runs on whichever thread drops the last reference: a request thread for a
// subscriber whose thread never started, else its own delivery thread.
BasicNotificationSubscriber::~BasicNotificationSubscriber() { Terminate(); }

bool BasicNotificationSubscriber::Start() {
  if (m_started) return true;
  std::shared_ptr<BasicNotificationSubscriber> self = weak_from_this().lock();
  if (!self) return false;
  // Ours until the thread starts; from then on the thread's (it frees it).
  std::unique_ptr<std::shared_ptr<BasicNotificationSubscriber>> arg(
      new (std::nothrow) std::shared_ptr<BasicNotificationSubscriber>(std::move(self)));
  int rc = ENOMEM;
  if (arg != nullptr) {
    pthread_attr_t attr;
    rc = pthread_attr_init(&attr);
    if (rc == 0) {
      rc = pthread_attr_setstacksize(&attr, kThreadStackSize);
      if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      if (rc == 0) rc = pthread_create(&thread, &attr, &DeliveryThreadMain, arg.get());
      pthread_attr_destroy(&attr);
    }
  }
  if (rc != 0) {
    fprintf(stderr, "ERROR: return code from pthread_create() is %d\n", rc);
    return false;
  }
  // The running thread took the argument over.
  static_cast<void>(arg.release());
  m_started = true;
  return true;
}

void* BasicNotificationSubscriber::DeliveryThreadMain(void* self) {
  std::unique_ptr<std::shared_ptr<BasicNotificationSubscriber>> owner(
      static_cast<std::shared_ptr<BasicNotificationSubscriber>*>(self));
  // The thread must not die of an exception (memory running out while a
  // Notify is built): the subscription then ends without further delivery.
  try {
    (*owner)->wait_notification_loop();
  } catch (const std::exception& e) {
    fprintf(stderr, "%s, %s: %s\n", "subscriber", "wait_notification_loop", e.what());
    (*owner)->Terminate();
  }
  return nullptr;
}

std::string BasicNotificationSubscriber::ConnectHost() const {
  if (m_family == AF_INET6 && !m_zone.empty()) return m_host + "%eth0";
  return m_host;
}

std::string BasicNotificationSubscriber::RequestHeader(size_t bodyLength) const {
  // Built whole, so a long consumer path is sent as the client gave it.
  std::string hostHeader = m_family == AF_INET6 ? "[" + m_host + "]" : m_host;
  std::string header;
  header.reserve(128 + m_path.size() + hostHeader.size());
  header += "POST ";
  header += m_path;
  header += " HTTP/1.1\r\nHost: ";
  header += hostHeader;
  header += ":";
  header += std::to_string(m_port);
  header += "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: ";
  header += std::to_string(bodyLength);
  header += "\r\n\r\n";
  return header;
}

void BasicNotificationSubscriber::PauseBeforeConnect() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  m_queueCond.wait_for(lock, std::chrono::seconds(1), [this] { return !m_active.load(); });
}

void BasicNotificationSubscriber::wait_notification_loop() {
  const std::string connectHost = ConnectHost();
  for (;;) {
    if (!m_active.load()) return;
    OnvifNotificationMsgPtr msg;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      bool timedOut = false;
      while (m_queue.empty() && m_active.load()) {
        if (m_queueCond.wait_until(lock, WallClock(m_terminationTime.load())) ==
                std::cv_status::timeout &&
            m_queue.empty()) {
          timedOut = true;
          break;
        }
      }
      if (timedOut) {
        std::lock_guard<std::mutex> state(m_stateMutex);
        if (time(nullptr) >= m_terminationTime.load()) m_active = false;
        continue;
      }
      if (!m_active.load()) return;
      msg = std::move(m_queue.front());
      m_queue.pop_front();
    }

    std::string body;
    BuildNotifyEnvelope(*msg, body);
    std::string header = RequestHeader(body.size());
    msg.reset();

    UniqueFd fd;
    while (!fd) {
      if (!m_active.load()) return;
      PauseBeforeConnect();
      if (!m_active.load()) return;
      fd.reset(InetUtil_Connect(m_family, connectHost.c_str(), m_port, kConnectTimeoutMs));
    }
    if (!m_active.load()) return;
    // A consumer that stops reading holds the send for this long at most.
    struct timeval limit;
    limit.tv_sec = kSendTimeoutMs / 1000;
    limit.tv_usec = (kSendTimeoutMs % 1000) * 1000;
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char*>(header.data());
    iov[0].iov_len = header.size();
    iov[1].iov_base = const_cast<char*>(body.data());
    iov[1].iov_len = body.size();
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    if (sendmsg(fd.get(), &mh, MSG_NOSIGNAL) < 0) {
      fprintf(stderr, "%s, Error sending message: %s\n", "wait_notification_loop",
              strerror(errno));
    }
  }
}

// ---- SubscriberManager -----------------------------------------------------

SubscriberManager::~SubscriberManager() { Clear(); }

bool SubscriberManager::AddSubscriber(const SubscriberPtr& subscriber) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_table.size() >= m_maxSubscriptions) return false;
  const uint32_t start = m_nextId;
  while (m_table.count(m_nextId) != 0) {
    ++m_nextId;
    if (m_nextId == start) return false;
  }
  m_table[m_nextId] = subscriber;
  subscriber->SetId(m_nextId);
  return true;
}

bool SubscriberManager::GetSubscriber(uint32_t id, SubscriberPtr& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_table.find(id);
  if (it == m_table.end()) return false;
  out = it->second;
  return true;
}

// Entries leave the table under the lock; the last reference is dropped after
// it is released, so that no subscriber is destroyed under the table's lock.
// Destroying one never waits: a push subscriber's thread holds its own
// reference and ends by itself.
bool SubscriberManager::DeleteSubscriber(uint32_t id) {
  SubscriberPtr removed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_table.find(id);
    if (it == m_table.end()) return false;
    it->second->Terminate();
    removed = std::move(it->second);
    m_table.erase(it);
  }
  return true;
}

void SubscriberManager::RemoveExpired() {
  const time_t now = time(nullptr);
  std::vector<SubscriberPtr> removed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_table.begin(); it != m_table.end();) {
      const SubscriberPtr& s = it->second;
      if (!s->IsActive() || s->GetTerminationTime() <= now) {
        s->Terminate();
        removed.push_back(std::move(it->second));
        it = m_table.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void SubscriberManager::Clear() {
  std::vector<SubscriberPtr> removed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_table) {
      entry.second->Terminate();
      removed.push_back(std::move(entry.second));
    }
    m_table.clear();
  }
}

bool SubscriberManager::NotifyAll(const OnvifNotificationMsgPtr& msg) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An ended subscription takes nothing; the next sweep removes it.
  for (auto& entry : m_table) static_cast<void>(entry.second->Enqueue(msg));
  return true;
}

bool SubscriberManager::NotifyOne(uint32_t id, const OnvifNotificationMsgPtr& msg) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_table.find(id);
  if (it == m_table.end()) return false;
  // Listed is enough: an ended subscription takes nothing until the sweep.
  static_cast<void>(it->second->Enqueue(msg));
  return true;
}

size_t SubscriberManager::Size() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_table.size();
}

void SubscriberManager::Shutdown() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_table) entry.second->Terminate();
}
