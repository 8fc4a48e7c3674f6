// The subscriber table when the service ends: every waiting PullMessages
// returns at once, and nothing is destroyed on the way.
#include "subscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(SubscriberShutdownTest, EndsEveryWaitingPollAndKeepsTheEntries) {
  SubscriberManager mgr;
  std::vector<std::shared_ptr<PullPointNotificationSubscriber>> points;
  for (int i = 0; i < 3; ++i) {
    time_t now;
    points.push_back(std::make_shared<PullPointNotificationSubscriber>("", 3600, true, &now));
    ASSERT_TRUE(mgr.AddSubscriber(points.back()));
  }
  std::vector<std::future<bool>> polls;
  for (auto& p : points) {
    polls.push_back(std::async(std::launch::async, [p] {
      std::string body;
      return p->PullMessages(600, 10, body);  // ten minutes unless ended
    }));
  }
  mgr.Shutdown();
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(poll.get());  // the subscription has ended
  }
  EXPECT_EQ(mgr.Size(), 3u);
  for (auto& p : points) EXPECT_FALSE(p->IsActive());
}

}  // namespace
