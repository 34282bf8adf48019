#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/strict_json.h"
#include "support/temp_dir.h"

namespace quorvan {

// The reference machine center tool run as a child process for one test: HTTPS on
// `address`:443 with a freshly generated test CA, its state in a temporary directory.
class ReferenceMachineCenter {
 public:
  // `arguments` are passed on to the tool after the seed and the faults.
  ReferenceMachineCenter(const Json& seed, const std::vector<std::string>& faults = {},
                         const std::string& address = "192.168.77.10", const std::vector<std::string>& arguments = {});
  ~ReferenceMachineCenter();
  ReferenceMachineCenter(const ReferenceMachineCenter&) = delete;
  ReferenceMachineCenter& operator=(const ReferenceMachineCenter&) = delete;

  // "https://<address>" once the server is listening; empty when it could not start.
  const std::string& base_url() const { return base_url_; }
  // The CA certificate that clients must trust.
  std::filesystem::path ca_bundle() const { return dir_.path() / "state" / "tls" / "ca.pem"; }
  // The server's state.json as it stands.
  Json state() const;
  const std::filesystem::path& directory() const { return dir_.path(); }
  // Why the server did not start ("" when it did).
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string base_url_;
  std::string failure_;
};

}  // namespace quorvan
