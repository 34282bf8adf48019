// The service endpoint's round trip: a verified ping (connect, both verifications, one request,
// one response) between a root service and the installed client run by a regular user, against
// the floor of a raw SEQPACKET connect and echo; and the parts a ping spends its time in.
//
// The verified ping needs root (to create a throwaway user); without it only the floor and the
// parts are measured.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/ipc/peer_verification.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "core/strict_json.h"
#include "platform/linux/service_endpoint_linux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* ORIGIN = "https://machine-center.quorvan.example";

// Carries results from the benchmark functions to the summary that main prints once the library
// has finished. The raw benchmark fills the raw figures, the ping run with one client fills the
// ping figures, and the run with eight fills the last two numbers. A benchmark filtered out on the
// command line leaves its zeros. `verified` is set only after a client's answer has been parsed;
// until then `why_not` may hold the reason that VerifiedSetup gave.
struct Figures {
  double raw_p50 = 0, raw_p99 = 0;
  double ping_p50 = 0, ping_p99 = 0;
  double per_second_8 = 0;
  int failures_8 = 0;
  bool verified = false;
  std::string why_not;
};
Figures figures;

// Picks an existing sample and does not interpolate; the index is rounded down. For 200 values and
// q = 0.99 it is 0.99 * 199 = 197.01, so 197. With q at most 1 the index cannot pass the end.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quorvan-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  // mkdtemp makes the directory for its owner alone. The throwaway user must be able to enter it
  // to run the installed client and reach the socket.
  fs::permissions(pattern, fs::perms(0755));
  return pattern;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated;
  // a longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// The floor: connect, send one frame, receive it back, close.
void BM_RawSeqpacketEcho(benchmark::State& state) {
  fs::path dir = make_temp_dir();
  fs::path path = dir / "echo.sock";
  sockaddr_un address = address_of(path);
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 64);
  std::atomic<bool> stop{false};
  // Serves one frame per connection, one connection at a time. The poll gives up after 100 ms, so
  // `stop` is noticed even when nobody connects.
  std::thread server([&] {
    char buffer[70000];
    while (!stop) {
      pollfd entry{listener, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // SEQPACKET keeps message boundaries, so a single receive returns the whole frame.
      ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got > 0) ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      ::close(client);
    }
  });
  // A ping request in the service's own framing, so the floor carries a message of realistic size.
  const std::string frame = quorvan::frame_message(
      R"({"version":1,"request_id":"6f1c1d52-4d1e-4c62-9a53-0d3b8e3f6a10","action":"ping","payload":{}})");
  std::vector<double> latencies;
  char buffer[70000];
  for (auto _ : state) {
    auto begin = Clock::now();
    // The socket is made anew in each pass, because a verified ping also pays for its own
    // connection.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    benchmark::DoNotOptimize(got);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  stop = true;
  // The thread must be finished before the listener is closed, or it could poll a descriptor that
  // no longer exists or has been given to something else.
  server.join();
  ::close(listener);
  fs::remove_all(dir);
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the figures, so those of the last call remain.
  figures.raw_p50 = percentile(latencies, 0.5);
  figures.raw_p99 = percentile(latencies, 0.99);
  state.counters["p50_us"] = figures.raw_p50;
  state.counters["p99_us"] = figures.raw_p99;
}
// Part of the work happens in the server thread. Wall time includes it, while the CPU time of the
// main thread would not.
BENCHMARK(BM_RawSeqpacketEcho)->MinTime(2.0)->UseRealTime();

// The parts of a ping that are not transport: encoding, decoding and checking both messages.
void BM_ProtocolWork(benchmark::State& state) {
  // One pass plays both sides in order: the client encodes, the server decodes, checks its result
  // and answers, and the client decodes and checks again. No socket is involved.
  for (auto _ : state) {
    quorvan::ServiceRequest request{1, quorvan::Uuid::random(), quorvan::ServiceAction::PING,
                                    quorvan::Json::object()};
    std::string wire = quorvan::frame_message(quorvan::encode_request(request, ORIGIN));
    quorvan::ServiceRequest decoded = quorvan::decode_request(quorvan::unframe_message(wire), ORIGIN);
    quorvan::Json result = quorvan::validate_action_result(decoded.action, quorvan::Json{{"pong", true}}, ORIGIN);
    std::string answer = quorvan::frame_message(
        quorvan::encode_response(quorvan::ServiceResponse::success(decoded.request_id, result)));
    quorvan::ServiceResponse response = quorvan::decode_response(quorvan::unframe_message(answer));
    benchmark::DoNotOptimize(quorvan::validate_action_result(request.action, *response.result, ORIGIN));
  }
}
BENCHMARK(BM_ProtocolWork)->UseRealTime();

// The server's check of a connected client, here this process on its own endpoint.
class AnyAccountApi : public quorvan::LinuxServiceEndpointApi {
 public:
  // Accepts every user id, so the measurement does not depend on which account runs the benchmark.
  bool is_regular_account(std::int64_t) override { return true; }
};

void BM_ClientVerification(benchmark::State& state) {
  fs::path dir = make_temp_dir();
  AnyAccountApi api;
  auto listener = api.listen(dir / "verify.sock");
  // One thread plays both ends, so the connection has to wait in the listener's queue until accept
  // picks it up.
  auto client = api.connect(dir / "verify.sock");
  auto served = listener->accept(1000);
  // The peer is this very process, so the expected client executable is the benchmark binary.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (auto _ : state) {
    quorvan::RetainedIdentity identity = quorvan::verify_client_identity(api, *served, self);
    benchmark::DoNotOptimize(identity.size());
  }
  // The connection ends and the listener are released before the directory holding the socket is
  // removed.
  served.reset();
  client.reset();
  listener.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ClientVerification)->UseRealTime();

// ---- verified ping between real processes ----

struct Child {
  // `out` is the read end of the child's standard output. finish closes it and reaps the process,
  // so a Child may go to finish only once.
  pid_t pid = -1;
  int out = -1;
};

Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::optional<uid_t> uid,
            gid_t gid) {
  // Argument and environment arrays are built before the fork, so the child has nothing left to
  // allocate. The given environment replaces the inherited one entirely; an empty list means no
  // variables at all.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargs, cvars;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& v : vars) cvars.push_back(v.data());
  cvars.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // The order matters: once setuid has given up root, the groups can no longer be changed. Any
    // failure ends the child with 126, so the program never runs with more rights than asked for.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execve(cargs[0], cargs.data(), cvars.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string finish(Child child) {
  // The output is drained before the wait, because a child blocked on a full pipe would never
  // exit. The exit status is dropped; callers judge by the output or the effect.
  std::string out;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(child.out, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<std::size_t>(got));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return out;
}

struct VerifiedSetup {
  // Construction may stop at any step and leaves `ok` false with a reason in figures.why_not. The
  // destructor runs even then, and undoes only the steps whose fields were filled in.
  fs::path install, runtime, installed;
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  Child server;
  std::vector<std::string> env;
  bool ok = false;

  VerifiedSetup() {
    if (::geteuid() != 0) {
      figures.why_not = "needs root to create a throwaway user";
      return;
    }
    fs::path peer = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "ipc-test-peer";
    if (!fs::exists(peer)) {
      figures.why_not = "tools/ipc-test-peer is not built";
      return;
    }
    install = make_temp_dir();
    runtime = make_temp_dir();
    installed = install / "quorvan-ai-deskwright";
    // One binary plays both parts: started with "service-run" it serves as root, and with "bench"
    // it is the client of the throwaway user. Both get the same runtime directory and executable
    // path through env.
    fs::copy_file(peer, installed);
    fs::permissions(installed, fs::perms(0755));
    // The process id keeps parallel runs from choosing the same user name.
    user = "qvbench" + std::to_string(::getpid());
    finish(start({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", user},
                 {}, std::nullopt, 0));
    // This lookup decides whether useradd worked. The ids are copied right after it, because the
    // entry lives in storage that a later lookup may overwrite.
    passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) {
      figures.why_not = "useradd failed";
      return;
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    env = {"QUORVAN_IPC_TEST_RUNTIME_DIR=" + runtime.string(), "QUORVAN_IPC_TEST_EXECUTABLE=" + installed.string()};
    server = start({installed.string(), "service-run"}, env, std::nullopt, 0);
    // Waits up to 500 * 10 ms, five seconds, for the socket to appear.
    for (int i = 0; i < 500 && !fs::is_socket(runtime / "service.v1.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = fs::is_socket(runtime / "service.v1.sock");
    if (!ok) figures.why_not = "the test service did not start";
  }

  ~VerifiedSetup() {
    if (server.pid > 0) {
      ::kill(server.pid, SIGTERM);
      // The server is reaped before its user and directories are removed.
      finish(server);
    }
    if (!user.empty()) finish(start({"/usr/sbin/userdel", user}, {}, std::nullopt, 0));
    std::error_code ignored;
    if (!install.empty()) fs::remove_all(install, ignored);
    if (!runtime.empty()) fs::remove_all(runtime, ignored);
  }

  // Runs the client's own loop as the throwaway user; its JSON line.
  quorvan::Json run(int clients, double seconds) {
    std::string out = finish(start({installed.string(), "bench", std::to_string(clients), std::to_string(seconds)},
                                   env, uid, gid));
    // Only the first line is parsed. Without a newline find returns npos and the whole output is
    // taken.
    return quorvan::read_strict_json(out.substr(0, out.find('\n')));
  }
};

void BM_VerifiedPing(benchmark::State& state) {
  // Built separately for each client count, so each run has its own user, directories and service.
  VerifiedSetup setup;
  if (!setup.ok) {
    state.SkipWithError(figures.why_not.c_str());
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    quorvan::Json result = setup.run(clients, 3.0);
    // The client measures for three seconds by itself. Reporting that same span keeps process
    // start and teardown out of the time, so it must match the argument of run.
    state.SetIterationTime(3.0);
    state.counters["pings_per_second"] = result["per_second"].get<double>();
    state.counters["p50_us"] = result["p50_us"].get<double>();
    state.counters["p99_us"] = result["p99_us"].get<double>();
    state.counters["failures"] = result["failures"].get<double>();
    // The registered counts are 1 and 8, so the other branch means eight clients; a further count
    // would overwrite the same figures.
    if (clients == 1) {
      figures.ping_p50 = result["p50_us"].get<double>();
      figures.ping_p99 = result["p99_us"].get<double>();
    } else {
      figures.per_second_8 = result["per_second"].get<double>();
      figures.failures_8 = result["failures"].get<int>();
    }
    figures.verified = true;
  }
}
BENCHMARK(BM_VerifiedPing)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nraw SEQPACKET connect+echo: p50 %.1f us, p99 %.1f us\n", figures.raw_p50, figures.raw_p99);
  if (!figures.verified) {
    std::printf("verified ping not measured: %s\n", figures.why_not.c_str());
    return 0;
  }
  // The targets are only printed here; the exit code is 0 whether or not they are reached.
  std::printf("verified ping (1 client):   p50 %.1f us, p99 %.1f us\n", figures.ping_p50, figures.ping_p99);
  std::printf("p50 ratio verified/raw:     %.2f (target <= 5)\n",
              figures.raw_p50 > 0 ? figures.ping_p50 / figures.raw_p50 : 0.0);
  std::printf("p99 ratio verified/raw:     %.2f\n", figures.raw_p99 > 0 ? figures.ping_p99 / figures.raw_p99 : 0.0);
  std::printf("8 clients:                  %.0f verified pings/s, %d failures (target >= 2000/s)\n",
              figures.per_second_8, figures.failures_8);
  return 0;
}
