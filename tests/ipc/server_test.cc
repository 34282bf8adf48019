/*
 * Runs the service's server over real sockets, with clients in the same process and a scripted
 * processor in place of the real request handling. The processor can hold requests or wait for
 * their budget, which lets a test fill the slots or keep a worker busy at a known moment. The
 * tests cover admission, time limits, refusals and their log lines, shutdown, and who may own the
 * endpoint. The last one checks that thousands of connections leave no descriptors or threads
 * behind.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/service_frame.h"
#include "core/ipc/service_ipc_server.h"
#include "support/ipc_test_support.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;

// Echoes each request's payload; can hold requests until released, or wait out their budget.
class ScriptedProcessor : public RequestProcessor {
 public:
  // Called on the server's worker threads, several at once. The counters change under the lock,
  // while the answer is written after it is released, so a slow client cannot block the test's own
  // calls.
  void serve(const std::string& frame, EndpointConnection& connection, const Deadline& budget, double) override {
    {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      ++served_;
      // Wakes a test waiting for a certain number of requests to be in flight.
      changed_.notify_all();
      if (wait_for_budget) {
        // Released while polling, so other workers and the test can still reach the counters.
        lock.unlock();
        while (!budget.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Tells a budget ended by shutdown from one that simply ran out; the loop above stops for
        // both.
        budget_ended_cancelled = budget.is_cancelled();
        lock.lock();
      } else {
        // Arrivals signal the same condition, so a wake-up alone does not mean that the hold is
        // over.
        changed_.wait(lock, [this] { return !hold_; });
      }
      --in_flight_;
    }
    // The client may be gone or the budget spent by now, and a malformed frame throws as well.
    // None of this may escape into the worker that called.
    try {
      connection.write_message(frame_message(unframe_message(frame)), budget.remaining_milliseconds());
    } catch (const std::exception&) {
    }
  }
  double connection_budget_seconds() const override { return budget_seconds; }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    // All held workers wait for this, so waking just one would leave the others stuck.
    changed_.notify_all();
  }
  bool wait_in_flight(int count, double seconds = 5.0) {
    std::unique_lock lock(mutex_);
    // Waits for the exact count, not for at least that many, and returns false when the time is
    // up.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return in_flight_ == count; });
  }
  int served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

  // This and the next field are plain values read by server threads, so a test has to set them
  // before it starts the server.
  double budget_seconds = 30.0;
  bool wait_for_budget = false;
  // Atomic because a worker writes it without holding the lock.
  std::atomic<bool> budget_ended_cancelled{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int in_flight_ = 0;
  int served_ = 0;
};

// The real endpoint, reporting every second connection as another account's, so that eight
// in-process clients can fill every slot without reaching one account's share.
class TwoAccountEndpointApi : public AnyAccountEndpointApi {
 public:
  // The real listener does the work, and each connection it yields is wrapped on its way to the
  // server.
  std::unique_ptr<EndpointListener> listen(const std::filesystem::path& path) override {
    return std::make_unique<Listener>(AnyAccountEndpointApi::listen(path));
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
    // Only the account is replaced. The process number stays real, since the server still looks up
    // the program behind it.
    PeerCredentials peer() const override { return {inner_->peer().pid, uid_}; }

   private:
    std::unique_ptr<EndpointConnection> inner_;
    std::int64_t uid_;
  };
  class Listener : public EndpointListener {
   public:
    explicit Listener(std::unique_ptr<EndpointListener> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<EndpointConnection> accept(std::uint32_t timeout_ms) override {
      auto connection = inner_->accept(timeout_ms);
      // Nothing was accepted, so nothing is wrapped and no turn in the alternation is used up.
      if (!connection) return nullptr;
      // Accounts alternate 1000, 1001, 1000 and so on, so eight connections make four for each
      // account.
      return std::make_unique<Connection>(std::move(connection), 1000 + (accepted_++ % 2));
    }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<EndpointListener> inner_;
    int accepted_ = 0;
  };
};

struct ServerTest : ::testing::Test {
  RuntimeDir runtime;
  // Clients live in this process, so its own executable has to count as the installed one. A test
  // that wants a refusal changes this before calling start().
  ServiceEndpointLocation location{runtime.path(), own_executable()};
  std::shared_ptr<ScriptedProcessor> processor = std::make_shared<ScriptedProcessor>();
  // Attached before any server runs, so that no early line is missed and an empty log really means
  // silence.
  std::shared_ptr<LogCapture> log = LogCapture::attach();

  ~ServerTest() override { log->detach(); }

  // By default every client belongs to the account running the test. Tests that need more than one
  // account's share of the slots pass another endpoint.
  std::unique_ptr<RunningServer> start(std::shared_ptr<ServiceEndpointApi> api = nullptr) {
    if (!api) api = std::make_shared<AnyAccountEndpointApi>();
    auto server = std::make_unique<RunningServer>(api, processor, location);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the test goes on.
    EXPECT_TRUE(server->wait_listening());
    return server;
  }
};

TEST_F(ServerTest, AnswersOneRequestPerConnection) {
  auto server = start();
  RawClient client(runtime.socket());
  ASSERT_TRUE(client.connected());
  client.send(frame_message("{\"hello\":1}"));
  EXPECT_EQ(client.receive(), frame_message("{\"hello\":1}"));
  // The server closes the connection after its one answer.
  EXPECT_EQ(client.receive(), std::nullopt);
  EXPECT_FALSE(client.timed_out);
}

TEST_F(ServerTest, EightAreServedWhileANinthIsClosedAtOnce) {
  auto server = start(std::make_shared<TwoAccountEndpointApi>());
  processor->hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(runtime.socket()));
    clients.back()->send(frame_message("client " + std::to_string(i)));
  }
  // All eight must be inside the processor before the ninth connects, or the ninth could still win
  // a free slot.
  ASSERT_TRUE(processor->wait_in_flight(8));
  EXPECT_EQ(server->server().active_connections(), 8u);

  RawClient ninth(runtime.socket());
  // On a Unix socket the connect can succeed before the server accepts it, so being connected does
  // not yet mean being served.
  ASSERT_TRUE(ninth.connected());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ninth.receive(3000), std::nullopt);
  // An empty result can mean closed or still waiting. This flag tells the two apart, here and in
  // the tests below.
  EXPECT_FALSE(ninth.timed_out) << "the ninth must be closed, not left waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));

  processor->release();
  // Each client must get its own text back, which would show answers crossing between connections.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(clients[i]->receive(), frame_message("client " + std::to_string(i)));
  // The ninth connection never reached the processor.
  EXPECT_EQ(processor->served(), 8);
  EXPECT_LE(server->server().worker_threads(), 8u);

  // The server keeps listening.
  RawClient later(runtime.socket());
  later.send(frame_message("later"));
  EXPECT_EQ(later.receive(), frame_message("later"));
}

TEST_F(ServerTest, OneAccountHoldsAtMostHalfTheSlots) {
  auto server = start();
  processor->hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  // Every client here has the same account, so its share is used up while slots of the server as a
  // whole remain free. The refusal below can therefore only come from the limit per account.
  for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ACCOUNT; ++i) {
    clients.push_back(std::make_unique<RawClient>(runtime.socket()));
    clients.back()->send(frame_message("client " + std::to_string(i)));
  }
  ASSERT_TRUE(processor->wait_in_flight(static_cast<int>(MAX_CONNECTIONS_PER_ACCOUNT)));

  // The same account's next connection is closed at once, before anything is read from it.
  RawClient over(runtime.socket());
  ASSERT_TRUE(over.connected());
  EXPECT_EQ(over.receive(3000), std::nullopt);
  EXPECT_FALSE(over.timed_out);
  // The clients run in this process, so its own process number and user are what the log must
  // name.
  EXPECT_TRUE(log->wait_for("Service client refused stage=connect pid=" + std::to_string(::getpid()) + " uid=" +
                            std::to_string(::geteuid()) + " reason=account_slots_taken"));

  processor->release();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->receive(), frame_message("client " + std::to_string(i)));
  }
  // The refused connection is not among them.
  EXPECT_EQ(processor->served(), static_cast<int>(MAX_CONNECTIONS_PER_ACCOUNT));
  // With its slots given back the account is served again.
  RawClient later(runtime.socket());
  later.send(frame_message("later"));
  EXPECT_EQ(later.receive(), frame_message("later"));
}

TEST_F(ServerTest, ASilentClientIsClosedAfterTheHandshakeTime) {
  auto server = start();
  RawClient silent(runtime.socket());
  auto begin = std::chrono::steady_clock::now();
  // The client waits longer than the server should, so a server that never closes shows up as a
  // time-out on this side.
  EXPECT_EQ(silent.receive(8000), std::nullopt);
  EXPECT_FALSE(silent.timed_out);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The lower bound matters as much as the upper one: closing early would cut off slow but honest
  // clients.
  EXPECT_GT(waited, 4.5);
  EXPECT_LT(waited, 6.5);
  EXPECT_EQ(processor->served(), 0);
  EXPECT_TRUE(log->lines().empty()) << "a silent client is closed without a word";
}

TEST_F(ServerTest, AnOverlongFirstMessageIsClosedWithoutAWord) {
  auto server = start();
  RawClient client(runtime.socket());
  // One byte over the limit. The counterpart further down sends a payload of the largest size,
  // whose frame is exactly MAX_FRAME_BYTES long.
  client.send(std::string(MAX_FRAME_BYTES + 1, 'x'));
  EXPECT_EQ(client.receive(), std::nullopt);
  EXPECT_FALSE(client.timed_out);
  EXPECT_EQ(processor->served(), 0);
  EXPECT_TRUE(log->lines().empty());
  // A message of exactly the largest frame still reaches the request processor.
  RawClient largest(runtime.socket());
  largest.send(frame_message(std::string(MAX_FRAME_PAYLOAD_BYTES, 'y')));
  EXPECT_EQ(largest.receive()->size(), MAX_FRAME_BYTES);
}

TEST_F(ServerTest, AClientThatFailsAuthenticationIsClosedAndReported) {
  TempDir other;
  // Set before start(), which hands the location to the server. The literal is split after \x7f
  // because the E that follows is a hexadecimal digit and would be read as part of the escape.
  location.installed_executable = other.write("quorvan-ai-deskwright", "\x7f" "ELF not this program");
  auto server = start();
  RawClient client(runtime.socket());
  // The frame is well formed, so the refusal cannot be blamed on its content.
  client.send(frame_message("{}"));
  EXPECT_EQ(client.receive(), std::nullopt);
  EXPECT_FALSE(client.timed_out);
  EXPECT_EQ(processor->served(), 0) << "nothing from an unauthenticated client is processed";
  // Refused as it connects, before its message is read.
  EXPECT_TRUE(log->wait_for("Service client refused stage=connect pid=" + std::to_string(::getpid()) +
                            " uid=" + std::to_string(::geteuid()) + " reason=not_installed_executable"));
}

TEST_F(ServerTest, ShutdownCancelsRunningBudgetsAndWaitsForWorkers) {
  processor->wait_for_budget = true;
  // Fifteen minutes, so that a job ending within seconds can only have been cancelled.
  processor->budget_seconds = 900;
  auto server = start();
  RawClient client(runtime.socket());
  client.send(frame_message("long job"));
  // The worker must be busy before the stop, or there would be no running budget to cancel.
  ASSERT_TRUE(processor->wait_in_flight(1));
  auto begin = std::chrono::steady_clock::now();
  server->stop();  // the accept thread sees the stop within a second, then shuts down
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_TRUE(processor->budget_ended_cancelled);
  // A wait of zero seconds only looks at the present count, so a worker still running at this
  // point fails the test.
  EXPECT_TRUE(processor->wait_in_flight(0, 0.0)) << "shutdown returned before the worker finished";
  EXPECT_FALSE(std::filesystem::exists(runtime.socket())) << "the endpoint is removed";
  // The cancelled job leaves no budget for writing, so its client sees the connection close
  // without an answer.
  EXPECT_EQ(client.receive(), std::nullopt);
}

TEST_F(ServerTest, ShutdownIsIdempotentAndRefusesLaterSteps) {
  auto api = std::make_shared<AnyAccountEndpointApi>();
  // Built without the RunningServer wrapper, so no accept loop runs and the test takes each step
  // by hand.
  ServiceIpcServer server(api, processor, location, nullptr);
  server.shutdown();
  server.shutdown();
  // The step that would otherwise create the endpoint must do nothing now, which the missing
  // socket below confirms.
  server.accept_and_submit_once(0.05);
  EXPECT_TRUE(server.is_shut_down());
  EXPECT_FALSE(std::filesystem::exists(runtime.socket()));
}

TEST_F(ServerTest, TheFirstInstanceRuleRefusesALiveNameAndReplacesAStaleOne) {
  auto first = start();
  // A second server on the same name never serves.
  auto api = std::make_shared<AnyAccountEndpointApi>();
  {
    ServiceIpcServer second(api, processor, location, nullptr);
    // A single step is enough for the second server to try for the name and fail.
    second.accept_and_submit_once(0.1);
    RawClient client(runtime.socket());
    ASSERT_TRUE(client.connected()) << "first";
    client.send(frame_message("who"));
    // The answer shows that the first server still owns the name after the failed attempt.
    EXPECT_EQ(client.receive(), frame_message("who"));
    EXPECT_TRUE(log->wait_for("Service endpoint could not be created"));
  }
  EXPECT_TRUE(std::filesystem::is_socket(runtime.socket())) << "the second server leaves the first one's endpoint";
  // Frees the name for the next part, which needs a socket file with nobody behind it.
  first->stop();

  // A socket left behind by a server that is gone is replaced.
  {
    auto listener = api->listen(runtime.socket());
    // Leak the file: the listener's removal is skipped by replacing it with a copy of itself.
    std::filesystem::rename(runtime.socket(), runtime.path() / "kept");
    // Closes the listening descriptor. Once the file is moved back, it looks like the remains of a
    // server that crashed.
    listener.reset();
    std::filesystem::rename(runtime.path() / "kept", runtime.socket());
  }
  // Not followed by a wait for the socket file: the stale one is there from the beginning, so its
  // presence would prove nothing.
  auto replaced = std::make_unique<RunningServer>(api, processor, location);
  std::unique_ptr<RawClient> connected;
  // Only a connection that succeeds shows the replacement. 500 attempts with pauses of 10 ms allow
  // about five seconds.
  for (int attempt = 0; attempt < 500 && !(connected && connected->connected()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    connected = std::make_unique<RawClient>(runtime.socket());
  }
  RawClient& client = *connected;
  ASSERT_TRUE(client.connected()) << "the stale endpoint was not replaced";
  client.send(frame_message("again"));
  EXPECT_EQ(client.receive(), frame_message("again"));
  replaced->stop();

  // A file that is not a socket is never removed.
  std::filesystem::path plain = runtime.socket();
  { TempDir unused; }
  std::filesystem::remove(plain);
  { std::ofstream(plain) << "data"; }
  // The listener must give up with an error and leave the file alone, whatever its name.
  EXPECT_THROW(api->listen(plain), EndpointError);
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

TEST_F(ServerTest, ServesOnlyFromADirectoryNobodyElseCanChange) {
  struct Case {
    const char* name;
    // Prepares a place below the runtime directory and returns the path the server is told to use.
    std::function<std::filesystem::path(const std::filesystem::path&)> directory;
    bool serves;
  } cases[] = {
      {"own directory, 0755", [](const std::filesystem::path& base) { return base; }, true},
      {"missing directory is created", [](const std::filesystem::path& base) { return base / "fresh"; }, true},
      {"directory writable by everyone",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "open");
         // Set in a separate step because the mode of a new directory is reduced by the process's
         // umask. With a common umask of 022 it would end up as 0755 and miss the point of the
         // row.
         std::filesystem::permissions(base / "open", std::filesystem::perms(0777));
         return base / "open";
       },
       false},
      {"directory writable by its group",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "group");
         std::filesystem::permissions(base / "group", std::filesystem::perms(0775));
         return base / "group";
       },
       false},
      {"symbolic link to a directory",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "target");
         // The server is given the link and not its target, so a check that followed the link
         // would look at the wrong object.
         std::filesystem::create_directory_symlink(base / "target", base / "link");
         return base / "link";
       },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::path directory = c.directory(runtime.path());
    ServiceEndpointLocation here{directory, location.installed_executable};
    auto server = std::make_unique<RunningServer>(std::make_shared<AnyAccountEndpointApi>(), processor, here);
    // A row that should serve gets ample time, while a refusal is awaited for just half a second
    // because nothing is expected to appear.
    EXPECT_EQ(server->wait_listening(c.serves ? 5.0 : 0.5), c.serves) << c.name;
    if (c.serves) {
      RawClient client(here.socket_path());
      client.send(frame_message("hi"));
      EXPECT_EQ(client.receive(), frame_message("hi")) << c.name;
    } else {
      EXPECT_TRUE(log->wait_for("Service endpoint could not be created")) << c.name;
    }
  }
}

TEST_F(ServerTest, SoakLeavesNoDescriptorOrThreadBehind) {
  auto server = start();
  // Sends the given number of requests from eight threads and returns how many were answered. The
  // number should divide by eight: 64 makes 8 for each thread and 10000 makes 1250.
  auto round = [&](int requests) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < 8; ++t) {
      // The thread number is copied because the loop changes it while the threads run.
      clients.emplace_back([&, t] {
        for (int i = 0; i < requests / 8; ++i) {
          std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i);
          // A request counts once, at its first correct answer. If all 100 attempts fail it is
          // missing from the total, and the comparison outside reports it.
          for (int attempt = 0; attempt < 100; ++attempt) {
            RawClient client(runtime.socket());
            if (client.send(frame_message(payload)) && client.receive() == frame_message(payload)) {
              ++answered;
              break;
            }
            // Closed at once because eight were already in service: try again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      });
    }
    // Joined before the total is read, and before the locals the threads refer to go away.
    for (auto& thread : clients) thread.join();
    return answered.load();
  };
  ASSERT_EQ(round(64), 64);  // warm up: the pool has all its workers
  // The server may still be closing its last connections after the clients have their answers, and
  // those would be counted as open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken after the warm-up, so that whatever is opened once and kept does not look like a leak.
  const int descriptors = count_open_descriptors();
  // The pool starts workers as needed (at most eight), so they are counted apart.
  const int threads = count_threads() - static_cast<int>(server->server().worker_threads());
  EXPECT_EQ(round(10000), 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Equality and not an upper bound: a single descriptor lost in 10000 requests fails the test.
  EXPECT_EQ(count_open_descriptors(), descriptors);
  EXPECT_EQ(count_threads() - static_cast<int>(server->server().worker_threads()), threads);
  EXPECT_LE(server->server().worker_threads(), 8u);
}

}  // namespace
}  // namespace quorvan
