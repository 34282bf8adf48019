#pragma once

#include <optional>
#include <string>

namespace quorvan {

// How a device manager reaches one device's web interface.
struct DeviceConnection {
  std::string host;
  std::string username = "admin";
  std::string password;             // a secret: never logged
  std::optional<bool> use_https;    // unset: try https first, then http
  bool verify_tls = false;          // devices carry self-signed certificates
};

}  // namespace quorvan
