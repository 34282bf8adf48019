#include "core/ipc/service_ipc_server.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/reporting/error_reporting.h"
#include "core/ipc/peer_verification.h"
#include "core/protocol/service_frame.h"
#include "platform/thread_name.h"
#include "utils/log.h"

namespace quorvan {

namespace {

// The unqualified class name of the failure being handled.
std::string current_failure_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type->name();
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// A connection that gives its slot back as it writes its one answer: the client may connect
// again the moment it has read the answer, before the worker that wrote it runs again.
class AnsweredConnection : public EndpointConnection {
 public:
  AnsweredConnection(std::unique_ptr<EndpointConnection> inner, std::function<void()> on_answered)
      : inner_(std::move(inner)), on_answered_(std::move(on_answered)) {}
  std::string read_message(std::size_t max_bytes, std::uint32_t timeout_ms) override {
    return inner_->read_message(max_bytes, timeout_ms);
  }
  void write_message(std::string_view message, std::uint32_t timeout_ms) override {
    on_answered_();
    inner_->write_message(message, timeout_ms);
  }
  void cancel() override { inner_->cancel(); }
  PeerCredentials peer() const override { return inner_->peer(); }
  const EndpointConnection& inner() const { return *inner_; }

 private:
  std::unique_ptr<EndpointConnection> inner_;
  std::function<void()> on_answered_;
};

// The audit line of a refused caller: who it was, at which point it was refused, and why.
void log_refused_client(const PeerCredentials& peer, const char* stage, const std::string& reason) {
  log_channel(SERVICE_IPC_LOG_CHANNEL)
      .log(LogLevel::warning, "Service client refused stage=" + std::string(stage) + " pid=" + std::to_string(peer.pid) +
                                  " uid=" + std::to_string(peer.uid) + " reason=" + reason);
}

}  // namespace

// ---- WorkerPool ----

WorkerPool::WorkerPool(std::size_t size, std::string name_prefix) : size_(size), name_prefix_(std::move(name_prefix)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Work that arrives while the pool is being joined runs here, so that nothing outlives join().
    lock.unlock();
    work();
    return;
  }
  queue_.push_back(std::move(work));
  if (idle_ < queue_.size() && threads_.size() < size_) {
    std::size_t index = threads_.size();
    threads_.emplace_back([this, index] { run(index); });
  }
  wake_.notify_one();
}

void WorkerPool::run(std::size_t index) {
  set_current_thread_name(name_prefix_ + "_" + std::to_string(index));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// ---- ServiceIpcServer ----

ServiceIpcServer::ServiceIpcServer(std::shared_ptr<ServiceEndpointApi> api, std::shared_ptr<RequestProcessor> processor,
                                   ServiceEndpointLocation location, CancelPredicate stop_requested)
    : api_(std::move(api)),
      processor_(std::move(processor)),
      location_(std::move(location)),
      stop_requested_(std::move(stop_requested)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      workers_(MAX_ACTIVE_CONNECTIONS, SERVICE_IPC_WORKER_PREFIX) {}

ServiceIpcServer::~ServiceIpcServer() { shutdown(); }

bool ServiceIpcServer::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

std::size_t ServiceIpcServer::active_connections() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

void ServiceIpcServer::serve_forever() {
  while (!(stop_requested_ && stop_requested_()) && !is_shut_down()) {
    // The pause keeps a step that fails at once from spinning; a step that waited out its budget
    // needs none (an idle service then wakes once per step), and after a client was taken up
    // the next one may already be waiting.
    const auto started = std::chrono::steady_clock::now();
    if (!accept_and_submit_once(SERVER_ACCEPT_STEP_SECONDS) &&
        std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shutdown();
}

bool ServiceIpcServer::accept_and_submit_once(double budget_seconds) {
  std::shared_ptr<EndpointListener> listener;
  bool create_failed = false;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    if (!listener_) {
      try {
        listener_ = api_->listen(location_.socket_path());
        endpoint_failure_logged_ = false;
      } catch (const std::exception&) {
        if (!endpoint_failure_logged_) {
          endpoint_failure_logged_ = true;
          log_channel(SERVICE_IPC_LOG_CHANNEL)
              .log(LogLevel::warning, "Service endpoint could not be created", std::source_location::current(),
                   std::current_exception());
        }
        create_failed = true;
      }
    }
    listener = listener_;
  }
  if (create_failed) {
    // Spend the step's budget before trying again, so that a name someone else holds is not
    // retried in a busy loop.
    const Deadline pause = Deadline::after(budget_seconds);
    while (!pause.expired() && !cancelled_->load() && !(stop_requested_ && stop_requested_())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const Deadline step = Deadline::after(budget_seconds);
  std::unique_ptr<EndpointConnection> connection;
  try {
    connection = listener->accept(step.remaining_milliseconds());
  } catch (const std::exception&) {
    return false;  // the listener is kept for the next step
  }
  if (!connection) return false;
  auto cancelled = cancelled_;
  const Deadline budget = Deadline::after(processor_->connection_budget_seconds(), nullptr,
                                          [cancelled] { return cancelled->load(); });
  const Deadline handshake = budget.narrowed(SERVER_HANDSHAKE_TIMEOUT_SECONDS);
  // Nothing the client sends is read before its process is pinned and checked.
  auto client = std::make_shared<AdmittedClient>();
  try {
    *client = admit_client(*api_, *connection, location_.installed_executable);
  } catch (const ClientRefusedError& error) {
    log_refused_client(connection->peer(), "connect", error.reason());
    return true;
  } catch (const std::exception&) {
    log_refused_client(connection->peer(), "connect", "check_failed");
    return true;
  }
  submit_connected(std::move(connection), std::move(client), budget, handshake);
  return true;
}

void ServiceIpcServer::submit_connected(std::unique_ptr<EndpointConnection> connection,
                                        std::shared_ptr<AdmittedClient> client, const Deadline& budget,
                                        const Deadline& handshake) {
  std::uint64_t id = 0;
  const char* refusal = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::size_t same_account = 0;
    for (const auto& entry : active_) same_account += entry.second.uid == client->peer.uid ? 1 : 0;
    // Closing it at once is all a client beyond a cap, or one arriving at shutdown, gets.
    if (shut_down_) return;
    if (active_.size() >= MAX_ACTIVE_CONNECTIONS) refusal = "all_slots_taken";
    else if (same_account >= MAX_CONNECTIONS_PER_ACCOUNT) refusal = "account_slots_taken";
    if (refusal == nullptr) {
      id = next_connection_++;
      active_.emplace(id, ActiveConnection{connection.get(), client->peer.uid});
    }
  }
  if (refusal != nullptr) {
    log_refused_client(client->peer, "connect", refusal);
    return;
  }
  auto release = [this, id] {
    std::lock_guard lock(mutex_);
    active_.erase(id);
  };
  auto served = std::make_shared<AnsweredConnection>(std::move(connection), release);
  workers_.submit([this, served, client, release, budget, handshake] {
    handle_connected(*served, served->inner(), *client, budget, handshake);
    release();
  });
}

void ServiceIpcServer::handle_connected(EndpointConnection& connection, const EndpointConnection& peer_connection,
                                        AdmittedClient& client, const Deadline& budget,
                                        const Deadline& handshake) {
  const double started_at = monotonic_seconds();
  const char* stage = "service_handshake_read";
  try {
    // The client speaks first; nothing is sent before it is authenticated.
    if (handshake.expired()) throw EndpointError(EndpointFailure::timeout, "budget spent");
    std::string frame = connection.read_message(MAX_FRAME_BYTES, handshake.remaining_milliseconds());
    stage = "service_authentication";
    try {
      verify_admitted_client(*api_, peer_connection, client);
    } catch (const ClientRefusedError& error) {
      log_refused_client(client.peer, "request", error.reason());
      throw;
    }
    processor_->serve(frame, connection, budget, started_at);
  } catch (const EndpointError& error) {
    connection.cancel();
    // A silent client or an over-long message before decoding is closed without a word.
    if (error.failure() != EndpointFailure::timeout && error.failure() != EndpointFailure::more_data) {
      report_service_failure(std::current_exception(), "unknown", stage, "not_decoded");
      log_channel(SERVICE_IPC_LOG_CHANNEL)
          .log(LogLevel::warning,
               std::string("Service handshake failed stage=") + stage + " type=" + current_failure_type_name());
    }
  } catch (const std::exception&) {
    report_service_failure(std::current_exception(), "unknown", stage, "not_decoded");
    log_channel(SERVICE_IPC_LOG_CHANNEL)
        .log(LogLevel::warning,
             std::string("Service handshake failed stage=") + stage + " type=" + current_failure_type_name());
  }
  client.retained.close();
}

void ServiceIpcServer::shutdown() {
  std::shared_ptr<EndpointListener> listener;
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      shut_down_ = true;
      cancelled_->store(true);
      for (auto& [id, active] : active_) active.connection->cancel();
    }
    if (listener_) listener_->cancel();
  }
  workers_.join();
  std::lock_guard lock(mutex_);
  listener = std::move(listener_);
}

// ---- ServiceIpcServerThread ----

ServiceIpcServerThread::ServiceIpcServerThread(std::unique_ptr<ServiceIpcServer> server) : server_(std::move(server)) {
  thread_ = std::thread([this] {
    set_current_thread_name(SERVICE_IPC_THREAD_NAME);
    server_->serve_forever();
  });
}

ServiceIpcServerThread::~ServiceIpcServerThread() {
  if (thread_.joinable()) {
    server_->shutdown();
    thread_.join();
  }
}

void ServiceIpcServerThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvan
