#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "notification.h"

// One subscription of the event service: its id, topic text, termination
// time, active flag and the queue of notifications not yet delivered.
class Subscriber {
 public:
  // seconds is relative to now when relative is true, else an absolute time.
  Subscriber(const std::string& topic, time_t seconds, bool relative, time_t* now);
  virtual ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Most notifications one queue holds: beyond it the oldest is dropped, so a
  // subscription nobody polls (or a push consumer that never answers) keeps a
  // bounded backlog. A client polling once a minute gets far fewer.
  static constexpr size_t kMaxQueued = 256;

  // Queues a notification; false (nothing queued) once the subscription ended.
  // A full queue drops its oldest notification first.
  [[nodiscard]] virtual bool Enqueue(const OnvifNotificationMsgPtr& msg);
  // Ends the subscription and wakes every waiter.
  virtual void Terminate();

  [[nodiscard]] bool Renew(time_t t, bool relative, time_t* now, time_t* termination);

  uint32_t GetId() const { return m_id.load(); }
  void SetId(uint32_t id) { m_id.store(id); }
  const std::string& GetTopic() const { return m_topic; }
  time_t GetTerminationTime() const { return m_terminationTime.load(); }
  bool IsActive() const { return m_active.load(); }
  size_t QueueLength();

 protected:
  // Wakes waiters on the queue; takes the queue lock so a waiter that has
  // just checked its condition cannot miss the signal.
  void WakeWaiters();

  std::atomic<uint32_t> m_id;
  const std::string m_topic;
  // Serialises the changes of the termination time and the active flag
  // (Renew, Terminate, the end of a wait); they are read without it by the
  // table's sweep, Enqueue and the delivery loop. Taken after m_queueMutex.
  std::mutex m_stateMutex;
  std::atomic<time_t> m_terminationTime;
  std::atomic<bool> m_active;
  // Guards m_queue; m_queueCond is waited on with it.
  std::mutex m_queueMutex;
  std::list<OnvifNotificationMsgPtr> m_queue;
  std::condition_variable m_queueCond;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

// Pull-point subscription: notifications wait until PullMessages fetches them.
class PullPointNotificationSubscriber : public Subscriber {
 public:
  PullPointNotificationSubscriber(const std::string& topic, time_t seconds, bool relative,
                                  time_t* now);
  ~PullPointNotificationSubscriber() override;

  // Waits up to timeout seconds (on the monotonic clock, from the call) for
  // notifications and appends the
  // PullMessagesResponse with at most limit of them to body.
  [[nodiscard]] bool PullMessages(int timeout, int limit, std::string& body);

  bool IsKeepAlive() const { return m_keepAlive; }

 private:
  bool m_keepAlive;
};

// Push subscription: a thread of its own posts every notification as a
// Notify request to the consumer address.
//
// The thread holds a reference to its subscriber and is never joined: a
// subscription that ends leaves the table at once, and its thread finishes on
// its own after the step it is in (each connect and send has a time limit).
// So no request ever waits for a consumer that does not answer.
class BasicNotificationSubscriber : public Subscriber,
                                    public std::enable_shared_from_this<BasicNotificationSubscriber> {
 public:
  // Stack of a delivery thread. The loop's deepest path (name resolution and a
  // diagnostic on unbuffered stderr) stays well inside it; a camera holds
  // thousands of these, so the default 8 MB stacks would not fit in a 32-bit
  // address space.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kThreadStackSize = 1024 * 1024;  // instrumented frames
#else
  static constexpr size_t kThreadStackSize = 64 * 1024;
#endif
  // Lifetime in seconds of a push subscription created without one. No poll
  // keeps it alive as with a pull point, so it is long enough for a client to
  // see a notification and renew, and short enough that a forgotten one soon
  // frees its thread and its place in the table.
  static constexpr time_t kDefaultLifetime = 60;
  // Limits on one delivery's steps, in milliseconds.
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kSendTimeoutMs = 5000;

  BasicNotificationSubscriber(const std::string& topic, time_t seconds, bool relative,
                              const std::string& consumerAddress, time_t* now);
  ~BasicNotificationSubscriber() override;

  // Starts the delivery thread; the subscriber must be owned by a shared
  // pointer. False (logged) when the thread cannot be started: notifications
  // are then queued and never sent.
  [[nodiscard]] bool Start();
  bool Started() const { return m_started; }

  // The delivery thread's body for a subscriber it owns a reference to (the
  // argument, a heap-allocated shared pointer, is deleted). Public so that the
  // stack the loop needs can be measured.
  static void* DeliveryThreadMain(void* self);

  const std::string& GetAddress() const { return m_address; }
  const std::string& GetHost() const { return m_host; }
  uint16_t GetPort() const { return m_port; }
  const std::string& GetPath() const { return m_path; }
  const std::string& GetZone() const { return m_zone; }
  int GetFamily() const { return m_family; }

  // The host given to the resolver: a zoned IPv6 consumer is always reached
  // through the camera's eth0.
  std::string ConnectHost() const;
  // Request line and headers of one Notify POST with a body of that length.
  std::string RequestHeader(size_t bodyLength) const;

 private:
  void wait_notification_loop();
  // Sleeps up to one second; returns early when the subscription ends.
  void PauseBeforeConnect();

  std::string m_address;
  std::string m_host;
  uint16_t m_port;
  std::string m_path;
  std::string m_zone;
  int m_family;
  bool m_started;
};

// The table of live subscriptions, keyed by the id that clients name as Idx=.
class SubscriberManager {
 public:
  // Subscriptions the table holds at most, pull points and push subscriptions
  // together; a Subscribe or CreatePullPointSubscription beyond it is refused.
  // Sized for the camera's memory (see the README).
  static constexpr size_t kMaxSubscriptions = 2000;

  explicit SubscriberManager(size_t maxSubscriptions = kMaxSubscriptions)
      : m_maxSubscriptions(maxSubscriptions) {}
  ~SubscriberManager();
  SubscriberManager(const SubscriberManager&) = delete;
  SubscriberManager& operator=(const SubscriberManager&) = delete;

  // False when the table is full (or every id is in use): the subscriber is
  // then not added and its id not set.
  [[nodiscard]] bool AddSubscriber(const SubscriberPtr& subscriber);
  [[nodiscard]] bool GetSubscriber(uint32_t id, SubscriberPtr& out);
  [[nodiscard]] bool DeleteSubscriber(uint32_t id);
  void RemoveExpired();
  void Clear();
  [[nodiscard]] bool NotifyAll(const OnvifNotificationMsgPtr& msg);
  [[nodiscard]] bool NotifyOne(uint32_t id, const OnvifNotificationMsgPtr& msg);
  size_t Size();
  // The service is ending: every subscription ends, so that a waiting
  // PullMessages and every delivery thread return at once. The entries stay
  // in the table; nothing is destroyed or joined here.
  void Shutdown();

 private:
  const size_t m_maxSubscriptions;
  // Guards m_nextId and m_table.
  std::mutex m_mutex;
  uint32_t m_nextId = 0;
  std::unordered_map<uint32_t, SubscriberPtr> m_table;
};
