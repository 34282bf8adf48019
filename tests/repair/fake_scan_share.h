/*
 * Plays the computer's scan side for the repair tests: each check answers from a public switch,
 * and write attempts are recorded. All switches start healthy, so a test turns off only the step
 * it is about.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/scan_share.h"

namespace quorvan {

// A scan side whose every check can be made to fail; records the passwords of write checks.
class FakeScanShare : public ScanShareHost {
 public:
  bool file_server_running() override { return server_running; }
  // Only the account name "scan" is known, so a caller asking for another name fails even on a
  // healthy share.
  bool account_enabled(std::string_view account) override { return account == "scan" && account_ok; }
  std::optional<std::filesystem::path> share_path(std::string_view share) override {
    if (share != "ScanFolder" || path.empty()) return std::nullopt;
    return std::filesystem::path(path);
  }
  bool directory_exists(const std::filesystem::path&) override { return folder_exists; }
  void write_test(std::string_view share, std::string_view account, std::string_view password,
                  std::string_view content, double) override {
    // Recorded before the possible throw, so failed log-ons count as attempts too.
    written.push_back(std::string(share) + " " + std::string(account) + " " + std::string(password) + " " +
                      std::string(content));
    if (!write_ok) throw ScanShareError("log-on failed");
  }

  // Leaves path and written alone; a test that changed those must restore them itself.
  void set_healthy(bool healthy) {
    server_running = account_ok = folder_exists = write_ok = healthy;
  }

  bool server_running = true;
  bool account_ok = true;
  std::string path = "/srv/ScanFolder";
  bool folder_exists = true;
  bool write_ok = true;
  std::vector<std::string> written;
};

}  // namespace quorvan
