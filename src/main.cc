#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/reporting/error_reporting.h"
#include "entry_point.h"
#include "platform/process_arguments.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  // A process started without standard error gets the null device there, so that later
  // warnings cannot fail.
  quorvan::bind_missing_standard_error();
  quorvan::keep_standard_output_bytes();
  std::vector<std::string> arguments = quorvan::process_arguments(argc, argv);
  int exit_code;
  try {
    exit_code = quorvan::run_main(arguments);
  } catch (...) {
    return quorvan::finish_unhandled_failure(std::current_exception());
  }
  // Events a mode queued get a short, bounded chance to leave before the process ends.
  quorvan::flush_error_reporting(2.0);
  return exit_code;
}
