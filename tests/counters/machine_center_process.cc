/*
 * Starts the machine center tool as a child process, waits for its ready line and stops it again
 * on destruction. The constructor does not throw when the start fails; it leaves the CA path
 * empty, which why() reports.
 */
#include "machine_center_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace quorvan {

MachineCenterProcess::MachineCenterProcess(const Json& seed, const std::string& listen) : listen_(listen) {
  std::string seed_path = dir_.write("seed.json", seed.dump()).string();
  std::string tool = std::string(QUORVAN_BINARY_DIR) + "/tools/machine-center";
  std::string state = (dir_.path() / "state").string();
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(tool.c_str(), tool.c_str(), "--listen", listen.c_str(), "--state-dir", state.c_str(), "--seed",
            seed_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::FILE* stream = ::fdopen(out[0], "r");
  char line[1024];
  // Blocks until the child prints a line or exits. The parent closed its write end first, so an
  // early exit shows as end of file.
  if (stream && std::fgets(line, sizeof line, stream)) {
    std::string ready = line;
    auto ca = ready.find(" ca=");
    if (ready.starts_with("ready https://") && ca != std::string::npos) {
      std::string path = ready.substr(ca + 4);
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      ca_bundle_ = path;
    }
  }
  if (stream) std::fclose(stream);
}

MachineCenterProcess::~MachineCenterProcess() {
  // Without a child pid_ is -1, and kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

Json MachineCenterProcess::state() const {
  return read_strict_json(read_file_capped(dir_.path() / "state" / "state.json", 16 * 1024 * 1024));
}

}  // namespace quorvan
