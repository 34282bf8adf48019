/*
 * Binds the listed libcups functions by name into one table, once per process even across threads;
 * an initialisation that throws runs again on the next call.
 */
#include "platform/linux/cups_library.h"

#include "platform/shared_library.h"

namespace quorvan {

const CupsLibrary& cups_library() {
  static const CupsLibrary library = [] {
    const SharedLibrary& so = load_system_library("libcups.so.2");
    CupsLibrary functions;
#define QUORVAN_CUPS_LOAD(name) functions.name = so.function<decltype(&::name)>(#name);
    QUORVAN_CUPS_FUNCTIONS(QUORVAN_CUPS_LOAD)
#undef QUORVAN_CUPS_LOAD
    return functions;
  }();
  return library;
}

}  // namespace quorvan
