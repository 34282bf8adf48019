// The service pipe under Wine: the message-mode pipe itself (first instance, instance limit,
// message boundaries, budgets and cancellation) and the server and client over it (round trip,
// framing limits, the ninth client, the session checks).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/peer_verification.h"
#include "core/ipc/service_ipc.h"
#include "core/ipc/service_pipe_client.h"
#include "core/ipc/service_pipe_errors.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "core/uuid.h"
#include "support/temp_dir.h"
#include "ipc/test_handlers.h"
#include "windows_service/pipe_test_support_windows.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each call makes a new random request id. The result is the bare payload: raw clients must wrap
// it with frame_message, while PipeHandle::request takes it as it is.
std::string ping_request() {
  return encode_request(ServiceRequest{1, Uuid::random(), ServiceAction::PING, Json::object()}, TEST_ORIGIN);
}

// ---- The pipe itself ----

struct PipeEndpoint : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so each test gets its own pipe name and cannot
  // meet another test's listener.
  WindowsServiceEndpointApi api;
  std::filesystem::path name = unique_pipe_directory() / SERVICE_SOCKET_NAME;
};

TEST_F(PipeEndpoint, TheNameIsTheServicePipe) {
  EXPECT_EQ(default_service_endpoint().socket_path().wstring(), L"\\\\.\\pipe\\Quorvan.AI.Deskwright.Service.v1");
}

TEST_F(PipeEndpoint, AWholeMessageCrossesEachWayAndALongerOneIsRefusedNotCut) {
  auto listener = api.listen(name);
  // accept blocks until a client comes, so it runs on its own thread while this one connects.
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(5000); });
  auto client = api.connect(name);
  auto server = accepted.get();
  ASSERT_NE(server, nullptr);
  // Both ends live in this process, so each side must report this process's id as its peer.
  EXPECT_EQ(server->peer().pid, static_cast<std::int64_t>(::GetCurrentProcessId()));
  EXPECT_EQ(client->peer().pid, static_cast<std::int64_t>(::GetCurrentProcessId()));

  client->write_message("first message", 1000);
  client->write_message(std::string(100, 'x'), 1000);
  // Both messages are already queued. A byte stream would fill the 100-byte limit with parts of
  // both; message mode returns just the 13 bytes of the first.
  EXPECT_EQ(server->read_message(100, 1000), "first message");
  try {
    // The waiting message has 100 bytes, one more than the limit, which is the smallest excess
    // that must be refused.
    server->read_message(99, 1000);
    ADD_FAILURE() << "a 100-byte message read into 99 bytes";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::more_data);
    EXPECT_EQ(error.code(), ERROR_MORE_DATA);
  }
  server->write_message("answer", 1000);
  EXPECT_EQ(client->read_message(MAX_FRAME_BYTES, 1000), "answer");
  // Destroying the server's connection closes its end, and the client's next read must report that
  // as closed and not wait out its second.
  server.reset();
  try {
    client->read_message(MAX_FRAME_BYTES, 1000);
    ADD_FAILURE() << "read after the server closed";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::closed);
  }
}

TEST_F(PipeEndpoint, ANameSomeoneElseHoldsIsRefused) {
  if (running_under_wine()) {
    // Wine 8 creates a second instance even with FILE_FLAG_FIRST_PIPE_INSTANCE; shown here so
    // that a Wine that enforces it turns this test on.
    HANDLE a = ::CreateNamedPipeW(name.wstring().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE, 9, 0, 0, 0, nullptr);
    // The first handle is still open here, so a system that enforces the flag has to refuse this
    // second creation.
    HANDLE b = ::CreateNamedPipeW(name.wstring().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE, 9, 0, 0, 0, nullptr);
    const bool wine_enforces = b == INVALID_HANDLE_VALUE;
    // Both handles are closed before the assertion, because a failing ASSERT returns from the test
    // at once.
    if (a != INVALID_HANDLE_VALUE) ::CloseHandle(a);
    if (b != INVALID_HANDLE_VALUE) ::CloseHandle(b);
    ASSERT_FALSE(wine_enforces) << "this Wine enforces the first-instance flag: drop this branch";
    // GTEST_SKIP also returns, so nothing below runs under Wine.
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; runs on Windows only";
  }
  auto first = api.listen(name);
  try {
    // The listener in first is still alive and holds the name.
    api.listen(name);
    ADD_FAILURE() << "a second server took the name";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::in_use);
  }
  // An instance made by someone else first (no first-instance flag of ours) keeps the name.
  const std::filesystem::path other = unique_pipe_directory() / SERVICE_SOCKET_NAME;
  HANDLE squatter = ::CreateNamedPipeW(other.wstring().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 9, 0, 0, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  EXPECT_THROW(api.listen(other), EndpointError);
  ::CloseHandle(squatter);
  // A pipe name disappears with its last handle, so once the other instance is closed the same
  // name can be taken.
  EXPECT_NO_THROW(api.listen(other));
}

TEST_F(PipeEndpoint, NineInstancesAtMostSoATenthClientFindsThePipeBusy) {
  auto listener = api.listen(name);
  // Both ends are kept alive on purpose: letting a pair go would free an instance and make room
  // for the tenth client.
  std::vector<std::unique_ptr<EndpointConnection>> clients, served;
  for (int i = 0; i < 9; ++i) {
    // One accept is started for each client, and its result is collected before the next round, so
    // clients and served stay paired by index.
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(5000); });
    clients.push_back(api.connect(name));
    served.push_back(accepted.get());
    ASSERT_NE(served.back(), nullptr) << i;
  }
  // Nine instances are connected; no tenth can be made for another client.
  try {
    api.connect(name);
    ADD_FAILURE() << "a tenth client connected";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::busy);
  }
  // With every instance taken, accept does not fail; it returns null when its 100 ms are over.
  EXPECT_EQ(listener->accept(100), nullptr);
  // One closes: the listener makes the next instance and serves again.
  served.pop_back();
  clients.pop_back();
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(5000); });
  std::unique_ptr<EndpointConnection> tenth;
  // The accept on the other thread may not have made the new instance yet, so busy is expected for
  // a while. The loop tries up to 200 times with 10 ms between, about 2 seconds, which lies within
  // the 5 seconds that accept waits.
  for (int attempt = 0; attempt < 200 && !tenth; ++attempt) {
    try {
      tenth = api.connect(name);
    } catch (const EndpointError& error) {
      // Any failure other than busy ends the test at once and is not retried.
      ASSERT_EQ(error.failure(), EndpointFailure::busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(tenth, nullptr);
  EXPECT_NE(accepted.get(), nullptr);
}

TEST_F(PipeEndpoint, BudgetsAndCancellationEndEveryWait) {
  auto listener = api.listen(name);
  // An accept with nobody coming ends with its budget, and at once when cancelled.
  auto start = Clock::now();
  EXPECT_EQ(listener->accept(200), nullptr);
  // The bound is a little under the 200 ms budget to leave room for coarse timers.
  EXPECT_GE(seconds_since(start), 0.15);
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(10000); });
  // Gives the other thread time to enter accept, so that cancel meets a wait already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  listener->cancel();
  EXPECT_EQ(waiting.get(), nullptr);
  // Far below the 10-second budget, so only the cancellation can have ended the wait.
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(PipeEndpoint, AReadEndsWithItsBudgetOrItsCancellationAndTheConnectionStaysUsable) {
  auto listener = api.listen(name);
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(5000); });
  auto client = api.connect(name);
  auto server = accepted.get();
  ASSERT_NE(server, nullptr);
  auto start = Clock::now();
  try {
    // Nothing has been sent, so the read has to give up by itself after 200 ms.
    server->read_message(MAX_FRAME_BYTES, 200);
    ADD_FAILURE() << "read without a message";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::timeout);
  }
  EXPECT_GE(seconds_since(start), 0.15);
  EXPECT_LT(seconds_since(start), 3.0);
  // The cancelled read was drained: a later message is read whole.
  client->write_message("after the time-out", 1000);
  EXPECT_EQ(server->read_message(MAX_FRAME_BYTES, 1000), "after the time-out");

  auto pending = std::async(std::launch::async, [&] { return server->read_message(MAX_FRAME_BYTES, 30000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  server->cancel();
  try {
    pending.get();
    ADD_FAILURE() << "a cancelled read returned";
  } catch (const EndpointError& error) {
    // A cancelled read reports the same failure as one whose time ran out. Only the elapsed time
    // checked below, under 2 seconds of a 30-second budget, tells them apart.
    EXPECT_EQ(error.failure(), EndpointFailure::timeout);
  }
  EXPECT_LT(seconds_since(start), 2.0);
  // Cancelling is lasting, in contrast to the expired read above, after which the connection still
  // carried a message.
  EXPECT_THROW(server->write_message("x", 1000), EndpointError) << "a cancelled connection stays cancelled";
}

TEST_F(PipeEndpoint, AHeldImageCannotBeChangedReplacedOrRemoved) {
  TempDir dir;
  const std::filesystem::path image = dir.write("Quorvan AI Deskwright.exe", "MZ image");
  const std::filesystem::path moved = dir.path() / "moved.exe";
  const std::filesystem::path other = dir.write("other.exe", "MZ other");
  {
    // The image is held for as long as this object lives; the enclosing block ends its life before
    // the last check.
    RetainedImage held = api.open_image(image);
    // Compared by key because the system may spell the final path differently, for example with a
    // prefix or in other letter case.
    EXPECT_EQ(path_key(held.final_path), path_key(image));
    EXPECT_EQ(held.kind, FileKind::regular);
    // One link means that the file has no second name through which it could be reached.
    EXPECT_EQ(held.link_count, 1u);
    // This open shares everything, so a refusal must come from the sharing mode of the held
    // handle.
    HANDLE writer = ::CreateFileW(image.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing while held";
    // If the open succeeds after all, the handle is closed so that it cannot influence the rename
    // and delete checks below.
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::MoveFileW(image.wstring().c_str(), moved.wstring().c_str())) << "renamed while held";
    EXPECT_FALSE(::MoveFileExW(other.wstring().c_str(), image.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
        << "replaced while held";
    EXPECT_FALSE(::DeleteFileW(image.wstring().c_str())) << "deleted while held";
    // The same file opened again gives the same identity.
    EXPECT_EQ(api.open_image(image).identity, held.identity);
    EXPECT_NE(api.open_image(other).identity, held.identity);
  }
  // The same rename that failed above now succeeds, which shows that the held handle was the
  // obstacle and not the file's permissions.
  EXPECT_TRUE(::MoveFileW(image.wstring().c_str(), moved.wstring().c_str())) << "released with its handle";
}

// ---- The server and client over the pipe ----

struct PipeService : ::testing::Test {
  // Client and server both run in this process, so its own program serves as the installed one
  // that the checks compare with.
  ServiceEndpointLocation location{unique_pipe_directory(), own_executable()};
  std::shared_ptr<LogCapture> log = LogCapture::attach();
  // Runs even when an ASSERT leaves the test early, so the capture never outlives its fixture.
  ~PipeService() override { log->detach(); }

  std::shared_ptr<ServiceDispatcher> dispatcher(const std::map<ServiceAction, ServiceHandler>& overrides = {}) {
    return std::make_shared<ServiceDispatcher>(handler_table(overrides), TEST_ORIGIN);
  }
  // Returns only after waiting for the server to listen, since a client that connects sooner would
  // find no pipe. It uses the current location, so a test that wants another pipe name must change
  // that first. The check is an EXPECT because ASSERT needs a function returning void.
  std::unique_ptr<RunningPipeServer> start(std::shared_ptr<RequestProcessor> processor,
                                           std::shared_ptr<ServiceEndpointApi> api = nullptr) {
    if (!api) api = std::make_shared<WineLogonStandInApi>();
    auto server = std::make_unique<RunningPipeServer>(api, processor, location);
    EXPECT_TRUE(server->wait_listening());
    return server;
  }
  // A client whose service record says: registered as LocalSystem with the expected command,
  // running as this process (which serves the pipe).
  std::shared_ptr<ServiceRecordStandInApi> vouched_client() {
    return std::make_shared<ServiceRecordStandInApi>("LocalSystem", expected_service_command(location.installed_executable),
                                                     ::GetCurrentProcessId());
  }
};

TEST_F(PipeService, AVerifiedClientGetsItsAnswerThroughTheFacade) {
  auto server = start(dispatcher());
  ServiceClient client(TEST_ORIGIN, location, vouched_client());
  EXPECT_TRUE(client.ping_service(5.0));
  const Json health = client.get_service_health(5.0);
  EXPECT_TRUE(health.contains("protocol_version"));
  EXPECT_TRUE(log->wait_for("Service RPC request_id="));
}

TEST_F(PipeService, WithoutTheStandInWinesLogonSessionsAreRefused) {
  // Wine reads every logon session as type 0 and has no session connect state: the genuine
  // check refuses such a client, as it must refuse a system logon.
  auto server = start(dispatcher(), std::make_shared<WindowsServiceEndpointApi>());
  ServiceClient client(TEST_ORIGIN, location, vouched_client());
  try {
    client.ping_service(5.0);
    ADD_FAILURE() << "served a client whose logon is not interactive";
  } catch (const ServiceIpcError& error) {
    // The client learns only that the service is unavailable; the reason for the refusal appears
    // in the log, which the next checks read.
    EXPECT_STREQ(error.what(), SERVICE_UNAVAILABLE_MESSAGE);
  }
  EXPECT_TRUE(log->wait_for("Service client refused stage=request"));
  EXPECT_TRUE(log->wait_for("reason=session_not_active_local"));
}

TEST_F(PipeService, ServiceAndBatchLogonsAndInactiveSessionsAreRefused) {
  // The first three rows pair an active session with a refused logon type, and the last pairs an
  // accepted type with an inactive session, so each condition has to refuse on its own.
  const struct {
    const char* name;
    std::uint32_t logon;
    bool active;
  } cases[] = {
      {"service logon", LOGON_SERVICE, true},
      {"batch logon", 4, true},
      {"cached credentials", 11, true},
      {"disconnected session", LOGON_INTERACTIVE, false},
  };
  for (const auto& c : cases) {
    // Each case listens under a new name, so a pipe left from the case before cannot answer for
    // this one.
    location.runtime_directory = unique_pipe_directory();
    auto server = start(dispatcher(), std::make_shared<WineLogonStandInApi>(c.logon, c.active));
    ServiceClient client(TEST_ORIGIN, location, vouched_client());
    EXPECT_THROW(client.ping_service(5.0), ServiceIpcError) << c.name;
    EXPECT_TRUE(log->wait_for("reason=session_not_active_local")) << c.name;
  }
}

TEST_F(PipeService, FramingLimitsCloseTheConnectionWithoutAWord) {
  auto server = start(dispatcher());
  const std::string valid = frame_message(ping_request());
  // A frame starts with a four-byte length, highest byte first: 00 00 00 0a announces 10 bytes but
  // 9 follow, and 00 01 00 01 announces 65537. The explicit lengths given to std::string are
  // needed because a plain literal would end at its first zero byte. The last row is framed
  // correctly, so it is refused only when its content is parsed.
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"a message longer than one frame", std::string(MAX_FRAME_BYTES + 1, 'x')},
      {"a prefix of 10 with 9 bytes", std::string("\0\0\0\x0a", 4) + "123456789"},
      {"a prefix of 65537", std::string("\0\x01\0\x01", 4) + std::string(65536, 'x')},
      {"a frame shorter than its header", std::string("\0\0", 2)},
      {"a request that is not JSON", frame_message("not json")},
  };
  for (const auto& c : cases) {
    RawPipeClient raw(location.socket_path());
    ASSERT_TRUE(raw.connected()) << c.name;
    raw.send(c.message);
    EXPECT_EQ(raw.receive(5000), std::nullopt) << c.name;
    // receive gives no value both when the pipe closes and when time runs out; this flag tells the
    // two apart.
    EXPECT_FALSE(raw.timed_out) << c.name << ": must be closed, not left waiting";
  }
  // Each bad message cost its sender the connection, so the valid request needs a new one. Its
  // answer shows that the same server survived them all.
  RawPipeClient raw(location.socket_path());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send(valid));
  auto answer = raw.receive(5000);
  ASSERT_TRUE(answer.has_value()) << "a valid request after the bad ones";
  EXPECT_NE(unframe_message(*answer).find("\"pong\":true"), std::string::npos);
}

TEST_F(PipeService, TheClientRefusesOverlongPayloadsAndAnswers) {
  // A payload beyond one frame is refused before it is sent.
  auto api = std::make_shared<WindowsServiceEndpointApi>();
  auto listener = api->listen(location.socket_path());
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(5000); });
  // Built directly from a connection, so the peer checks of open_verified_service_pipe play no
  // part and only the size rules are tested.
  PipeHandle handle(api->connect(location.socket_path()));
  auto server_end = accepted.get();
  ASSERT_NE(server_end, nullptr);
  try {
    // One byte above the largest payload.
    handle.request(std::string(MAX_FRAME_PAYLOAD_BYTES + 1, 'x'), Deadline::after(5.0));
    ADD_FAILURE() << "sent an over-long payload";
  } catch (const ServicePipeError& error) {
    EXPECT_EQ(error.code(), "message_too_large");
  }

  // An answer longer than one frame is "invalid_frame", never a truncated read.
  auto accepted2 = std::async(std::launch::async, [&] { return listener->accept(5000); });
  PipeHandle second(api->connect(location.socket_path()));
  auto server_end2 = accepted2.get();
  ASSERT_NE(server_end2, nullptr);
  // request blocks until it has its answer, so the server's part has to run on another thread.
  auto answering = std::async(std::launch::async, [&] {
    server_end2->read_message(MAX_FRAME_BYTES, 5000);
    // Written straight to the pipe without framing, one byte longer than the longest message the
    // client will read.
    server_end2->write_message(std::string(MAX_FRAME_BYTES + 1, 'y'), 5000);
  });
  try {
    second.request("{}", Deadline::after(5.0));
    ADD_FAILURE() << "read an over-long answer";
  } catch (const ServicePipeError& error) {
    EXPECT_EQ(error.code(), "invalid_frame");
  }
  // Joins the thread and rethrows anything that went wrong on the server's side.
  answering.get();
  EXPECT_TRUE(second.is_closed());
}

// Holds every request until released.
class HoldingProcessor : public RequestProcessor {
 public:
  // Counts the request as in flight, wakes whoever waits for that count, and then sleeps until
  // release or the end of the budget. The answer is the request's own payload framed again, so
  // tests can look for an answer but not for real content.
  void serve(const std::string& frame, EndpointConnection& connection, const Deadline& budget, double) override {
    {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      changed_.notify_all();
      // The wait has no time limit of its own: the condition is looked at again only after a
      // notification, so a budget that ends goes unnoticed until poke or release is called.
      changed_.wait(lock, [&] { return released_ || budget.expired(); });
      budget_cancelled = budget.is_cancelled();
      --in_flight_;
    }
    // The lock is given up before writing, so a slow client cannot hold up the other workers. A
    // failed write is dropped because the client may have left while its request was held.
    try {
      connection.write_message(frame_message(unframe_message(frame)), budget.remaining_milliseconds());
    } catch (const std::exception&) {
    }
  }
  // Much longer than the waits in these tests, so that a held request ends by release or
  // cancellation and not by its own budget.
  double connection_budget_seconds() const override { return 60.0; }
  // Waits for exactly this count, not for at least this many, and returns false after the given
  // seconds.
  bool wait_in_flight(int count, double seconds = 10.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return in_flight_ == count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Never set back, so requests arriving after the release pass straight through; the later
    // client in the nine-client test depends on that.
    released_ = true;
    changed_.notify_all();
  }
  // Wakes waiters so they look at their budgets again.
  void poke() { changed_.notify_all(); }
  // Atomic because the test reads it without taking the mutex.
  std::atomic<bool> budget_cancelled{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  bool released_ = false;
};

// The real endpoint with every connection reported as its own account: eight signed-in users,
// which Wine (one user) cannot show, so that the per-account share does not stop them first.
class EachConnectionItsOwnAccountApi : public WineLogonStandInApi {
 public:
  std::unique_ptr<EndpointListener> listen(const std::filesystem::path& path) override {
    return std::make_unique<Listener>(WineLogonStandInApi::listen(path));
  }
  // The user ids handed out below are invented, so the account check has to accept any number.
  bool is_regular_account(std::int64_t) override { return true; }
  // The session is read from the real connection and then given the invented user id, so that
  // session and connection name the same account.
  LoginSession peer_login_session(const EndpointConnection& connection, const ProcessHandle& process) override {
    LoginSession session = WineLogonStandInApi::peer_login_session(inner_of(connection), process);
    session.uid = connection.peer().uid;
    return session;
  }
  std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection& connection) override {
    return WineLogonStandInApi::open_peer_process(inner_of(connection));
  }

 private:
  class Connection : public EndpointConnection {
   public:
    Connection(std::unique_ptr<EndpointConnection> inner, std::int64_t uid) : inner_(std::move(inner)), uid_(uid) {}
    std::string read_message(std::size_t max_bytes, std::uint32_t timeout_ms) override {
      return inner_->read_message(max_bytes, timeout_ms);
    }
    void write_message(std::string_view message, std::uint32_t timeout_ms) override {
      inner_->write_message(message, timeout_ms);
    }
    void cancel() override { inner_->cancel(); }
    // The process id stays real, since the process is still opened and examined; only the user id
    // is replaced.
    PeerCredentials peer() const override { return {inner_->peer().pid, uid_}; }
    const EndpointConnection& inner() const { return *inner_; }

   private:
    std::unique_ptr<EndpointConnection> inner_;
    std::int64_t uid_;
  };
  class Listener : public EndpointListener {
   public:
    explicit Listener(std::unique_ptr<EndpointListener> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<EndpointConnection> accept(std::uint32_t timeout_ms) override {
      auto connection = inner_->accept(timeout_ms);
      if (!connection) return nullptr;
      // Numbers the connections in the order they are accepted: the first gets 2000, the second
      // 2001, the ninth 2008. An accept without a client returns earlier and uses up no number.
      return std::make_unique<Connection>(std::move(connection), 2000 + accepted_++);
    }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<EndpointListener> inner_;
    int accepted_ = 0;
  };
  // The base class is handed the connection it made itself, not the wrapper. A connection that was
  // never wrapped is returned unchanged.
  static const EndpointConnection& inner_of(const EndpointConnection& connection) {
    auto* wrapped = dynamic_cast<const Connection*>(&connection);
    return wrapped ? wrapped->inner() : connection;
  }
};

TEST_F(PipeService, EightAreServedWhileANinthIsClosedAtOnceAndTheServerKeepsListening) {
  auto processor = std::make_shared<HoldingProcessor>();
  auto server = start(processor, std::make_shared<EachConnectionItsOwnAccountApi>());
  std::vector<std::unique_ptr<RawPipeClient>> held;
  for (int i = 0; i < 8; ++i) {
    std::unique_ptr<RawPipeClient> client;
    // Between two accepts there may be no free instance for a moment, so connecting is tried up to
    // 500 times with 10 ms between, about 5 seconds.
    for (int attempt = 0; attempt < 500; ++attempt) {
      client = std::make_unique<RawPipeClient>(location.socket_path());
      if (client->connected()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(client->connected()) << i;
    ASSERT_TRUE(client->send(frame_message(ping_request()))) << i;
    held.push_back(std::move(client));
  }
  // All eight must have reached the processor before the ninth connects; otherwise the ninth could
  // still find a free slot.
  ASSERT_TRUE(processor->wait_in_flight(8));
  std::unique_ptr<RawPipeClient> ninth;
  for (int attempt = 0; attempt < 500; ++attempt) {
    ninth = std::make_unique<RawPipeClient>(location.socket_path());
    if (ninth->connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ninth->connected());
  ninth->send(frame_message(ping_request()));
  EXPECT_EQ(ninth->receive(5000), std::nullopt);
  EXPECT_FALSE(ninth->timed_out) << "the ninth must be closed, not left waiting";
  // The log proves that the ninth was turned away for lack of a slot and not by one of the peer
  // checks.
  EXPECT_TRUE(log->wait_for("reason=all_slots_taken"));
  processor->release();
  // The held clients were not disturbed by the refusal: each still gets its answer after the
  // release.
  for (auto& client : held) EXPECT_TRUE(client->receive(5000).has_value());
  // Still listening: a tenth client is served.
  std::unique_ptr<RawPipeClient> later;
  for (int attempt = 0; attempt < 500; ++attempt) {
    later = std::make_unique<RawPipeClient>(location.socket_path());
    if (later->connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(later->connected());
  later->send(frame_message(ping_request()));
  EXPECT_TRUE(later->receive(5000).has_value());
}

TEST_F(PipeService, AClientDeadlineEndsTheWaitAndStoppingCancelsTheRunningBudget) {
  auto processor = std::make_shared<HoldingProcessor>();
  auto server = start(processor);
  auto api = vouched_client();
  PipeHandle handle = open_verified_service_pipe(Deadline::after(5.0), location, *api);
  const auto start_time = Clock::now();
  try {
    // The processor never answers here, so the half second given to the client is what ends the
    // wait.
    handle.request(ping_request(), Deadline::after(0.5));
    ADD_FAILURE() << "answered while held";
  } catch (const ServicePipeError& error) {
    EXPECT_EQ(error.code(), "timeout");
  }
  EXPECT_LT(seconds_since(start_time), 3.0);
  // A request that ran out of time closes its handle, which is why the next one opens a new pipe.
  EXPECT_TRUE(handle.is_closed());

  // A second request is held; stopping the server cancels its budget and waits for the worker.
  PipeHandle second = open_verified_service_pipe(Deadline::after(5.0), location, *api);
  auto pending = std::async(std::launch::async, [&] { return second.request(ping_request(), Deadline::after(30.0)); });
  ASSERT_TRUE(processor->wait_in_flight(1));
  // stop waits for the worker, and the worker wakes only when poked, so stopping needs its own
  // thread while this one keeps poking.
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  // Pokes about every 10 ms, up to 300 times or roughly 3 seconds, until stop has returned.
  for (int i = 0; i < 300 && stopping.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    processor->poke();
  }
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(processor->budget_cancelled.load());
  // The future rethrows what the request threw on its thread: the client ends with an error, not
  // an answer.
  EXPECT_THROW(pending.get(), ServicePipeError);
}

}  // namespace
}  // namespace quorvan
