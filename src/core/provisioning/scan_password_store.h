#pragma once

// The scan account's own password: made once when a job carries none and no fallback is set, then
// kept in a file of its own that only the service's user can read, so the account, every device
// entry and the scan check use the same password on every run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* SCAN_PASSWORD_FILENAME = "scan_password.json";
inline constexpr std::size_t MAX_SCAN_PASSWORD_FILE_BYTES = 4096;

// The stored password cannot be read or kept (a file that is not private, a link, a write failure).
class ScanPasswordError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// "scan_password.json" in the service state root.
std::filesystem::path default_scan_password_path();

class ScanPasswordStore {
 public:
  explicit ScanPasswordStore(std::filesystem::path file = default_scan_password_path());

  // The stored password; none when the file does not exist or holds no usable password. A file
  // that is a link, not a regular file, owned by another user or open to group or others throws.
  std::optional<std::string> load() const;
  // The stored password, made and kept first when there is none (the file is created 0600 in a
  // 0700 directory; a file whose content is unusable is replaced).
  std::string load_or_create() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The password a job's account, device entry and scan check share: the job's own, else the
// settings' fallback, else the stored one (made when `create` is set and there is none).
std::optional<std::string> effective_scan_password(std::string_view job_password, const Settings& settings,
                                                   const ScanPasswordStore& store, bool create);

}  // namespace quorvan
