#pragma once

#include <filesystem>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

enum class WriteMode {
  replace_existing,  // state files: configuration, profile, counter state, references
  create_only,       // migration copies, staged packages, child result files
};

// Raised by a create-only write when the destination already exists.
class FileExistsError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Writes `data` whole to a temporary file in the destination's directory, forces it to disk and
// renames it into place, so readers see the old file or the new one, never a mix. On any failure
// the temporary file is removed and the destination is left as it was. Throws OsError.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           WriteMode mode = WriteMode::replace_existing,
                           std::filesystem::perms permissions = std::filesystem::perms(0644));

}  // namespace quorvan
