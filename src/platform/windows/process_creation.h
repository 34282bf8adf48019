#pragma once

#include <windows.h>

#include "platform/child_process.h"

namespace quorvan {

// CreateProcessW of `command` without a shell: the absolute program, its arguments joined by the
// C runtime's rules, exactly the given environment (UTF-16 block) and working directory, no
// window, and the three standard handles as the only handles the process inherits. `flags` are
// added to the creation flags (CREATE_SUSPENDED, CREATE_NEW_PROCESS_GROUP). Throws OsError.
PROCESS_INFORMATION create_process(const ProcessSpec& command, HANDLE input, HANDLE output, HANDLE error,
                                   DWORD flags);

}  // namespace quorvan
