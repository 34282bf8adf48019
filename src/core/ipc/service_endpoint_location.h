#pragma once

#include <filesystem>

#include "platform/service_endpoint.h"

namespace quorvan {

inline constexpr const char* SERVICE_RUNTIME_DIRECTORY = SERVICE_ENDPOINT_DIRECTORY;
inline constexpr const char* SERVICE_SOCKET_NAME = SERVICE_ENDPOINT_NAME;
// The one mode word the service process runs with.
inline constexpr const char* SERVICE_RUN_MODE = "service-run";

// Where the service endpoint lives and which executable both of its ends must run. Tests point
// both at temporary directories and a test build of the executable.
struct ServiceEndpointLocation {
  std::filesystem::path runtime_directory;
  std::filesystem::path installed_executable;

  std::filesystem::path socket_path() const { return runtime_directory / SERVICE_SOCKET_NAME; }
};

// The installed product's location: the fixed runtime directory and the executable in the
// install root.
ServiceEndpointLocation default_service_endpoint();

}  // namespace quorvan
