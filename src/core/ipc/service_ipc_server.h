#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/ipc/peer_verification.h"
#include "core/ipc/service_endpoint_location.h"
#include "platform/service_endpoint.h"

namespace quorvan {

inline constexpr std::size_t MAX_ACTIVE_CONNECTIONS = 8;
// One account holds at most half of the connection slots, so it cannot lock the others out.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ACCOUNT = MAX_ACTIVE_CONNECTIONS / 2;
inline constexpr double SERVER_HANDSHAKE_TIMEOUT_SECONDS = 5.0;
inline constexpr double SERVER_ACCEPT_STEP_SECONDS = 1.0;
inline constexpr const char* SERVICE_IPC_THREAD_NAME = "QuorvanServiceIPC";
inline constexpr const char* SERVICE_IPC_WORKER_PREFIX = "QuorvanServiceIPCWorker";
// The channel of the server's failure and audit lines.
inline constexpr const char* SERVICE_IPC_LOG_CHANNEL = "service_ipc";

// What the server does with one request from an authenticated client.
class RequestProcessor {
 public:
  virtual ~RequestProcessor() = default;
  // Serves the still-framed request on `connection` and writes at most one response; on any
  // failure it sends nothing. `connection_budget` runs from the moment the connection was taken
  // up and ends when the server shuts down; `started_at` is when serving began (monotonic
  // seconds). Must not throw.
  virtual void serve(const std::string& frame, EndpointConnection& connection, const Deadline& connection_budget,
                     double started_at) = 0;
  // The largest budget any request may get: every connection's budget.
  virtual double connection_budget_seconds() const = 0;
};

// A fixed pool of worker threads, started as needed and reused. Queued work always runs.
class WorkerPool {
 public:
  WorkerPool(std::size_t size, std::string name_prefix);
  ~WorkerPool();
  // Queues `work` for a worker; once join() has begun, runs it on the calling thread instead.
  void submit(std::function<void()> work);
  // Runs everything queued, then ends every worker. Idempotent.
  void join();
  std::size_t thread_count() const;

 private:
  void run(std::size_t index);
  const std::size_t size_;
  const std::string name_prefix_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The service's endpoint server: one accept thread, at most eight connections served at once by
// eight workers, one request and one response per connection, the client authenticated before
// anything it sent is decoded.
class ServiceIpcServer {
 public:
  ServiceIpcServer(std::shared_ptr<ServiceEndpointApi> api, std::shared_ptr<RequestProcessor> processor,
                   ServiceEndpointLocation location, CancelPredicate stop_requested);
  ~ServiceIpcServer();
  ServiceIpcServer(const ServiceIpcServer&) = delete;
  ServiceIpcServer& operator=(const ServiceIpcServer&) = delete;

  // While the stop predicate is false: one accept step, then a 1-millisecond pause unless the step
  // took up a client; then shutdown.
  void serve_forever();
  // Creates the endpoint when there is none (refusing a name another live server holds), waits
  // up to `budget_seconds` for one client, checks it before reading anything from it (its process
  // pinned; a system account, or a process that does not run the installed executable, is closed
  // at once) and hands it to a worker; a client beyond the eighth, or beyond its account's fourth,
  // is closed at once. Every refusal is logged. True when a client was taken up or refused.
  bool accept_and_submit_once(double budget_seconds = SERVER_ACCEPT_STEP_SECONDS);
  // Cancels every running budget and pending I/O, closes the endpoint and waits for the workers.
  // Idempotent.
  void shutdown();

  bool is_shut_down() const;
  // True once shutdown has begun; every connection budget watches it.
  bool is_cancelled() const { return cancelled_->load(); }
  std::size_t active_connections() const;
  std::size_t worker_threads() const { return workers_.thread_count(); }
  const ServiceEndpointLocation& location() const { return location_; }

 private:
  // `handshake` runs from the accept: the time the checks and the queue take counts against it.
  void submit_connected(std::unique_ptr<EndpointConnection> connection, std::shared_ptr<AdmittedClient> client,
                        const Deadline& budget, const Deadline& handshake);
  // `peer_connection` is the connection as the system made it, for verifying its peer.
  void handle_connected(EndpointConnection& connection, const EndpointConnection& peer_connection,
                        AdmittedClient& client, const Deadline& budget, const Deadline& handshake);

  std::shared_ptr<ServiceEndpointApi> api_;
  std::shared_ptr<RequestProcessor> processor_;
  ServiceEndpointLocation location_;
  CancelPredicate stop_requested_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  mutable std::mutex mutex_;  // guards everything below
  bool shut_down_ = false;
  bool endpoint_failure_logged_ = false;
  std::shared_ptr<EndpointListener> listener_;
  struct ActiveConnection {
    EndpointConnection* connection;
    std::int64_t uid;
  };
  std::map<std::uint64_t, ActiveConnection> active_;
  std::uint64_t next_connection_ = 0;
  WorkerPool workers_;
};

// The server running serve_forever on its own thread named "QuorvanServiceIPC"; the owner must
// join it (stop_requested turns true, or shutdown is called).
class ServiceIpcServerThread {
 public:
  explicit ServiceIpcServerThread(std::unique_ptr<ServiceIpcServer> server);
  ~ServiceIpcServerThread();
  ServiceIpcServer& server() { return *server_; }
  // Waits for the accept thread to end.
  void join();

 private:
  std::unique_ptr<ServiceIpcServer> server_;
  std::thread thread_;
};

}  // namespace quorvan
