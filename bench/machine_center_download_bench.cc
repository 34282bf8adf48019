// A 32 MiB address-book version download from the reference machine center (a separate process
// on loopback, HTTPS with its generated test CA): the client against the curl command on the same
// URL. Counters: the client's peak resident memory growth during its transfers.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/machine_center/machine_center_client.h"
#include "core/strict_json.h"

// Times one download in two ways and reports bytes per second for each. Both benchmarks ask
// reference() for the server; the first call seeds, starts and waits for it, and later calls share
// it. An empty url in that shared object marks a failed start, and both benchmarks then skip. The
// client works inside this process, so its memory peak can be read from /proc/self, whereas curl
// is spawned for each iteration and only its time counts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvan;

constexpr const char* CODE = "424242";
// The size requested in the seed, the size the client is told to expect and the basis of the
// throughput figure.
constexpr std::uint64_t BOOK_BYTES = 33554432;

// Reads a "Vm...:" line of /proc/self/status in KiB.
long status_kib(const char* field) {
  // The prefix has to include the colon, since atol starts reading directly behind it. Returns -1
  // when no line matches.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Lets VmHWM start again from the present resident size.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Takes the arguments by value to get writable strings for argv. Returns the exit code, or -1 when
// the program could not be spawned or was ended by a signal. Output is inherited, so curl's error
// text stays visible.
int run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reference machine center, started once for all benchmarks and stopped at exit.
struct Reference {
  fs::path directory;
  // Stays -1 when the pipe or the fork fails, and the destructor then signals nobody.
  pid_t pid = -1;
  std::string url;  // the version's download URL
  std::string base;
  fs::path ca;

  Reference() {
    directory = fs::temp_directory_path() / ("quorvan-mc-bench-" + std::to_string(getpid()));
    fs::create_directories(directory);
    Json seed = {{"machines",
                  Json::array({{{"code", CODE},
                                {"machine_code", "BENCH"},
                                {"address_book", {{"filename", "book.bin"}, {"generated_size", BOOK_BYTES}}}}})}};
    std::ofstream(directory / "seed.json") << seed.dump();
    fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "machine-center";
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(output[1], STDOUT_FILENO);
      std::string state = (directory / "state").string(), seed_file = (directory / "seed.json").string();
      // Port 0 lets the kernel choose a free port; the real one is learned from the "ready" line.
      execl(tool.c_str(), tool.c_str(), "--listen", "127.0.0.1:0", "--state-dir", state.c_str(), "--seed",
            seed_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(output[1]);
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends at the first newline, at the end of the output or after 60 seconds. The short poll
    // keeps a silent server from blocking the deadline check.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd waiting{output[0], POLLIN, 0};
      if (poll(&waiting, 1, 200) <= 0) continue;
      char buffer[512];
      ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    // Returning here leaves url empty, which is how the benchmarks learn of the failure. The
    // destructor still stops the process and clears the directory.
    if (line.rfind("ready ", 0) != 0) return;
    base = line.substr(6, line.find(' ', 6) - 6);
    ca = directory / "state" / "tls" / "ca.pem";
    url = base + "/api/v1/deskwright/bootstrap/" + CODE + "/address-books/1";
  }
  ~Reference() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // The server must have exited before its state directory is deleted, or it could still be
      // writing there.
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

Reference& reference() {
  // Created on the first call and destroyed at normal exit, so listing the benchmarks without
  // running them starts no server.
  static Reference server;
  return server;
}

void BM_ClientVersionDownload(benchmark::State& state) {
  Reference& server = reference();
  if (server.url.empty()) return state.SkipWithError("reference machine center did not start");
  MachineCenterClientOptions options;
  options.ca_bundle = server.ca;
  fs::path out = server.directory / "client";
  AddressBookDownloadOptions names;
  names.filename = "book.bin";
  names.expected_size_bytes = static_cast<std::int64_t>(BOOK_BYTES);
  // Warm up once so libraries and the TLS context are loaded before the peak is measured.
  MachineCenterClient(server.base, options).download_address_book_version_by_code(CODE, 1, out, names);
  // Read after the warm-up, so the growth below leaves out what the first download loaded for
  // good.
  long before = status_kib("VmRSS:");
  reset_peak_rss();
  for (auto _ : state) {
    MachineCenterClient client(server.base, options);
    AddressBookDownloadResult result =
        client.download_address_book_version_by_code(CODE, 1, out, names, Deadline::after(120));
    benchmark::DoNotOptimize(result.size_bytes);
  }
  // The peak was reset once before the loop, so it is the highest over all iterations. A start of
  // 30000 KiB and a peak of 30700 are reported as a growth of 700.
  long peak = status_kib("VmHWM:");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BOOK_BYTES));
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["peak_growth_kib"] = static_cast<double>(peak - before);
}

void BM_CurlCommandDownload(benchmark::State& state) {
  Reference& server = reference();
  if (server.url.empty()) return state.SkipWithError("reference machine center did not start");
  std::string out = (server.directory / "curl.bin").string();
  for (auto _ : state) {
    if (run({"curl", "-sS", "--fail", "--cacert", server.ca.string(), "-o", out, server.url}) != 0)
      return state.SkipWithError("curl failed (is the curl command installed?)");
  }
  // Ten iterations count as 10 * 33554432 = 335544320 bytes, which the library divides by the
  // elapsed time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BOOK_BYTES));
}

BENCHMARK(BM_ClientVersionDownload)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// curl spends its CPU time in a child process, so only wall time makes the two benchmarks
// comparable.
BENCHMARK(BM_CurlCommandDownload)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
