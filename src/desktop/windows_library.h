#pragma once

// Loads the windows into a window-mode process. Only the window modes call this, so the service
// and the command-line modes never map the widget toolkit.

#include <filesystem>
#include <string>

#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* WINDOWS_LIBRARY_FILE = "libquorvan-windows.so";

// The windows library is missing, cannot be loaded or lacks an entry point.
class WindowsLibraryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The library beside the running executable: <directory of /proc/self/exe>/lib/
// libquorvan-windows.so, an absolute path (the install root's lib/, or build/lib in the build
// tree). Throws WindowsLibraryError when the executable's own path cannot be read.
std::filesystem::path windows_library_path();

// The entry points of a loaded windows library; the library stays mapped for the process's life.
struct WindowsEntryPoints {
  int (*run_setup_window)() = nullptr;
  int (*run_support_tools)(const char* tab) = nullptr;
  int (*run_tray)() = nullptr;
};

// Loads the library at `path` (never through a search path) with every symbol bound at once, and
// resolves the three entry points. Throws WindowsLibraryError naming the path when the file is
// missing, does not load (for example an unresolved symbol) or lacks an entry point.
WindowsEntryPoints load_windows_library(const std::filesystem::path& path);
// The library of this installation, loaded once per process.
const WindowsEntryPoints& windows_library();

}  // namespace quorvan
