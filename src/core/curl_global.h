#pragma once

namespace quorvan {

// Initialises libcurl (and with it the TLS library) once per process, on the first transfer
// rather than at start, so runs that never transfer anything do not pay for it.
void ensure_curl_initialised();

}  // namespace quorvan
