#include "core/ipc/service_endpoint_location.h"

#include "core/runtime_paths.h"

namespace quorvan {

ServiceEndpointLocation default_service_endpoint() {
  return ServiceEndpointLocation{SERVICE_RUNTIME_DIRECTORY, install_root() / EXECUTABLE_NAME};
}

}  // namespace quorvan
