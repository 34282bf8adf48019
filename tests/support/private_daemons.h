#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace quorvan {

// Moves the calling process into a private mount namespace in which /etc is a private copy and
// /run, /srv, /var/log and /usr/share/cups/model are empty memory file systems, so account, share and
// driver changes never reach the machine. Needs root. Returns "" on success, else why not.
std::string enter_private_filesystem();

struct CommandOutput {
  int exit_code = -1;  // -1 when it could not start or did not end in time
  std::string output;  // standard output followed by standard error
};

// Runs a program (absolute path) with arguments and extra environment, at most `seconds`.
CommandOutput run_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment = {},
                          double seconds = 20.0);

// A CUPS scheduler of its own: its configuration, spool, state and socket live in a temporary
// directory; it accepts every request on its socket and listens on no network address.
class PrivateCups {
 public:
  PrivateCups();
  ~PrivateCups();
  // Starts cupsd and waits until it answers; "" on success, else why not.
  std::string start();
  // The value scripts and clients get as CUPS_SERVER.
  std::string server() const { return socket_.string(); }
  // Runs a CUPS client (lpstat, lpoptions, ...) against this scheduler.
  CommandOutput client(const std::string& program, const std::vector<std::string>& arguments) const;

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
};

// An smbd of its own with a configuration file in a temporary directory, listening on the
// loopback of the current network namespace.
class PrivateSamba {
 public:
  PrivateSamba();
  ~PrivateSamba();
  std::string start();
  const std::filesystem::path& config() const { return config_; }
  // Runs smbclient against //127.0.0.1/<share> as `user` (password passed in a 0600 file).
  CommandOutput smbclient(const std::string& share, const std::string& user, const std::string& password,
                          const std::string& command) const;

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<ChildProcess> daemon_;
};

// A driverless IPP Everywhere printer (ippeveprinter) on port 631 of `address`, inside a private
// network and file system. ippeveprinter insists on DNS-SD and on an IPv6 listener, so a private
// message bus and avahi-daemon run beside it and its host name maps to `address` and a private
// IPv6 address in the private /etc/hosts.
class IppEverywherePrinter {
 public:
  explicit IppEverywherePrinter(std::string address);
  ~IppEverywherePrinter();
  std::string start();

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> avahi_;
  std::unique_ptr<ChildProcess> daemon_;
};

// True once a TCP connection to address:port opens, polling for at most `seconds`.
bool wait_for_tcp_port(const std::string& address, int port, double seconds);

}  // namespace quorvan
