#pragma once

#include <string>

#include "utils/errors.h"

namespace quorvan {

// A library that the system provides is missing or lacks a function this program needs.
class SharedLibraryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A system library loaded on first use and kept for the life of the process. Heavy libraries that
// only a few operations need (print queues, the scan share check, HTML pages) come in this way, so
// every other start of the program neither maps them nor pays for their start-up.
class SharedLibrary {
 public:
  const std::string& name() const { return name_; }

  // The function `symbol` of this library as a pointer of type `Function`.
  template <typename Function>
  Function function(const char* symbol) const {
    return reinterpret_cast<Function>(address(symbol));
  }

  // The address of `symbol`; throws SharedLibraryError naming the library and the symbol.
  void* address(const char* symbol) const;

  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

 private:
  std::string name_;
  void* handle_;
};

// Loads the library with this file name (its soname, such as "libcups.so.2") from the system's
// library directory, never from a search path or the working directory; later calls return the
// same library. Throws SharedLibraryError with a message that names the missing library.
const SharedLibrary& load_system_library(const std::string& soname);

}  // namespace quorvan
