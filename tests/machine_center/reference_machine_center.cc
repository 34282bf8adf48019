#include "reference_machine_center.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvan {

ReferenceMachineCenter::ReferenceMachineCenter(const Json& seed, const std::vector<std::string>& faults,
                                               const std::string& address,
                                               const std::vector<std::string>& extra_arguments) {
  std::filesystem::path seed_file = dir_.write("seed.json", seed.dump());
  std::vector<std::string> arguments = {std::string(QUORVAN_BINARY_DIR) + "/tools/machine-center",
                                        "--listen", address + ":443", "--state-dir", (dir_.path() / "state").string(),
                                        "--seed", seed_file.string()};
  for (const std::string& fault : faults) {
    arguments.push_back("--fault");
    arguments.push_back(fault);
  }
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd waiting{output[0], POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  if (!line.starts_with("ready ")) {
    failure_ = "reference machine center did not start: " + line;
    return;
  }
  base_url_ = "https://" + address;
}

ReferenceMachineCenter::~ReferenceMachineCenter() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
}

Json ReferenceMachineCenter::state() const {
  return read_strict_json(read_file_capped(dir_.path() / "state" / "state.json", 256 * 1024 * 1024));
}

}  // namespace quorvan
