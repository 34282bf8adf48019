// Both ends of the service endpoint, for the endpoint's tests and benchmark.
//
//   ipc-test-peer service-run [extra...]   serve ping and health in QUORVAN_IPC_TEST_RUNTIME_DIR
//                                          until SIGTERM
//   ipc-test-peer ping                     one verified ping through the client facade
//   ipc-test-peer send-ping                one ping request without checking the server
//   ipc-test-peer bench CLIENTS SECONDS    verified pings from CLIENTS threads for SECONDS
//   ipc-test-peer idle SECONDS             sleep
//   ipc-test-peer connect-then-exec        connect, fork, exec the executable in this process and
//                                          send a ping from the child
//   ipc-test-peer exec-after-connect PROG  connect, then exec PROG send-fd FD
//   ipc-test-peer send-fd FD               a ping on an inherited connection
//   ipc-test-peer hold COUNT SECONDS       COUNT silent connections; prints how many stay open
//
// The executable both ends must run is QUORVAN_IPC_TEST_EXECUTABLE (default: this program).
// Exit codes: 0 answered, 3 closed without an answer, 4 refused (the cause's code is printed),
// 2 usage.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/ipc/peer_verification.h"
#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "core/ipc/service_ipc_server.h"
#include "core/ipc/service_pipe_errors.h"
#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "platform/service_endpoint.h"
#include "core/ipc/service_ipc.h"
#include "utils/log.h"
#include "ping_handlers.h"

namespace {

constexpr const char* ORIGIN = "https://machine-center.quorvan.example";

volatile std::sig_atomic_t stop_signal = 0;
void on_stop(int) { stop_signal = 1; }

quorvan::ServiceEndpointLocation test_location() {
  const char* runtime = std::getenv("QUORVAN_IPC_TEST_RUNTIME_DIR");
  const char* executable = std::getenv("QUORVAN_IPC_TEST_EXECUTABLE");
  return {runtime ? runtime : "", executable ? std::filesystem::path(executable)
                                             : std::filesystem::read_symlink("/proc/self/exe")};
}

int serve() {
  // Warnings go to standard error so a test can see why a connection was refused.
  auto console = std::make_shared<quorvan::ConsoleLogHandler>();
  console->threshold = quorvan::LogLevel::warning;
  quorvan::root_log().add_handler(console);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  auto server = quorvan::start_service_ipc_server(quorvan::testing::ping_and_health_handlers(), [] { return stop_signal != 0; }, ORIGIN,
                                                  test_location());
  server->join();
  return 0;
}

// The innermost code of a failure chain.
std::string cause_code(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const quorvan::ServicePipeError& cause) {
    std::string deeper = cause_code(cause);
    return deeper.empty() ? cause.code() : deeper;
  } catch (const quorvan::EndpointError& cause) {
    return std::string(quorvan::endpoint_failure_name(cause.failure())) + ":" + cause.what();
  } catch (const std::exception& cause) {
    return cause_code(cause);
  }
  return "";
}

int ping() {
  quorvan::ServiceClient client(ORIGIN, test_location());
  try {
    if (!client.ping_service(5.0)) return 5;
    std::cout << "pong\n";
    return 0;
  } catch (const quorvan::ServiceIpcError& error) {
    std::cout << error.what() << "\n" << cause_code(error) << "\n";
    return 4;
  }
}

int send_ping() {
  auto api = quorvan::make_service_endpoint_api();
  quorvan::ServiceRequest request{quorvan::PROTOCOL_VERSION, quorvan::Uuid::random(), quorvan::ServiceAction::PING,
                                  quorvan::Json::object()};
  try {
    auto connection = api->connect(test_location().socket_path());
    connection->write_message(quorvan::frame_message(quorvan::encode_request(request, ORIGIN)), 5000);
    std::cout << quorvan::unframe_message(connection->read_message(quorvan::MAX_FRAME_BYTES, 10000)) << "\n";
    return 0;
  } catch (const quorvan::EndpointError& error) {
    std::cout << quorvan::endpoint_failure_name(error.failure()) << "\n";
    return error.failure() == quorvan::EndpointFailure::closed ? 3 : 5;
  }
}

int bench(int clients, double seconds) {
  quorvan::ServiceClient client(ORIGIN, test_location());
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < end) {
        auto begin = std::chrono::steady_clock::now();
        try {
          client.ping_service(5.0);
          latencies[static_cast<std::size_t>(t)].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        } catch (const std::exception& error) {
          if (++failures == 1) std::cerr << "first failure: " << error.what() << " / " << cause_code(error) << "\n";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::cout << "{\"clients\":" << clients << ",\"pings\":" << all.size() << ",\"failures\":" << failures.load()
            << ",\"per_second\":" << all.size() / seconds << ",\"p50_us\":" << at(0.5) << ",\"p99_us\":" << at(0.99)
            << "}\n";
  return 0;
}

// Where one verified ping spends its time, stage by stage (medians in microseconds).
int stages(int count) {
  auto api = quorvan::make_service_endpoint_api();
  const auto location = test_location();
  std::vector<double> connect_us, verify_us, exchange_us, decode_us;
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    quorvan::ServiceRequest request{1, quorvan::Uuid::random(), quorvan::ServiceAction::PING, quorvan::Json::object()};
    std::string bytes = quorvan::encode_request(request, ORIGIN);
    auto connection = api->connect(location.socket_path());
    auto t1 = Clock::now();
    quorvan::verify_service_identity(*api, *connection, location.installed_executable);
    auto t2 = Clock::now();
    connection->write_message(quorvan::frame_message(bytes), 5000);
    std::string answer = connection->read_message(quorvan::MAX_FRAME_BYTES, 5000);
    auto t3 = Clock::now();
    auto response = quorvan::decode_response(quorvan::unframe_message(answer));
    quorvan::validate_action_result(request.action, *response.result, ORIGIN);
    auto t4 = Clock::now();
    connect_us.push_back(us(t0, t1));
    verify_us.push_back(us(t1, t2));
    exchange_us.push_back(us(t2, t3));
    decode_us.push_back(us(t3, t4));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::cout << "{\"encode_and_connect_us\":" << median(connect_us) << ",\"verify_service_us\":" << median(verify_us)
            << ",\"send_serve_receive_us\":" << median(exchange_us) << ",\"decode_us\":" << median(decode_us)
            << "}\n";
  return 0;
}


// ---- Impostors: what a hostile signed-in user would try against the endpoint ----

// A connected raw socket to the endpoint, kept across exec (no close-on-exec); -1 on failure.
int raw_connect() {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = test_location().socket_path().string();
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one ping on `fd` and prints what came back: "answered <response>" (exit 0) or "closed"
// (exit 3).
int ping_on(int fd) {
  quorvan::ServiceRequest request{quorvan::PROTOCOL_VERSION, quorvan::Uuid::random(), quorvan::ServiceAction::PING,
                                  quorvan::Json::object()};
  const std::string frame = quorvan::frame_message(quorvan::encode_request(request, ORIGIN));
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    std::cout << "closed" << std::endl;
    return 3;
  }
  pollfd wait{fd, POLLIN, 0};
  std::string answer(quorvan::MAX_FRAME_BYTES, '\0');
  ssize_t got = ::poll(&wait, 1, 10000) > 0 ? ::recv(fd, answer.data(), answer.size(), 0) : -1;
  if (got <= 0) {
    std::cout << "closed" << std::endl;
    return 3;
  }
  answer.resize(static_cast<std::size_t>(got));
  std::cout << "answered " << quorvan::unframe_message(answer) << std::endl;
  return 0;
}

// Connects, forks; this process becomes the installed executable while the child, still holding
// the connection, sends the request once the exec has happened.
int connect_then_exec() {
  int fd = raw_connect();
  if (fd < 0) return 5;
  pid_t child = ::fork();
  if (child < 0) return 5;
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int code = ping_on(fd);
    std::_Exit(code);
  }
  const std::string installed = test_location().installed_executable.string();
  ::execl(installed.c_str(), installed.c_str(), "idle", "1", static_cast<char*>(nullptr));
  return 5;
}

// Connects as this program, waits to be taken up, then runs `program` which sends the request on
// the inherited connection.
int exec_after_connect(const char* program) {
  int fd = raw_connect();
  if (fd < 0) return 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string number = std::to_string(fd);
  ::execl(program, program, "send-fd", number.c_str(), static_cast<char*>(nullptr));
  return 5;
}

// Opens `count` connections, sends nothing, and prints how many the server still keeps open
// after a second ("held N"); then keeps them for `seconds`.
int hold(int count, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = raw_connect();
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int held = 0;
  for (int fd : fds) {
    pollfd wait{fd, POLLIN, 0};
    // A connection the server closed reads as end of file at once.
    if (::poll(&wait, 1, 0) == 0) ++held;
  }
  std::cout << "held " << held << std::endl;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "service-run") return serve();
  if (mode == "ping") return ping();
  if (mode == "send-ping") return send_ping();
  if (mode == "stages" && argc > 2) return stages(std::atoi(argv[2]));
  if (mode == "bench" && argc > 3) return bench(std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "idle" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    return 0;
  }
  if (mode == "connect-then-exec") return connect_then_exec();
  if (mode == "exec-after-connect" && argc > 2) return exec_after_connect(argv[2]);
  if (mode == "send-fd" && argc > 2) return ping_on(std::atoi(argv[2]));
  if (mode == "hold" && argc > 3) return hold(std::atoi(argv[2]), std::atof(argv[3]));
  std::cerr << "usage: ipc-test-peer service-run | ping | send-ping | bench CLIENTS SECONDS | idle SECONDS |\n"
               "       connect-then-exec | exec-after-connect PROGRAM | send-fd FD | hold COUNT SECONDS\n";
  return 2;
}
