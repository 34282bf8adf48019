/*
 * Checks how requests are held for a later poll: an ordinary shutdown request is refused until
 * mark_ready has been called, a forced one counts at once, and queued tab names are handed out
 * once, in order.
 */
#include "ui/support_tools_requests.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(SupportToolsRequestsTest, ShutdownIsRefusedUntilTheFirstPoll) {
  SupportToolsRequests requests;
  EXPECT_FALSE(requests.request_shutdown());
  EXPECT_FALSE(requests.shutdown_requested());
  requests.mark_ready();
  EXPECT_TRUE(requests.request_shutdown());
  EXPECT_TRUE(requests.shutdown_requested());

  SupportToolsRequests early;
  early.force_shutdown();  // a signal needs no poll first
  EXPECT_TRUE(early.shutdown_requested());
}

TEST(SupportToolsRequestsTest, TabsFromAnotherThreadAreTakenInOrder) {
  SupportToolsRequests requests;
  std::thread coordinator([&] {
    requests.queue_tab("scan");
    requests.queue_tab("counter");
  });
  // Joining first puts both queue calls before take_tabs.
  coordinator.join();
  EXPECT_EQ(requests.take_tabs(), (std::vector<std::string>{"scan", "counter"}));
  EXPECT_TRUE(requests.take_tabs().empty());
}

}  // namespace
}  // namespace quorvan
