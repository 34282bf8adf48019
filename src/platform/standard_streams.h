#pragma once

namespace quorvan {

// Binds standard error to the null device when the process was started without one (a windowed
// start without a console), so that later warnings cannot fail.
void bind_missing_standard_error();

// Standard output and error carry the program's bytes unchanged, so that both builds print the
// same text (on Windows no carriage return is put before each line feed).
void keep_standard_output_bytes();

}  // namespace quorvan
