#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace quorvan {

// How the process-wide error-reporting client (Sentry event protocol) is configured.
struct ErrorReportingConfig {
  // https DSN; empty or malformed = nothing is ever sent.
  std::string dsn;
  // "quorvan-ai-deskwright@{version}"; absent when the version file cannot be read.
  std::optional<std::string> release;
  std::string environment = "production";
  double sample_rate = 1.0;
  // No performance traces are recorded by this client; kept for the record of the setting.
  double traces_sample_rate = 0.01;
  // Tests only: accept an http DSN (a local fake receiver).
  bool allow_insecure_transport = false;
  // Each delivery is abandoned after this long; callers never wait for it.
  double send_timeout_seconds = 2.0;
  std::size_t max_queued_events = 64;
  // Warning and error log lines of the root log become sanitised events.
  bool capture_log_lines = true;
  // Installs the std::terminate hook that reports an escaping failure and exits with 1.
  bool install_unhandled_failure_hook = true;
};

// The configuration of this installation: DSN from the settings, release from the version file,
// environment from QUORVAN_ENVIRONMENT ("production" when unset or empty).
ErrorReportingConfig error_reporting_config(const Settings& settings);

// Configures the process-wide client. Called once per process, first; a later call replaces the
// earlier configuration. Never throws.
void initialize_error_reporting(const Settings& settings);
void initialize_error_reporting(const ErrorReportingConfig& config);

// True when a valid DSN is configured.
bool error_reporting_enabled();

// The id of the last event this process queued for sending, if any.
std::optional<std::string> last_error_event_id();

// Waits at most `timeout_seconds` for queued events to be delivered; true when all were handled.
bool flush_error_reporting(double timeout_seconds);

// Sends a scan setup failure event; the event id, or nullopt when nothing was sent. Never throws.
std::optional<std::string> report_scan_setup_failure(std::string_view stage, long os_error);

// Sends the failure chain of a service operation (types, OS codes and locations only, never
// message text); the event id, or nullopt when nothing was sent. Never throws.
std::optional<std::string> report_service_failure(std::exception_ptr failure, std::string_view action,
                                                  std::string_view stage, std::string_view request_id);

// Sends a failure that escaped to the top of a thread or the process (same omissions as a
// service failure, level fatal); the event id, or nullopt. Never throws.
std::optional<std::string> report_unhandled_failure(std::exception_ptr failure);

// For a failure that escaped every handler: one line on standard error naming its type, an
// event, a bounded wait for its delivery. Returns the exit code 1.
int finish_unhandled_failure(std::exception_ptr failure);

}  // namespace quorvan
