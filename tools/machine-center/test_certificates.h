#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvan::machine_center {

// Files of a generated test PKI: a CA certificate (the only file clients need) and a server
// certificate with its key, signed by that CA.
struct TestCertificateFiles {
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

// Generates a fresh P-256 test CA and a server certificate for `names` (IP addresses become IP
// subject alternative names, the rest DNS names) into `directory`, valid for 30 days. The keys are
// written with mode 0600 and never reused across runs. Throws std::runtime_error.
TestCertificateFiles generate_test_certificates(const std::filesystem::path& directory,
                                                const std::vector<std::string>& names);

}  // namespace quorvan::machine_center
