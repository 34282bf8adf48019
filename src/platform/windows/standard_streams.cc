/*
 * Binds standard error to NUL when the process has none, and switches both output streams to
 * binary so that newlines are not expanded.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>

namespace quorvan {

void bind_missing_standard_error() {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(stderr) >= 0) return;
  if (std::freopen("NUL", "w", stderr) != nullptr) ::SetStdHandle(STD_ERROR_HANDLE,
      reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
}

void keep_standard_output_bytes() {
  for (FILE* stream : {stdout, stderr}) {
    // Text buffered so far still goes out under the old mode.
    std::fflush(stream);
    if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
  }
}

}  // namespace quorvan
