#pragma once

#include <memory>

#include "platform/process_launch.h"

namespace quorvan {

// Takes over a process handle (a HANDLE with SYNCHRONIZE and query rights) to wait for it. The
// handle is closed when the object goes, or at once when the process cannot be identified (then
// OsError is thrown).
std::unique_ptr<LaunchedProcess> adopt_process_handle(void* process);

}  // namespace quorvan
