#pragma once

#include "core/process_launch.h"

namespace quorvan {

// The administrator prompt of Windows: ShellExecuteExW with the "runas" verb. A declined prompt
// answers "cancelled" (ERROR_CANCELLED); the started process is kept by its handle, so it is
// waited for without looking it up again by id.
class ShellExecuteLauncher final : public ElevatedLauncher {
 public:
  ElevatedLaunchResult launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory) override;
};

}  // namespace quorvan
