/*
 * Replaces the operating system side of the service endpoint with values that a test sets in
 * public fields. FakeEndpointApi hands out connections, process handles and images built from
 * those fields, and throws EndpointError where a failure is scripted. The handles report to a
 * shared ledger, so a test can check that they were closed and in which order. Connections can
 * also be used alone, with a fixed answer or with a responder that computes one from the last
 * message written.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/endpoint_message_sender.h"
#include "platform/service_endpoint.h"

namespace quorvan::testing {

// Counts handles that are open, and records the order in which they close.
struct HandleLedger {
  // Back at zero once each handle registered here has been destroyed.
  int open = 0;
  std::vector<std::string> closed;
};

class FakeHandle : public ProcessHandle {
 public:
  // A null `running` means the process counts as running for as long as the handle lives.
  FakeHandle(std::shared_ptr<HandleLedger> ledger, std::string name, std::int64_t pid = 0,
             std::shared_ptr<bool> running = nullptr)
      : ledger_(std::move(ledger)), name_(std::move(name)), pid_(pid), running_(std::move(running)) {
    ++ledger_->open;
  }
  // Closing is recorded by name at destruction. The shared ledger outlives the handle, so the
  // order can be checked after the code under test has released everything.
  ~FakeHandle() override {
    --ledger_->open;
    ledger_->closed.push_back(name_);
  }
  std::int64_t pid() const override { return pid_; }
  bool running() const override { return !running_ || *running_; }

 private:
  std::shared_ptr<HandleLedger> ledger_;
  std::string name_;
  std::int64_t pid_;
  std::shared_ptr<bool> running_;
};

// A connection whose reads and writes follow a script.
class FakeConnection : public EndpointConnection, public EndpointMessageSender {
 public:
  explicit FakeConnection(PeerCredentials peer) : peer_(peer) {}
  // A scripted failure comes first, then the responder, then the size check. An answer of exactly
  // `max_bytes` passes and one byte more throws. The answer is not consumed, so a second read
  // returns it again or asks the responder anew.
  std::string read_message(std::size_t max_bytes, std::uint32_t) override {
    if (read_failure) throw EndpointError(*read_failure, "scripted");
    if (responder && !written.empty()) answer = responder(written.back());
    if (answer.size() > max_bytes) throw EndpointError(EndpointFailure::more_data, "scripted");
    return answer;
  }
  // The failure is thrown before the message is recorded, so `written` holds only messages whose
  // write succeeded.
  void write_message(std::string_view message, std::uint32_t) override {
    if (write_failure) throw EndpointError(*write_failure, "scripted");
    written.emplace_back(message);
  }
  void cancel() override { ++cancels; }
  PeerCredentials peer() const override { return peer_; }
  // Without an explicit sender, the message counts as written by the peer process itself.
  std::int64_t message_sender() const override { return sender.value_or(peer_.pid); }

  std::optional<EndpointFailure> read_failure, write_failure;
  std::optional<std::int64_t> sender;  // who wrote the message read, where the system tells
  // When set, the answer to each written message.
  std::function<std::string(const std::string& written)> responder;
  std::string answer;
  std::vector<std::string> written;
  int cancels = 0;

 private:
  PeerCredentials peer_;
};

struct FakeImage {
  std::string final_path;
  FileIdentity identity;
  FileKind kind = FileKind::regular;
  std::uint64_t links = 1;
};

// Every fact of the operating system, set by the test.
class FakeEndpointApi : public ServiceEndpointApi {
 public:
  std::shared_ptr<HandleLedger> ledger = std::make_shared<HandleLedger>();
  // Shared with the process handles already given out, so setting it to false makes an open handle
  // report that its process has ended.
  std::shared_ptr<bool> process_running = std::make_shared<bool>(true);
  std::map<std::string, FakeImage> images;  // by opened path
  FakeImage process_image;
  bool process_image_denied = false;
  bool process_image_fails = false;
  std::vector<std::string> arguments;
  // Both ends belong to the range: 1000 and 60000 are regular accounts, 999 and 60001 are not.
  std::function<bool(std::int64_t)> regular = [](std::int64_t uid) { return uid >= 1000 && uid <= 60000; };
  LoginSession session;
  std::optional<std::int64_t> main_pid;
  bool main_pid_fails = false;
  std::optional<ServiceRegistration> registration;
  int start_calls = 0;
  std::optional<EndpointFailure> start_failure;
  // connect(): each call takes the next scripted failure; when none is left it connects.
  std::deque<EndpointFailure> connect_failures;
  std::function<void()> on_start;  // e.g. clears connect_failures
  // Takes precedence over the queue in `connect_failures`, which is then left untouched.
  bool connect_always_fails = false;
  EndpointFailure connect_failure = EndpointFailure::not_found;
  int connect_calls = 0;
  PeerCredentials server_peer{4242, 0};
  std::optional<std::int64_t> sender;  // for connections a test makes itself
  // How connections made by connect() answer (framed message in, framed message out).
  std::function<std::string(const std::string& written)> responder;

  std::unique_ptr<EndpointListener> listen(const std::filesystem::path&) override {
    throw EndpointError(EndpointFailure::failed, "not used");
  }
  // Attempts are counted before any failure is thrown. With two failures queued, the third call
  // connects and `connect_calls` is 3. The responder is copied into the connection, so replacing
  // it later affects only new connections.
  std::unique_ptr<EndpointConnection> connect(const std::filesystem::path&) override {
    ++connect_calls;
    if (connect_always_fails) throw EndpointError(connect_failure, "scripted");
    if (!connect_failures.empty()) {
      EndpointFailure failure = connect_failures.front();
      connect_failures.pop_front();
      throw EndpointError(failure, "scripted");
    }
    auto connection = std::make_unique<FakeConnection>(server_peer);
    connection->responder = responder;
    return connection;
  }
  std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection& connection) override {
    return std::make_unique<FakeHandle>(ledger, "process", connection.peer().pid, process_running);
  }
  // If both flags are set, access denied wins.
  RetainedImage open_process_image(const ProcessHandle&) override {
    if (process_image_denied) throw EndpointError(EndpointFailure::access_denied, "scripted", 13);
    if (process_image_fails) throw EndpointError(EndpointFailure::failed, "scripted", 5);
    return make(process_image, "running image");
  }
  // The path is looked up as the exact string, without normalising it, so a test must register the
  // same spelling the caller opens.
  RetainedImage open_image(const std::filesystem::path& path) override {
    auto found = images.find(path.string());
    if (found == images.end()) throw EndpointError(EndpointFailure::failed, "no such file", 2);
    return make(found->second, "installed image");
  }
  std::vector<std::string> process_arguments(const ProcessHandle&) override { return arguments; }
  bool is_regular_account(std::int64_t uid) override { return regular(uid); }
  LoginSession login_session(const ProcessHandle&) override { return session; }
  // A failed query throws, while an empty `main_pid` is a successful query that found no process;
  // callers can be tested on both.
  std::optional<std::int64_t> service_main_pid() override {
    if (main_pid_fails) throw EndpointError(EndpointFailure::failed, "bus", 111);
    return main_pid;
  }
  std::optional<ServiceRegistration> service_registration() override { return registration; }
  // The call is counted even when it fails, but `on_start` runs only after a successful start.
  void start_service() override {
    ++start_calls;
    if (start_failure) throw EndpointError(*start_failure, "scripted");
    if (on_start) on_start();
  }

 private:
  // Each image opened gets its own handle in the ledger, which counts as open until the returned
  // RetainedImage releases it.
  RetainedImage make(const FakeImage& image, const char* name) {
    RetainedImage retained;
    retained.final_path = image.final_path;
    retained.identity = image.identity;
    retained.kind = image.kind;
    retained.link_count = image.links;
    retained.handle = std::make_unique<FakeHandle>(ledger, name);
    return retained;
  }
};

}  // namespace quorvan::testing
