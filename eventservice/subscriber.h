#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Queues a notification; false (nothing queued) once the subscription ended.
  virtual bool Enqueue(const OnvifNotificationMsgPtr& msg);
  // Ends the subscription and wakes every waiter.
  virtual void Terminate();

  bool Renew(time_t t, bool relative, time_t* now, time_t* termination);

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

  // Read without a lock by the table's sweep, Enqueue and the delivery loop.
  std::atomic<uint32_t> m_id;
  const std::string m_topic;
  std::atomic<time_t> m_terminationTime;
  std::atomic<bool> m_active;
  std::list<OnvifNotificationMsgPtr> m_queue;
  std::condition_variable m_queueCond;
  std::mutex m_queueMutex;
  std::mutex m_stateMutex;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

// Pull-point subscription: notifications wait until PullMessages fetches them.
class PullPointNotificationSubscriber : public Subscriber {
 public:
  PullPointNotificationSubscriber(const std::string& topic, time_t seconds, bool relative,
                                  time_t* now);
  ~PullPointNotificationSubscriber() override;

  // Waits up to timeout seconds for notifications and appends the
  // PullMessagesResponse with at most limit of them to body.
  bool PullMessages(int timeout, int limit, std::string& body);

  bool IsKeepAlive() const { return m_keepAlive; }

 private:
  bool m_keepAlive;
};

// Push subscription: a thread of its own posts every notification as a
// Notify request to the consumer address.
class BasicNotificationSubscriber : public Subscriber {
 public:
  BasicNotificationSubscriber(const std::string& topic, time_t seconds, bool relative,
                              const std::string& consumerAddress, time_t* now);
  ~BasicNotificationSubscriber() override;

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
  std::thread m_thread;
};

// The table of live subscriptions, keyed by the id that clients name as Idx=.
class SubscriberManager {
 public:
  SubscriberManager() = default;
  ~SubscriberManager();
  SubscriberManager(const SubscriberManager&) = delete;
  SubscriberManager& operator=(const SubscriberManager&) = delete;

  bool AddSubscriber(const SubscriberPtr& subscriber);
  bool GetSubscriber(uint32_t id, SubscriberPtr& out);
  bool DeleteSubscriber(uint32_t id);
  void RemoveExpired();
  void Clear();
  bool NotifyAll(const OnvifNotificationMsgPtr& msg);
  bool NotifyOne(uint32_t id, const OnvifNotificationMsgPtr& msg);
  size_t Size();
  // The service is ending: every subscription ends, so that a waiting
  // PullMessages and every delivery thread return at once. The entries stay
  // in the table; nothing is destroyed or joined here.
  void Shutdown();

 private:
  std::mutex m_mutex;
  uint32_t m_nextId = 0;
  std::unordered_map<uint32_t, SubscriberPtr> m_table;
};
