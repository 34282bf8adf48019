// Download of a 32 MiB address-book backup from the simulator: the product's client (streamed
// to a temporary file with SHA-256, forced to disk, renamed) against curl fetching the same URL
// with the same session cookie in the same run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "core/ricoh/ricoh_web_image_monitor.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that curl runs
// with this process's environment.
extern char** environ;

namespace {

// 33,554,432 bytes. It sets the size of the simulator's backup and is also what both benchmarks
// check their downloads against.
constexpr std::size_t BACKUP_BYTES = 32 * 1024 * 1024;

// State shared by the two download benchmarks: one simulator, one logged-in session and the mean
// times to compare. The session is declared before the client that uses it, so it is destroyed
// after the client.
struct Fixture {
  // When the private network is unavailable, it stops early with error set and leaves simulator
  // and client null. Callers must therefore test error before they use either.
  Fixture() {
    std::string why = quorvan::enter_private_network({"192.168.77.10/24"});
    if (!why.empty()) {
      error = "private network unavailable: " + why;
      return;
    }
    quorvan::sim::RicohSimulatorOptions options;
    options.admin_password = "s3cret";
    options.backup_bytes = BACKUP_BYTES;
    simulator = std::make_unique<quorvan::sim::RicohWimSimulator>(options);
    simulator->start("192.168.77.10", 80);
    client = std::make_unique<quorvan::RicohWebImageMonitorClient>("192.168.77.10", "admin", "s3cret", session);
    // Logging in puts the session cookie into session, where the curl benchmark picks it up.
    client->login();
  }
  std::string error;
  quorvan::HttpSession session{false};
  std::unique_ptr<quorvan::sim::RicohWimSimulator> simulator;
  std::unique_ptr<quorvan::RicohWebImageMonitorClient> client;
  quorvan::TempDir dir;
  // Mean seconds per download. Zero means that the client benchmark has not finished yet, and the
  // ratio is then left out.
  double client_seconds = 0.0;
  double curl_seconds = 0.0;
};

// Built on the first call and kept until the process ends, so the network setup and the log-in
// happen once for both benchmarks.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Times the product's client from the request to the finished file, then stores the mean for the
// comparison with curl.
void BM_RicohBackupDownload(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double total = 0.0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    quorvan::RicohAddressBookBackup backup = f.client->download_address_book_backup(f.dir.path());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    total += seconds;
    state.SetIterationTime(seconds);
    if (backup.size_bytes != BACKUP_BYTES) state.SkipWithError("short backup");
    // Runs after the clock is read, so deletion is not timed. Without it, eight runs would leave
    // 256 MiB in the directory.
    std::filesystem::remove(backup.path);
  }
  f.client_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BACKUP_BYTES));
}
BENCHMARK(BM_RicohBackupDownload)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Fetches the same backup with curl. The measured time includes starting the process and waiting
// for it to exit.
void BM_CurlBackupDownload(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::string cookie;
  // Joins the pairs in Cookie header form, such as "a=1; b=2", with no separator before the first.
  for (const auto& pair : f.session.cookie_pairs()) cookie += (cookie.empty() ? "" : "; ") + pair;
  std::string url = "http://192.168.77.10/web/entry/en/address/adrsFileDownload.cgi/abook.udf";
  std::string output = (f.dir.path() / "curl.udf").string();
  // With -f, curl exits with an error code on an HTTP error status and does not save the error
  // page as if it were the backup.
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", output, "-b", cookie, url};
  // The pointers refer to the strings in args, so args must stay unchanged while argv is in use.
  // The null pointer at the end is required by posix_spawnp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double total = 0.0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = 0;
    // The child is waited for only if it was started. A run counts only if curl exited normally
    // with code 0.
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    total += seconds;
    state.SetIterationTime(seconds);
    if (std::filesystem::file_size(output) != BACKUP_BYTES) state.SkipWithError("curl got a short file");
  }
  f.curl_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BACKUP_BYTES));
  // Above 1 means that the client is faster: 0.30 s for curl against 0.25 s for the client gives
  // 1.2. It depends on the client benchmark having run first, which the registration order
  // provides.
  if (f.client_seconds > 0.0) state.counters["client_vs_curl_throughput"] = f.curl_seconds / f.client_seconds;
}
BENCHMARK(BM_CurlBackupDownload)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
