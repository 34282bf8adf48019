#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvan {

// The outcome of a command: its exit code (128 + signal when a signal ended it, -1 when it could
// not run or ran out of time) and its standard output and error together.
struct CommandRun {
  int exit_code = -1;
  std::string output;
};

// Runs `argv` (absolute program path) with this process's environment, ending it after
// `timeout_seconds`.
CommandRun run_command(const std::vector<std::string>& argv, double timeout_seconds);

// What the guest sees of this computer beyond its own overlay copy of the root.
struct GuestOptions {
  std::vector<std::filesystem::path> read_only_binds;  // host directories, at the same path
  std::vector<std::string> loopback_addresses;         // "192.0.2.1/24" on the guest's loopback
};

// A real systemd booted as PID 1 of private namespaces on a throwaway overlay copy of the root
// (tools/booted-systemd.sh): D-Bus, logind and polkit run there, and whatever is installed there
// vanishes with it. Needs real root.
class BootedSystemd {
 public:
  // Why no guest can boot here; "" when one can.
  static std::string unavailable_reason();

  explicit BootedSystemd(const GuestOptions& options);
  ~BootedSystemd();
  BootedSystemd(const BootedSystemd&) = delete;
  BootedSystemd& operator=(const BootedSystemd&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  // The host pid of the guest's PID 1.
  pid_t pid() const { return pid_; }

  // Runs `argv` inside the guest as root with a clean environment.
  CommandRun run(const std::vector<std::string>& argv, double timeout_seconds = 60.0) const;
  // Runs a shell script inside the guest as root.
  CommandRun shell(const std::string& script, double timeout_seconds = 60.0) const;

 private:
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace quorvan
