#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/strict_json.h"
#include "support/temp_dir.h"

namespace quorvan {

// The reference machine center tool as a child process, seeded with `seed` and listening on
// `listen` (address:port) inside the test's private network.
class MachineCenterProcess {
 public:
  MachineCenterProcess(const Json& seed, const std::string& listen);
  ~MachineCenterProcess();
  MachineCenterProcess(const MachineCenterProcess&) = delete;
  MachineCenterProcess& operator=(const MachineCenterProcess&) = delete;

  // "" once it is listening, else why it is not.
  std::string why() const { return ca_bundle_.empty() ? "the reference machine center did not start" : ""; }
  std::string base_url() const { return "https://" + listen_; }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  // The tool's state.json as it stands.
  Json state() const;

 private:
  TempDir dir_;
  std::string listen_;
  pid_t pid_ = -1;
  std::filesystem::path ca_bundle_;
};

}  // namespace quorvan
