#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/service_host.h"

namespace quorvan {

// What the service modes run. Each piece is empty while its part is not in this build, and the
// modes then say so instead of pretending.
struct ServiceRuntime {
  // The service's main loop (service-run and "service debug").
  ServiceLoop loop;
  // The configured jobs once, without the running service's gate ("service run-once"): 0 when
  // every job succeeded, else 1.
  std::function<int()> run_once;
  // What this build's loop cannot do yet, one short phrase each.
  std::vector<std::string> missing;
};

// The runtime of this build.
ServiceRuntime product_service_runtime();

}  // namespace quorvan
