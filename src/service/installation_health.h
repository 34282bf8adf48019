#pragma once

// A read-only look at the installation within a fixed budget: payload, installer identity,
// service, pending migration review and the user's tray, each probe on its own thread so a hung
// probe never holds the answer back. Also the first-launch start of the installed tray.

#include <functional>
#include <string>

#include "core/updates/installer_identity.h"
#include "core/strict_json.h"

namespace quorvan {

struct InstallationHealth {
  std::string payload_state = "damaged";   // "present", "missing", "damaged"
  std::string identity_state = "invalid";  // "valid", "invalid"
  std::string service_state = "unavailable";
  bool tray_running = false;
  bool migration_review_required = true;
  std::string message;

  bool repair_available() const { return identity_state == "valid"; }
  bool ready() const {
    return payload_state == "present" && identity_state == "valid" && service_state == "running" && tray_running &&
           !migration_review_required;
  }
};

inline constexpr double INSTALLATION_HEALTH_SECONDS = 2.0;
inline constexpr double MAX_INSTALLATION_HEALTH_SECONDS = 4294967.294;
inline constexpr const char* HEALTH_NOT_CHECKED_MESSAGE = "Installation health could not be checked.";

// The probes, each answering one field; a probe may throw or hang. The service probe receives
// the seconds left of the budget.
struct InstallationProbes {
  std::function<std::string()> payload;
  std::function<std::string()> installer_identity;
  std::function<std::string(double)> service;
  std::function<bool()> migration_review;
  std::function<bool()> tray;
};

// The service state of the product service within a budget; empty asks this machine's service
// manager.
using ServiceStateQuery = std::function<std::string(double)>;

// The probes of this machine: the installed executable and its version file, the identity for
// repair, `service_state`, the review state (the marker in the service state root, or its public
// copy when that directory is closed to this user), the tray lock.
InstallationProbes installed_probes(const InstallationLayout& layout = {}, ServiceStateQuery service_state = {});

// The one message for a health record, by the first rule that applies.
std::string installation_health_message(const InstallationHealth& health);

// Runs the five probes within `timeout_seconds` (finite, not negative, capped at
// MAX_INSTALLATION_HEALTH_SECONDS). A failed or late probe takes its fail-closed fallback and
// logs a warning. An unusable timeout answers the "could not be checked" record at once.
InstallationHealth check_installation_health(double timeout_seconds = INSTALLATION_HEALTH_SECONDS,
                                             const InstallationProbes& probes = installed_probes());

// The record as the service check reports it: the five fields, the message and "ready".
Json installation_health_json(const InstallationHealth& health);

// Starts the validated installed executable detached in the tray mode; its process id.
// Throws InstallerIdentityError or OsError.
int start_installed_tray(const InstallationLayout& layout = {});

struct TrayStartup {
  std::function<int()> start_tray;                            // default: start_installed_tray()
  std::function<InstallationHealth(double)> check_health;     // default: check_installation_health
  double wait_seconds = 5.0;
  double poll_seconds = 0.2;
};

// Starts the installed tray when it is not running and everything else is in order, then waits
// up to five seconds for it to come up; the latest health.
InstallationHealth ensure_deskwright_tray(const InstallationHealth& health, const TrayStartup& startup = {});

}  // namespace quorvan
