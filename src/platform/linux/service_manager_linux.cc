/*
 * Queries, starts and stops the service through systemd's D-Bus interface or, where systemd is not
 * the init system, directly through processes and files in the runtime directory. Failures in both
 * variants surface as ServiceControlError with a service-control code, so callers need not know
 * which one they hold. The systemd variant opens a new bus connection for each operation. The
 * daemon variant first checks that the request names the installed product, then reads the
 * daemon's status, forks a detached daemon or signals the running one.
 */
#include "platform/linux/service_manager_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/daemon_pid_file.h"
#include "platform/linux/daemon_start_token.h"
#include "platform/linux/service_endpoint_linux.h"
#include "platform/linux/system_bus.h"

namespace quorvan {
namespace {

constexpr const char* DESTINATION = "org.freedesktop.systemd1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT = "org.freedesktop.systemd1.Unit";
constexpr const char* DAEMON_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

using system_bus::Bus;
using system_bus::BusError;
using system_bus::BusMessage;

// The service-control code for a failed bus call.
int bus_failure_code(const BusError& error, int result) {
  // The D-Bus error name is checked before the errno result because it can tell a missing unit
  // from other failures.
  if (sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.NoSuchUnit")) return SERVICE_ERROR_DOES_NOT_EXIST;
  if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
      result == -EACCES || result == -EPERM) {
    return SERVICE_ERROR_ACCESS_DENIED;
  }
  return SERVICE_ERROR_REQUEST_FAILED;
}

// `result` is a negative errno, negated for the fallback text: -13 becomes strerror(13),
// "Permission denied".
[[noreturn]] void bus_fail(const char* what, const BusError& error, int result) {
  std::string text = std::string(what) + ": " + (error.error.message ? error.error.message : std::strerror(-result));
  throw ServiceControlError(text, bus_failure_code(error, result));
}

void open_bus(Bus& bus, std::uint32_t timeout_ms) {
  int result = sd_bus_open_system(&bus.bus);
  if (result < 0) bus_fail("system bus", BusError{}, result);
  // sd-bus counts in microseconds, so 5000 ms becomes 5,000,000. The cast comes before the
  // multiplication because 32 bits would wrap above about 4,294,967 ms. The limit applies to each
  // call, and query_state() makes three.
  sd_bus_set_method_call_timeout(bus.bus, static_cast<std::uint64_t>(timeout_ms) * 1000u);
}

std::string property(Bus& bus, const std::string& path, const char* name) {
  BusError error;
  char* value = nullptr;
  int result = sd_bus_get_property_string(bus.bus, DESTINATION, path.c_str(), UNIT, name, &error.error, &value);
  if (result < 0) bus_fail(name, error, result);
  // sd-bus hands over an allocated string, which is copied and freed here.
  std::string text = value ? value : "";
  std::free(value);
  return text;
}

// Returns once systemd has queued the job, not when the unit has reached its new state;
// query_state() shows the progress. "replace" lets the job displace a conflicting one already
// queued.
void call_unit_job(const std::string& method, const std::string& unit, std::uint32_t timeout_ms) {
  Bus bus;
  open_bus(bus, timeout_ms);
  BusError error;
  BusMessage reply;
  int result = sd_bus_call_method(bus.bus, DESTINATION, MANAGER_PATH, MANAGER, method.c_str(), &error.error,
                                  &reply.message, "ss", unit.c_str(), "replace");
  if (result < 0) bus_fail(method.c_str(), error, result);
}

// Reads one byte the child writes when exec fails (its errno); nothing before EOF means exec
// succeeded.
int exec_failure(int fd, std::uint32_t timeout_ms) {
  pollfd wait{fd, POLLIN, 0};
  // The cap also keeps the value within int: 90000 ms waits 60000. A wait that ends without data
  // returns 0, so a slow exec is not reported as an error.
  if (::poll(&wait, 1, static_cast<int>(std::min<std::uint32_t>(timeout_ms, 60000))) <= 0) return 0;
  int error = 0;
  ssize_t size = ::read(fd, &error, sizeof error);
  return size == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

// A reloading unit is still running, and a failed one has no running service, so it counts as
// stopped. Any state not listed gives 0.
std::uint32_t raw_state_of_unit(const std::string& active_state) {
  if (active_state == "active" || active_state == "reloading") return RAW_SERVICE_RUNNING;
  if (active_state == "activating") return RAW_SERVICE_START_PENDING;
  if (active_state == "deactivating") return RAW_SERVICE_STOP_PENDING;
  if (active_state == "inactive" || active_state == "failed") return RAW_SERVICE_STOPPED;
  return 0;
}

SystemdServiceManager::SystemdServiceManager(ProductServiceLayout product) : product_(std::move(product)) {}

std::string SystemdServiceManager::unit_for(const std::string& service_name) const {
  if (service_name == product_.service_name) return product_.unit_name;
  // A name with a dot is taken as a full unit name: "foo.socket" stays as it is, while "foo"
  // becomes "foo.service".
  if (service_name.find('.') != std::string::npos) return service_name;
  return service_name + ".service";
}

std::uint32_t SystemdServiceManager::query_state(const std::string& service_name, std::uint32_t timeout_ms) {
  Bus bus;
  open_bus(bus, timeout_ms);
  BusError error;
  BusMessage reply;
  // LoadUnit also yields an object for a unit that is not in memory, so a stopped service can be
  // queried. It can do so for a unit without a unit file too, which is why LoadState is checked
  // before ActiveState.
  int result = sd_bus_call_method(bus.bus, DESTINATION, MANAGER_PATH, MANAGER, "LoadUnit", &error.error, &reply.message,
                                  "s", unit_for(service_name).c_str());
  if (result < 0) bus_fail("LoadUnit", error, result);
  const char* object = nullptr;
  result = sd_bus_message_read(reply.message, "o", &object);
  if (result < 0) bus_fail("LoadUnit reply", BusError{}, result);
  // `object` points into the reply message, so the path is copied.
  const std::string path = object;
  if (property(bus, path, "LoadState") == "not-found") {
    throw ServiceControlError("no such unit", SERVICE_ERROR_DOES_NOT_EXIST);
  }
  return raw_state_of_unit(property(bus, path, "ActiveState"));
}

void SystemdServiceManager::start(const std::string& service_name, std::uint32_t timeout_ms) {
  call_unit_job("StartUnit", unit_for(service_name), timeout_ms);
}

void SystemdServiceManager::stop(const std::string& service_name, std::uint32_t timeout_ms) {
  call_unit_job("StopUnit", unit_for(service_name), timeout_ms);
}

DaemonServiceManager::DaemonServiceManager(ProductServiceLayout product) : product_(std::move(product)) {}

void DaemonServiceManager::require_product(const std::string& service_name) const {
  if (service_name != product_.service_name && service_name != product_.unit_name) {
    throw ServiceControlError("no service manager runs on this machine", SERVICE_ERROR_NOT_SUPPORTED);
  }
  // The service exists while its executable is installed.
  struct stat status{};
  // lstat does not follow links, so a symbolic link at the executable's path counts as not
  // installed.
  if (::lstat(product_.executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw ServiceControlError("the service is not installed", SERVICE_ERROR_DOES_NOT_EXIST);
  }
}

std::uint32_t DaemonServiceManager::query_state(const std::string& service_name, std::uint32_t) {
  require_product(service_name);
  return read_daemon_status(product_.runtime_directory).raw_state;
}

// Prepares everything in the caller, then forks twice: the middle child writes the token and
// exits, and its child becomes the daemon. Two pipes order the steps: `go` holds the daemon back
// until the token is written, and `report` carries an exec error to the caller. Success means that
// no exec error arrived in time, not that the service is already running.
void DaemonServiceManager::start(const std::string& service_name, std::uint32_t timeout_ms) {
  require_product(service_name);
  if (::geteuid() != 0) throw ServiceControlError("only root may start the service", SERVICE_ERROR_ACCESS_DENIED);

  // Everything the children need is built before fork: after it only async-signal-safe calls run.
  const std::string program = product_.executable.string();
  // The daemon gets a fixed PATH and only the listed variables that are set here, not the caller's
  // whole environment.
  std::vector<std::string> environment = {std::string("PATH=") + DAEMON_PATH};
  for (const auto& name : product_.passed_environment) {
    if (const char* value = std::getenv(name.c_str())) environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of `environment`, so that vector must not change until
  // execve.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string run_argument = product_.run_argument;
  std::string program_argument = program;
  char* argv[] = {program_argument.data(), run_argument.data(), nullptr};

  // The runtime directory holds the token and, later, the pid file: root's own, closed to others.
  if (::mkdir(product_.runtime_directory.c_str(), 0755) != 0 && errno != EEXIST) {
    throw ServiceControlError("create the runtime directory: " + std::string(std::strerror(errno)),
                              SERVICE_ERROR_REQUEST_FAILED);
  }
  // mkdir accepts an existing entry, so whatever stands there is examined. A symbolic link fails
  // the directory test, and group or other write permission is refused: 0775 & 0022 leaves 0020,
  // while 0755 leaves 0.
  struct stat runtime{};
  if (::lstat(product_.runtime_directory.c_str(), &runtime) != 0 || !S_ISDIR(runtime.st_mode) ||
      runtime.st_uid != ::geteuid() || (runtime.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ServiceControlError("the runtime directory is not safe", SERVICE_ERROR_ACCESS_DENIED);
  }
  // The daemon proves it was started here by the token the first child leaves for it; an earlier
  // token that was never taken goes first.
  const std::string token_path = (product_.runtime_directory / DAEMON_START_TOKEN_NAME).string();
  if (::unlink(token_path.c_str()) != 0 && errno != ENOENT) {
    throw ServiceControlError("remove the old start token: " + std::string(std::strerror(errno)),
                              SERVICE_ERROR_REQUEST_FAILED);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw ServiceControlError("pipe: " + std::string(std::strerror(errno)), SERVICE_ERROR_REQUEST_FAILED);
  // Nothing is ever written to this pipe; closing its last write end is the signal.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw ServiceControlError("pipe: " + std::string(std::strerror(error)), SERVICE_ERROR_REQUEST_FAILED);
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    for (int fd : {report[0], report[1], go[0], go[1]}) ::close(fd);
    throw ServiceControlError("fork: " + std::string(std::strerror(error)), SERVICE_ERROR_REQUEST_FAILED);
  }
  if (middle == 0) {
    // First child: a new session without a terminal, then the daemon in a second child so it
    // can never gain one again and is not this process's child.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(1);
    pid_t daemon = ::fork();
    if (daemon != 0) {
      // The daemon waits until its token is in place.
      ::close(go[0]);
      // The token is tied to the daemon's pid, which this process learns from fork.
      bool token = daemon > 0 && write_daemon_start_token(token_path.c_str(), daemon);
      ::close(go[1]);
      ::_exit(token ? 0 : 1);
    }
    ::close(go[1]);
    char ignored = 0;
    // Returns at end of file, once the middle child and the caller have both closed their write
    // ends. This process closed its own copy first, or it would wait for itself.
    while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(go[0]);
    // A blocked mask and ignored signals survive exec, so both are reset; otherwise the daemon
    // could start with SIGTERM blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(1);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(1);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // If the caller had closed a standard descriptor, null_fd may itself be 0, 1 or 2 and must
    // stay open.
    if (null_fd > 2) ::close(null_fd);
    // Moving the report pipe to 3 lets one call close everything from 4 up. dup2 does not copy the
    // close-on-exec flag, so it is set again; without it the running daemon would hold the pipe
    // open and the caller would wait for its full timeout.
    if (report[1] != 3) {
      ::dup2(report[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execve(argv[0], argv, envp.data());
    // Reached only when execve fails.
    int error = errno;
    [[maybe_unused]] ssize_t written = ::write(3, &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(go[0]);
  ::close(go[1]);
  // The caller's write ends are closed by now, so the daemon can pass its wait and end of file can
  // arrive on `report`. waitpid reaps only the middle child, which exits without waiting for the
  // daemon.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = exec_failure(report[0], timeout_ms);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw ServiceControlError("the service could not be detached", SERVICE_ERROR_REQUEST_FAILED);
  }
  if (error != 0) throw ServiceControlError("exec: " + std::string(std::strerror(error)), SERVICE_ERROR_REQUEST_FAILED);
}

// Sends SIGTERM and returns without waiting for the process to exit. A service that is already
// stopped, or vanishes on the way, counts as success.
void DaemonServiceManager::stop(const std::string& service_name, std::uint32_t) {
  require_product(service_name);
  DaemonStatus status = read_daemon_status(product_.runtime_directory);
  if (status.raw_state == RAW_SERVICE_STOPPED) return;
  // Pin the process, then make sure it is still the pid-file holder, so a reused pid is never hit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(status.pid), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return;
    throw ServiceControlError("pidfd_open: " + std::string(std::strerror(errno)), SERVICE_ERROR_REQUEST_FAILED);
  }
  // If pid 700 exits and is reused between the first read and the pin, the descriptor refers to a
  // stranger; this second read then no longer shows 700 as the running holder, and no signal is
  // sent.
  DaemonStatus again = read_daemon_status(product_.runtime_directory);
  int result = 0;
  if (again.pid == status.pid && again.raw_state != RAW_SERVICE_STOPPED) {
    result = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0));
  }
  // Saved before close can overwrite it. When the signal was skipped, `result` is still 0 and the
  // value is not used.
  int error = errno;
  ::close(pidfd);
  if (result != 0 && error != ESRCH) {
    throw ServiceControlError("signal the service: " + std::string(std::strerror(error)),
                              error == EPERM ? SERVICE_ERROR_ACCESS_DENIED : SERVICE_ERROR_REQUEST_FAILED);
  }
}

// The host process decides by the same systemd_is_running() test, so the manager's way of starting
// matches the proof the service asks for.
std::shared_ptr<ServiceManagerApi> make_service_manager(const ProductServiceLayout& product) {
  if (systemd_is_running()) return std::make_shared<SystemdServiceManager>(product);
  return std::make_shared<DaemonServiceManager>(product);
}

}  // namespace quorvan
