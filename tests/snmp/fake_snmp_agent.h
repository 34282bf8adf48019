#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorvan::test {

// A UDP responder on address:161 whose replies come from `respond` (nullopt: stay silent).
// Counts the datagrams it receives.
class FakeSnmpAgent {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& request)>;
  FakeSnmpAgent(const std::string& address, Responder respond);
  ~FakeSnmpAgent();
  bool listening() const { return fd_ >= 0; }
  int received() const { return received_.load(); }

 private:
  void serve();
  int fd_ = -1;
  Responder respond_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace quorvan::test
