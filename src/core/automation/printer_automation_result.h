#pragma once

#include <string>

#include "core/strict_json.h"

namespace quorvan {

// The outcome of one printer job, shown to the user.
struct PrinterAutomationResult {
  bool success = false;
  std::string message;  // the user-facing outcome
  std::string vendor;   // "Ricoh", "Canon", "Pantum" or empty
  std::string brand;    // as the identity probe found it
  std::string model;
  std::string smb_path;  // the scan share given to the device, or empty
  Json details = Json::object();
};

}  // namespace quorvan
