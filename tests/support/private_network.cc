/*
 * Puts the calling thread into a new network namespace and configures its loopback by running the
 * ip tool as a child process, which inherits that namespace. The order matters: the namespace
 * comes first, then the id maps for a caller that is not root, then loopback up, then the
 * addresses. A failing step returns its reason at once and leaves the earlier steps in effect,
 * since nothing here moves the thread back.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvan {
namespace {

// Flushes before testing the stream, because a refused /proc write shows up only when the buffer
// reaches the kernel.
bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Runs /usr/sbin/ip (or /sbin/ip, /usr/bin/ip) with the arguments; true on exit status 0.
bool run_ip(std::vector<std::string> arguments) {
  const char* candidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
  const char* ip = nullptr;
  for (const char* candidate : candidates)
    if (::access(candidate, X_OK) == 0) {
      ip = candidate;
      break;
    }
  if (!ip) return false;
  arguments.insert(arguments.begin(), "ip");
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execv(ip, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

std::string enter_private_network(const std::vector<std::string>& addresses) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    // Read before unshare: until the maps are written, the new user namespace reports an overflow
    // id instead of the real one.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unprivileged user namespaces unavailable: ") + std::strerror(errno);
    // Without privileges, the kernel accepts a gid_map only after setgroups has been denied.
    write_file("/proc/self/setgroups", "deny");
    // A map entry is inside id, outside id, length: uid 1000 gives "0 1000 1", so the caller is
    // root inside only.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return "cannot map the user into the new namespace";
  }
  if (!run_ip({"link", "set", "lo", "up"})) return "cannot bring loopback up (is iproute2 installed?)";
  for (const auto& address : addresses)
    if (!run_ip({"addr", "add", address, "dev", "lo"})) return "cannot add " + address + " to loopback";
  return "";
}

}  // namespace quorvan
