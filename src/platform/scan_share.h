#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// A log-on to the scan share or a write to it that failed or ran out of its time.
class ScanShareError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Interface to the local account, file sharing and folder that scans are delivered through.
// Abstract so it can be mocked out for tests.
class ScanShareHost {
 public:
  virtual ~ScanShareHost() = default;

  // Whether the file-sharing server is running.
  virtual bool file_server_running() = 0;
  // Whether the local account exists and is not disabled.
  virtual bool account_enabled(std::string_view account) = 0;
  // The folder a share of this computer publishes, or none when there is no such share.
  virtual std::optional<std::filesystem::path> share_path(std::string_view share) = 0;
  // Whether `path` is an existing directory.
  virtual bool directory_exists(const std::filesystem::path& path) = 0;
  // Logs on to the share of this computer over the network as `account`, creates a new
  // temporary file there holding `content` and deletes it again, all within `seconds`. Throws
  // ScanShareError when the log-on or the write fails.
  virtual void write_test(std::string_view share, std::string_view account, std::string_view password,
                          std::string_view content, double seconds) = 0;
};

// The folder the scan share publishes on this platform.
std::filesystem::path scan_folder_path();

// This computer's file sharing, configured by `sharing_config` (empty: the system's own or the
// one QUORVAN_SAMBA_CONFIG names).
std::unique_ptr<ScanShareHost> create_scan_share_host(const std::filesystem::path& sharing_config = {});

}  // namespace quorvan
