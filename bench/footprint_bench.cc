// What a start, an idle service and a download cost, measured side by side in one run:
//  1. `--version` and a usage error against /bin/true: median wall time of interleaved runs, and
//     the shared libraries mapped when the process exits (read from /proc under ptrace);
//  2. the service (`service-run`, daemon form) in private mount and network namespaces after its
//     first pass: resident memory and wake-ups per second of each thread while idle;
//  3. the Ricoh address-book backup and the machine-center version download, each against curl on
//     the same URL from simulators in a private network: throughput ratio and the client's peak
//     resident growth during its transfers.
// Prints the figures and the ratios with their targets; exit code 1 when a target is missed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/machine_center/machine_center_client.h"
#include "core/ricoh/ricoh_web_image_monitor.h"
#include "core/strict_json.h"
#include "support/private_daemons.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

// Measures a built program from the outside and prints each figure beside its limit. The start
// part times short child processes and counts their libraries; the service part launches a daemon
// through a helper process and samples it through /proc. The download part differs in that the
// client runs inside this process, so its memory is read from /proc/self while curl runs as a
// child. The parts share the flag all_met, which starts true and is only ever cleared, so a single
// miss decides the exit code. The private network has to be entered before the service or the
// simulators are started, because child processes inherit it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvan;
using Clock = std::chrono::steady_clock;

// Each round runs /bin/true twice, so 20 rounds give 20 samples for each mode of the program and
// 40 for the baseline.
constexpr int START_RUNS = 20;
constexpr int DOWNLOAD_RUNS = 5;
// The simulators generate this many bytes, and compare rejects a run that delivers another size.
// compare also computes MiB/s from a literal 32.0, so a new size has to be entered there too.
constexpr std::size_t DOWNLOAD_BYTES = 32 * 1024 * 1024;
constexpr const char* DEVICE_ADDRESS = "192.168.77.20";
constexpr const char* CENTER_ADDRESS = "192.168.77.10";
// The seeded machine, the client call and the curl URL all use this code; they must agree for the
// download to find its book.
constexpr const char* CODE = "424242";
// With the three seconds of settling before it, the window ends about 23 seconds after the
// endpoint appears. A window much longer would count the work of the next pass as idle wake-ups.
constexpr double IDLE_SECONDS = 20.0;  // inside the 30-second gap between two passes

bool all_met = true;

// The limit itself still counts as met in both directions: 10.0 against "at most 10.0" passes. A
// NaN compares false either way and is therefore reported as missed.
void verdict(const std::string& what, double value, double limit, bool at_most, const char* unit = "") {
  bool met = at_most ? value <= limit : value >= limit;
  if (!met) all_met = false;
  std::printf("  %-44s %10.2f%-4s (target %s %.2f%s) %s\n", what.c_str(), value, unit, at_most ? "<=" : ">=", limit,
              unit, met ? "met" : "MISSED");
}

// Takes its own copy because it sorts. An even count averages the two middle values: {9, 1, 4, 2}
// sorts to {1, 2, 4, 9}, mid is 2, and the result is (2 + 4) / 2 = 3. The empty case returns early
// because mid - 1 would wrap around there.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Follows the link to the running binary and goes up two levels, so /b/bench/footprint_bench gives
// /b. The binary must therefore sit exactly one directory below the build root, or no tool is
// found.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Runs a program with its output discarded; the wall seconds, or -1 when it did not run.
double timed_run(const std::vector<std::string>& arguments, int* exit_code = nullptr) {
  // The pointers borrow the strings of `arguments`, which outlive the spawn. The array must end in
  // a null pointer, since that is how exec finds its end.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child alone, so this process keeps its own output and the measured
  // program never waits for a terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn and stops after the wait, so process creation, loading and
  // exit are all part of the figure. /bin/true pays the same share, which is why results are given
  // as ratios to it.
  auto started = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly. exit_code is left untouched on this path;
  // callers start it at -1, so a program that never ran does not look like a success.
  if (spawned != 0) return -1.0;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1.0;
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A child ended by a signal has no exit code and is reported as -1.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seconds;
}

// The shared objects mapped by a process at the moment it exits (stopped there under ptrace).
int libraries_at_exit(const std::vector<std::string>& arguments, std::vector<std::string>* names) {
  // A plain fork is needed here, because the child has to ask for tracing itself between the fork
  // and the exec.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // From here on a successful exec stops the child with SIGTRAP, and the parent's first waitpid
    // counts on that stop. execv does no PATH search, so callers pass a full path.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit leaves the output buffers copied from the parent unflushed; a normal exit could print
    // them a second time.
    _exit(127);
  }
  int status = 0;
  // When the exec fails, the child exits with 127 instead of stopping. It is then already reaped
  // and -1 is returned.
  if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return -1;  // stopped at exec
  // TRACEEXIT stops the child at the start of its exit, while its memory map can still be read;
  // after an ordinary wait the map would be gone. EXITKILL ends the child if this process dies
  // first. The options must be set while the child is stopped, before the first continue.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  // Stays -1 unless the exit stop is reached.
  int count = -1;
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    // An event stop carries the event number above the signal: with SIGTRAP 5 and
    // PTRACE_EVENT_EXIT 6, status >> 8 is 5 + 6 * 256 = 1541. An ordinary SIGTRAP stop gives just
    // 5 and goes to the code below.
    if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      std::set<std::string> objects;
      std::string line;
      while (std::getline(maps, line)) {
        auto slash = line.find('/');
        // Anonymous memory, the heap and the stack have no path and so no slash in their lines.
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        std::string file = fs::path(path).filename();
        // One library takes several lines, one for each mapped segment, and the set counts its
        // path once. The test looks at the file name alone, so a directory with ".so" in its name
        // does not count, while versioned names such as libc.so.6 do.
        if (file.find(".so") != std::string::npos) objects.insert(path);
      }
      count = static_cast<int>(objects.size());
      if (names) names->assign(objects.begin(), objects.end());
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      continue;
    }
    // Any other stop is a signal on its way to the child. It is passed on so that the child
    // behaves as it would untraced; a SIGTRAP is replaced by 0, since delivering it would normally
    // kill the child.
    int pass = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    if (pass == SIGTRAP) pass = 0;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
  }
  return count;
}

// Alternating the programs spreads a slow change in machine load over all three series. The
// library counts come from separate runs, because the ptrace stops would lengthen the timed ones.
// A baseline of 0.5 ms and a start of 4 ms would give a ratio of 8, within the limit of 10.
void measure_start(const fs::path& exe) {
  std::printf("\n== Start: %d interleaved runs each, median wall time\n", START_RUNS);
  std::vector<double> version, usage, truth;
  int version_code = -1, usage_code = -1;
  for (int i = 0; i < START_RUNS; ++i) {
    version.push_back(timed_run({exe.string(), "--version"}, &version_code));
    truth.push_back(timed_run({"/bin/true"}));
    usage.push_back(timed_run({exe.string(), "no-such-mode"}, &usage_code));
    truth.push_back(timed_run({"/bin/true"}));
  }
  double t = median(truth), v = median(version), u = median(usage);
  std::vector<std::string> mapped;
  int libraries_version = libraries_at_exit({exe.string(), "--version"}, &mapped);
  int libraries_usage = libraries_at_exit({exe.string(), "no-such-mode"}, nullptr);
  int libraries_true = libraries_at_exit({"/bin/true"}, nullptr);
  std::printf("  /bin/true                 %7.2f ms  %3d libraries\n", t * 1e3, libraries_true);
  std::printf("  --version (exit %d)        %7.2f ms  %3d libraries\n", version_code, v * 1e3, libraries_version);
  std::printf("  usage error (exit %d)      %7.2f ms  %3d libraries\n", usage_code, u * 1e3, libraries_usage);
  // The times count only if both runs took the intended path: 0 for the version, 2 for an unknown
  // mode. The codes compared are those left by the last round.
  if (version_code != 0 || usage_code != 2) {
    std::printf("  unexpected exit codes\n");
    all_met = false;
  }
  verdict("--version / /bin/true", v / t, 10.0, true);
  verdict("usage error / /bin/true", u / t, 10.0, true);
  verdict("libraries mapped by --version", libraries_version, 50, true);
  verdict("libraries mapped by a usage error", libraries_usage, 50, true);
  // The list holds the paths from the --version run; the other two runs collect only their counts.
  if (std::getenv("QUORVAN_BENCH_VERBOSE"))
    for (const auto& name : mapped) std::printf("    %s\n", name.c_str());
}

// ---- the idle service ------------------------------------------------------------------------

long status_kib(const std::string& file, const char* field) {
  // Returns the number after a field name, or -1 when the file or the field is absent. atol skips
  // the blanks and stops at the unit, so "VmRSS:   9216 kB" gives 9216. The field must match at
  // the start of the line; otherwise "voluntary_ctxt_switches:" would also be found inside the
  // nonvoluntary line.
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Context switches of each thread of a process (a sleeping thread that wakes switches at least once).
std::map<std::string, long> switches_by_thread(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ignored;
  // With the error code overload, a process that is already gone gives an empty map instead of an
  // exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::string status = (task.path() / "status").string();
    long count = status_kib(status, "voluntary_ctxt_switches:") + status_kib(status, "nonvoluntary_ctxt_switches:");
    // Threads of one process may share a name, so the thread id is part of the key. Without it
    // they would overwrite each other and the later subtraction would mix two threads.
    out[name + " (" + task.path().filename().string() + ")"] = count;
  }
  return out;
}

// A forked holder process builds the private file system, installs and starts the service there,
// and reports one line through a pipe: "pid N" or the reason for failure. This process then
// samples process N from outside and finally ends the service first and the holder second.
void measure_service(const fs::path& exe) {
  std::printf("\n== Idle service (service start, daemon form, private mount and network namespaces)\n");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    // Nothing the service writes reaches the machine: /etc is a copy, /run, /var/lib, /var/log and
    // /opt are empty memory file systems of this mount namespace.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // An empty string stands for success. The mounts after it are tried only while it is empty, so
    // the first failure is the one reported.
    std::string why = enter_private_filesystem();
    for (const char* target : {"/var/lib", "/opt"})
      if (why.empty() && mount("tmpfs", target, "tmpfs", 0, "mode=0755") != 0) why = std::string("tmpfs on ") + target;
    if (!why.empty()) {
      std::string line = why + "\n";
      [[maybe_unused]] ssize_t n = write(ready[1], line.data(), line.size());
      _exit(3);
    }
    // Installed as the package installs it: the service runs only from its install root.
    const fs::path root = "/opt/Quorvan AI Deskwright";
    const fs::path installed = root / "quorvan-ai-deskwright";
    std::error_code copy_error;
    // Each step is guarded by the one before, because a later call that succeeds would clear
    // copy_error and hide the failure.
    fs::create_directories(root, copy_error);
    if (!copy_error) fs::copy_file(exe, installed, copy_error);
    if (!copy_error) fs::copy(fs::path(QUORVAN_SOURCE_DIR) / "resources", root / "resources", fs::copy_options::recursive, copy_error);
    if (copy_error) {
      std::string line = "installing into " + root.string() + ": " + copy_error.message() + "\n";
      [[maybe_unused]] ssize_t n = write(ready[1], line.data(), line.size());
      _exit(3);
    }
    // A new session and null standard streams keep the service away from the terminal and from the
    // printed figures; the starter inherits both.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // Only a daemon that `service start` launched may serve; this process stays as its starter.
    pid_t starter = fork();
    if (starter == 0) {
      execl(installed.c_str(), installed.c_str(), "service", "start", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(starter, &status, 0);
    long daemon = 0;
    // The file is read here because /run belongs to this mount namespace and the parent would see
    // its own. A missing or unreadable file leaves daemon at 0, which the test below turns into a
    // failure line.
    std::ifstream("/run/quorvan-ai-deskwright/service.pid") >> daemon;
    std::string line = WIFEXITED(status) && WEXITSTATUS(status) == 0 && daemon > 0
                           ? "pid " + std::to_string(daemon) + "\n"
                           : "service start failed (status " + std::to_string(status) + ")\n";
    [[maybe_unused]] ssize_t n = write(ready[1], line.data(), line.size());
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end open, a holder that died before answering would leave
  // the read below waiting forever.
  close(ready[1]);
  char buffer[512] = {};
  // The holder answers with a single write, so one read is enough. End of file gives 0 bytes and
  // becomes "no answer".
  ssize_t got = read(ready[0], buffer, sizeof buffer - 1);
  close(ready[0]);
  const std::string answer = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "no answer\n";
  if (answer.rfind("pid ", 0) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::printf("  skipped: %s", answer.c_str());
    // A service that refuses to start is a miss anywhere. A machine that does not allow the
    // private setup counts as a miss only under CI; elsewhere the part is just skipped.
    if (answer.rfind("service start failed", 0) == 0 || running_in_ci()) all_met = false;
    return;
  }
  // From here on pid is the daemon and holder is the direct child, the only one of the two that
  // can be waited for. The number starts after the four characters of "pid ".
  const pid_t holder = pid;
  pid = static_cast<pid_t>(std::atol(answer.c_str() + 4));
  // The root link in /proc leads into the daemon's own mount namespace; the plain /run path would
  // show this process's file system.
  std::string root = "/proc/" + std::to_string(pid) + "/root";
  fs::path socket = root + "/run/quorvan-ai-deskwright/service.v1.sock";
  auto until = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(socket) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(socket)) {
    std::printf("  the service did not open its endpoint\n");
    all_met = false;
  } else {
    // The first pass runs as soon as the endpoint is up; give it time to end and settle.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    auto before = switches_by_thread(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
    auto after = switches_by_thread(pid);
    // Memory is read after the idle window, so it describes the settled service.
    long rss = status_kib(status, "VmRSS:");
    long anonymous = status_kib(status, "RssAnon:");
    long file = status_kib(status, "RssFile:");
    double busiest = 0.0, total = 0.0;
    std::string busiest_name;
    for (const auto& [name, count] : after) {
      auto found = before.find(name);
      // A thread born during the window has no earlier count to subtract. For the others, 100
      // switches before and 121 after give 21 / 20 = 1.05 per second, exactly the limit used
      // below.
      if (found == before.end()) continue;
      double rate = static_cast<double>(count - found->second) / IDLE_SECONDS;
      total += rate;
      if (rate > busiest) busiest = rate, busiest_name = name;
    }
    std::printf("  resident %.2f MiB (anonymous %.2f, file %.2f), %zu threads\n", rss / 1024.0, anonymous / 1024.0,
                file / 1024.0, after.size());
    std::printf("  wake-ups over %.0f s: %.2f per second in all, busiest thread %s\n", IDLE_SECONDS, total,
                busiest_name.empty() ? "none" : busiest_name.c_str());
    verdict("idle resident memory", rss / 1024.0, 15.0, true, " MiB");
    // A thread woken once per second shows IDLE_SECONDS or IDLE_SECONDS + 1 switches in the window.
    verdict("wake-ups per second of the busiest thread", busiest, (IDLE_SECONDS + 1.0) / IDLE_SECONDS, true);
  }
  // The daemon is not this process's child: it is gone when its /proc entry is.
  kill(pid, SIGTERM);
  const fs::path daemon_entry = "/proc/" + std::to_string(pid);
  // Allows 100 waits of 50 ms, about five seconds, for an orderly end before SIGKILL.
  for (int i = 0; i < 100 && fs::exists(daemon_entry); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (fs::exists(daemon_entry)) kill(pid, SIGKILL);
  kill(holder, SIGKILL);
  // The holder is this process's own child and would stay behind as a zombie without this wait.
  waitpid(holder, nullptr, 0);
}

// ---- downloads -------------------------------------------------------------------------------

// A simulator process that runs until this object ends.
struct Tool {
  // Remains -1 when the pipe or the fork fails. The destructor checks for a positive value,
  // because kill(-1, ...) would signal every process this user may reach.
  pid_t pid = -1;
  // Filled only when wait_for_line is set. It may hold text beyond the first newline if that
  // arrived in the same read, so users cut it themselves.
  std::string first_line;
  Tool(const fs::path& program, std::vector<std::string> arguments, bool wait_for_line) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The destructor does not run if the benchmark is killed; the death signal then ends the
      // simulator.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(output[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(output[1]);
    auto until = Clock::now() + std::chrono::seconds(60);
    // Polling in steps of 200 ms lets the 60-second deadline take effect on a silent simulator.
    // The loop also ends when the simulator closes its output, as it does by exiting.
    while (wait_for_line && first_line.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd waiting{output[0], POLLIN, 0};
      if (poll(&waiting, 1, 200) <= 0) continue;
      char buffer[512];
      ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got <= 0) break;
      first_line.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
  }
  ~Tool() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Brings VmHWM down to the present resident size, so that a peak belongs to the coming transfer
// and not to the whole life of the process.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `client` and curl in turn; prints both and the ratios.
void compare(const std::string& title, const std::function<std::size_t()>& client,
             const std::vector<std::string>& curl, const fs::path& curl_output) {
  client();  // warm-up: libraries, TLS context and page cache in place before anything is measured
  std::vector<double> client_seconds, curl_seconds;
  long growth = 0;
  bool failed = false;
  for (int i = 0; i < DOWNLOAD_RUNS && !failed; ++i) {
    long before = status_kib("/proc/self/status", "VmRSS:");
    reset_peak_rss();
    auto started = Clock::now();
    std::size_t size = client();
    client_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    // The worst run is kept, not the median. 20480 KiB before and a peak of 21120 give 640 KiB,
    // printed as 0.63 MiB. curl is a separate process and adds nothing here.
    growth = std::max(growth, status_kib("/proc/self/status", "VmHWM:") - before);
    int code = -1;
    curl_seconds.push_back(timed_run(curl, &code));
    std::error_code ignored;
    // Speed is meaningless for a partial transfer, so one bad run stops the loop and no ratio is
    // printed. A missing curl file is caught too, because file_size then returns the largest value
    // of its type.
    if (size != DOWNLOAD_BYTES || code != 0 || fs::file_size(curl_output, ignored) != DOWNLOAD_BYTES) failed = true;
  }
  std::printf("\n== %s: %d runs of %zu MiB each, interleaved with curl\n", title.c_str(), DOWNLOAD_RUNS,
              DOWNLOAD_BYTES >> 20);
  if (failed) {
    std::printf("  a download failed or came out short\n");
    all_met = false;
    return;
  }
  double c = median(client_seconds), k = median(curl_seconds);
  std::printf("  client %7.1f ms (%6.1f MiB/s)   curl %7.1f ms (%6.1f MiB/s)\n", c * 1e3, 32.0 / c, k * 1e3, 32.0 / k);
  // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the times: 100
  // ms for the client and 98 ms for curl give 0.98.
  verdict("throughput, client / curl", k / c, 0.95, false);
  verdict("peak resident growth during a download", growth / 1024.0, 1.0, true, " MiB");
}

// Each simulator lives in its own block, so the first is stopped before the second starts. The
// temporary directory is declared ahead of both and outlasts them.
void measure_downloads(const fs::path& build) {
  TempDir dir;
  {
    Tool device(build / "tools" / "ricoh-wim-simulator",
                {"--host", DEVICE_ADDRESS, "--port", "80", "--admin-password", "s3cret", "--backup-bytes",
                 std::to_string(DOWNLOAD_BYTES)},
                false);
    // This simulator was started without waiting for a line, so its open port is the sign that it
    // is ready.
    if (!wait_for_tcp_port(DEVICE_ADDRESS, 80, 30)) {
      std::printf("\n== Ricoh backup: the simulator did not start\n");
      all_met = false;
    } else {
      HttpSession session(false);
      RicohWebImageMonitorClient client(DEVICE_ADDRESS, "admin", "s3cret", session);
      client.login();
      std::string cookie;
      // curl does not log in itself; it borrows the cookies of the client's session. Pairs such as
      // a=1 and b=2 are joined to "a=1; b=2", the form of a Cookie header.
      for (const auto& pair : session.cookie_pairs()) cookie += (cookie.empty() ? "" : "; ") + pair;
      fs::path out = dir.path() / "curl.udf";
      compare(
          "Ricoh address-book backup",
          [&] {
            RicohAddressBookBackup backup = client.download_address_book_backup(dir.path());
            // Removing the file inside the callback keeps 32 MiB from piling up with every run;
            // the removal is part of the client's time.
            fs::remove(backup.path);
            return static_cast<std::size_t>(backup.size_bytes);
          },
          {"curl", "-s", "-f", "-o", out.string(), "-b", cookie,
           std::string("http://") + DEVICE_ADDRESS + "/web/entry/en/address/adrsFileDownload.cgi/abook.udf"},
          out);
    }
  }
  {
    Json seed = {{"machines",
                  Json::array({{{"code", CODE},
                                {"machine_code", "BENCH"},
                                {"address_book", {{"filename", "book.bin"}, {"generated_size", DOWNLOAD_BYTES}}}}})}};
    // The temporary stream is closed at the end of this statement, so the seed is on disk before
    // the simulator is launched.
    std::ofstream(dir.path() / "seed.json") << seed.dump();
    Tool center(build / "tools" / "machine-center",
                {"--listen", std::string(CENTER_ADDRESS) + ":443", "--state-dir", (dir.path() / "center").string(),
                 "--seed", (dir.path() / "seed.json").string()},
                true);
    if (center.first_line.rfind("ready ", 0) != 0) {
      std::printf("\n== Machine-center version download: the reference machine center did not start\n");
      all_met = false;
      return;
    }
    // Takes the text between "ready " and the next blank or newline. For "ready abc\n" the newline
    // is at 9, so the length is 9 - 6 = 3.
    std::string base = center.first_line.substr(6, center.first_line.find_first_of(" \n", 6) - 6);
    fs::path ca = dir.path() / "center" / "tls" / "ca.pem";
    MachineCenterClientOptions options;
    options.ca_bundle = ca;
    AddressBookDownloadOptions names;
    names.filename = "book.bin";
    names.expected_size_bytes = static_cast<std::int64_t>(DOWNLOAD_BYTES);
    fs::path client_out = dir.path() / "client", curl_out = dir.path() / "curl.bin";
    compare(
        "Machine-center version download",
        [&] {
          // A new client for each run matches curl, which also starts from nothing every time.
          MachineCenterClient client(base, options);
          AddressBookDownloadResult result =
              client.download_address_book_version_by_code(CODE, 1, client_out, names, Deadline::after(120));
          return static_cast<std::size_t>(result.size_bytes);
        },
        {"curl", "-sS", "--fail", "--cacert", ca.string(), "-o", curl_out.string(),
         base + "/api/v1/deskwright/bootstrap/" + CODE + "/address-books/1"},
        curl_out);
  }
}

}  // namespace

int main() {
  fs::path build = build_dir();
  fs::path exe = build / "quorvan-ai-deskwright";
  std::printf("Footprint of %s\n", exe.c_str());
  // Everything below runs in a private network: simulators listen on private addresses on this
  // namespace's loopback and nothing leaves the machine.
  std::string why = enter_private_network({std::string(CENTER_ADDRESS) + "/24", std::string(DEVICE_ADDRESS) + "/24"});
  // The start figures need no network, so they are taken even if the namespace could not be set
  // up.
  measure_start(exe);
  if (why.empty()) {
    measure_service(exe);
    measure_downloads(build);
  } else {
    std::printf("\n== Idle service and downloads skipped: private network unavailable: %s\n", why.c_str());
    if (running_in_ci()) all_met = false;
  }
  std::printf("\n%s\n", all_met ? "All targets met." : "Some targets were missed.");
  return all_met ? 0 : 1;
}
