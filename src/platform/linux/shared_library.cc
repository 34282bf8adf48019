// System libraries by absolute path: the multiarch library directory of this build's target.
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace quorvan {
namespace {

#ifndef QUORVAN_SYSTEM_LIBRARY_DIR
#define QUORVAN_SYSTEM_LIBRARY_DIR "/usr/lib"
#endif

// Keeps the joined path inside the library directory: "../x.so" fails on its slash and ".." on its
// own test. A NUL is refused because dlopen takes a C string and would stop reading there.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

}  // namespace

// An old dlerror message is cleared first, so one found after dlsym belongs to this lookup. A null
// address counts as missing too, so callers never receive a null pointer.
void* SharedLibrary::address(const char* symbol) const {
  ::dlerror();
  void* found = ::dlsym(handle_, symbol);
  if (!found || ::dlerror() != nullptr)
    throw SharedLibraryError("The system library " + name_ + " has no function " + symbol +
                             " (an unsupported version is installed).");
  return found;
}

const SharedLibrary& load_system_library(const std::string& soname) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<SharedLibrary>> loaded;
  if (!plain_file_name(soname)) throw SharedLibraryError("Not a library file name: " + soname);
  // Held through dlopen as well, so two threads asking for the same name load it once.
  std::lock_guard guard(lock);
  auto known = loaded.find(soname);
  if (known != loaded.end()) return *known->second;
  std::string path = std::string(QUORVAN_SYSTEM_LIBRARY_DIR) + "/" + soname;
  // Loaded for good: these libraries keep threads and handlers that must never be unmapped.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    throw SharedLibraryError("The system library " + soname + " could not be loaded from " +
                             QUORVAN_SYSTEM_LIBRARY_DIR + " (is its package installed?)" +
                             (why ? std::string(": ") + why : std::string()));
  }
  // Reached only after dlopen succeeded, so a failed load leaves no entry and the next call tries
  // again. Entries are never erased, which keeps returned references valid.
  auto& slot = loaded[soname];
  slot = std::make_unique<SharedLibrary>(soname, handle);
  return *slot;
}

}  // namespace quorvan
