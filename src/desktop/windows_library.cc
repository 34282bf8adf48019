/*
 * Finds the windows library from the program's own location, loads it and turns its three exported
 * names into typed function pointers. windows_library() does this on first use and keeps the
 * result for the process, while load_windows_library() loads a given path on each call. Failures
 * found along the way are raised as WindowsLibraryError.
 */
#include "desktop/windows_library.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "ui/windows_entry.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

template <typename Function>
Function resolve(void* handle, const fs::path& path, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw WindowsLibraryError("The windows library " + path.string() + " has no entry point " + name + ".");
  }
  // The cast takes the caller's word for the signature; dlsym() returns only an address. The
  // static assertions in load_windows_library() check the types against the declarations.
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

fs::path windows_library_path() {
  std::error_code error;
  // The link gives the real file even when the program was started through a symbolic link, so
  // /opt/app/tool leads to /opt/app/lib/libquorvan-windows.so.
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || !executable.is_absolute()) {
    throw WindowsLibraryError("The location of the running program cannot be read, so its windows cannot be found.");
  }
  return executable.parent_path() / "lib" / WINDOWS_LIBRARY_FILE;
}

WindowsEntryPoints load_windows_library(const fs::path& path) {
  if (!path.is_absolute()) {
    throw WindowsLibraryError("The windows library path " + path.string() + " is not absolute.");
  }
  std::error_code error;
  // With the error code form, a path that cannot be examined also gives false and is reported as
  // missing.
  if (!fs::is_regular_file(path, error)) {
    throw WindowsLibraryError("The windows of Quorvan AI Deskwright are not installed: " + path.string() +
                              " is missing. Repair the installation.");
  }
  // RTLD_NOW makes an unresolved function fail here and not at its first call in an open window.
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw WindowsLibraryError("The windows library " + path.string() + " cannot be loaded: " +
                              (why != nullptr ? why : "unknown reason") + ".");
  }
  WindowsEntryPoints entry;
  // If one name is missing, the handle is given back before the error goes on, so callers never
  // receive a partly filled set.
  try {
    entry.run_setup_window = resolve<decltype(entry.run_setup_window)>(handle, path, "quorvan_run_setup_window");
    entry.run_support_tools = resolve<decltype(entry.run_support_tools)>(handle, path, "quorvan_run_support_tools");
    entry.run_tray = resolve<decltype(entry.run_tray)>(handle, path, "quorvan_run_tray");
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  // The handle is kept: windows, their threads and Qt's own exit handlers live in the library
  // until the process ends.
  static_assert(std::is_same_v<decltype(entry.run_setup_window), decltype(&quorvan_run_setup_window)>);
  // These checks name the functions only inside decltype, so they tie the pointer types to the
  // header without making this program link against the library.
  static_assert(std::is_same_v<decltype(entry.run_support_tools), decltype(&quorvan_run_support_tools)>);
  static_assert(std::is_same_v<decltype(entry.run_tray), decltype(&quorvan_run_tray)>);
  return entry;
}

const WindowsEntryPoints& windows_library() {
  static std::mutex lock;
  static WindowsEntryPoints loaded;
  std::lock_guard guard(lock);
  // A null first pointer means not loaded yet. A failed load throws before the assignment, so the
  // next call tries again.
  if (loaded.run_setup_window == nullptr) loaded = load_windows_library(windows_library_path());
  return loaded;
}

}  // namespace quorvan
