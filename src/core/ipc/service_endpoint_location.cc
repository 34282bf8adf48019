/*
 * Pairs the fixed runtime directory with the install root's executable, as the default location of
 * the endpoint.
 */
#include "core/ipc/service_endpoint_location.h"

#include "core/runtime_paths.h"
#include "platform/executable_image.h"

namespace quorvan {

ServiceEndpointLocation default_service_endpoint() {
  return ServiceEndpointLocation{SERVICE_RUNTIME_DIRECTORY, install_root() / EXECUTABLE_FILE_NAME};
}

}  // namespace quorvan
