/*
 * Turns a safe-file failure into the fixed text that SafeFileError passes to its OsError base as
 * the message, so changing a string here changes what callers see.
 */
#include "platform/safe_file.h"

namespace quorvan {

const char* safe_file_failure_code(SafeFileFailure failure) {
  switch (failure) {
    case SafeFileFailure::invalid_path: return "invalid_path";
    case SafeFileFailure::open_failed: return "open_failed";
    case SafeFileFailure::file_information_failed: return "file_information_failed";
    case SafeFileFailure::reparse_point: return "reparse_point";
    case SafeFileFailure::not_directory: return "not_directory";
    case SafeFileFailure::not_regular_file: return "not_regular_file";
    case SafeFileFailure::hard_link: return "hard_link";
    case SafeFileFailure::file_too_large: return "file_too_large";
    case SafeFileFailure::read_failed: return "read_failed";
    case SafeFileFailure::file_changed: return "file_changed";
    case SafeFileFailure::directory_enumeration_failed: return "directory_enumeration_failed";
    case SafeFileFailure::temporary_exists: return "temporary_exists";
    case SafeFileFailure::destination_exists: return "destination_exists";
    case SafeFileFailure::publish_failed: return "publish_failed";
    case SafeFileFailure::copy_failed: return "copy_failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so compilers can warn when a new enumerator lacks a case.
  return "copy_failed";
}

}  // namespace quorvan
