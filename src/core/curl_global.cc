/*
 * Runs libcurl's global setup through a once flag; concurrent callers wait for it.
 */
#include "core/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace quorvan {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace quorvan
