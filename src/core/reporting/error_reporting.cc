/*
 * Keeps one process-wide reporting client and feeds it from explicit report calls, from log lines
 * and from the terminate hook. Each source builds an event on a fresh EventBase and passes it to
 * Client::capture, which samples, sanitises and queues it for the sender's thread. client_mutex
 * guards the active client and its log handler; callers work on a shared_ptr copy, so a client can
 * be replaced while they use it. Until initialize_error_reporting has installed a client with a
 * valid DSN, the report functions return nullopt.
 */
#include "core/reporting/error_reporting.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "core/reporting/error_events.h"
#include "core/reporting/error_report_sender.h"
#include "platform/host_name.h"
#include "platform/system_crypto.h"
#include "core/product_version.h"
#include "utils/log.h"

namespace quorvan {
namespace {

// Longest time a dying process waits for its last event to be delivered.
constexpr double UNHANDLED_FLUSH_SECONDS = 2.0;

class Client;

// Separate from client_mutex: the last id belongs to the process and survives a change of client.
std::mutex last_event_mutex;
std::optional<std::string> last_event;

void remember_event(const std::string& id) {
  std::lock_guard lock(last_event_mutex);
  last_event = id;
}

// Set while this thread builds or queues an event, so that nothing it logs loops back.
thread_local bool reporting = false;

// Only the outermost guard on a thread has entered set, and only that one clears the flag. A
// nested guard that cleared it would let log lines back in while the outer report is still being
// built.
struct ReentryGuard {
  bool entered;
  ReentryGuard() : entered(!reporting) { reporting = true; }
  ~ReentryGuard() {
    if (entered) reporting = false;
  }
};

// A null sender_ is the single sign that reporting is off, whether the DSN was empty or malformed.
// The object itself stays usable, and capture() then returns nullopt.
class Client {
 public:
  explicit Client(const ErrorReportingConfig& config) : config_(config) {
    if (config.dsn.empty()) return;
    auto dsn = parse_error_reporting_dsn(config.dsn, config.allow_insecure_transport);
    if (!dsn) {
      // The DSN is never echoed: it names the reporting project.
      std::fputs("Quorvan AI Deskwright: error reporting is off: the configured DSN is not valid.\n", stderr);
      return;
    }
    std::string client = "quorvan-ai-deskwright/" + (config.release ? config.release->substr(config.release->find('@') + 1) : "unknown");
    sender_ = std::make_unique<ErrorReportSender>(*dsn, client, config.send_timeout_seconds, config.max_queued_events,
                                                  config.allow_insecure_transport);
    hostname_ = host_name();
  }

  bool enabled() const { return sender_ != nullptr; }
  const ErrorReportingConfig& config() const { return config_; }

  EventBase base(std::string level) const {
    return EventBase{new_event_id(), event_timestamp_now(), std::move(level), config_.release, config_.environment,
                     hostname_};
  }

  // Sanitises, samples and queues one event; the event id when it was queued.
  std::optional<std::string> capture(const Json& event, const EventHint& hint) {
    if (!sender_) return std::nullopt;
    // Sampling comes first, so an event that is left out costs no sanitising. A rate of 1.0 or
    // more draws no random number.
    if (config_.sample_rate < 1.0 && !sampled_in()) return std::nullopt;
    Json sanitized = sanitize_event(event, hint);
    std::string id = sanitized.value("event_id", "");
    if (!sender_->enqueue(event_envelope(sanitized, event_timestamp_now()))) return std::nullopt;
    // Recorded only after the queue has accepted the event, so last_error_event_id() does not name
    // one that was dropped.
    remember_event(id);
    return id;
  }

  bool flush(double timeout_seconds) { return !sender_ || sender_->flush(timeout_seconds); }

 private:
  // Dividing a 32-bit value by 2^32 gives a number from 0 up to but not including 1. A rate of
  // 0.25 keeps values below 1073741824, and a rate of 0 keeps none. If no random bytes can be had,
  // the event is kept.
  bool sampled_in() const {
    unsigned int value = 0;
    if (!random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value)) return true;
    return static_cast<double>(value) / 4294967296.0 < config_.sample_rate;
  }

  ErrorReportingConfig config_;
  std::unique_ptr<ErrorReportSender> sender_;
  std::string hostname_;
};

std::mutex client_mutex;
std::shared_ptr<Client> active_client;

// The returned copy keeps the client alive after the lock is released, even if
// initialize_error_reporting swaps it out meanwhile.
std::shared_ptr<Client> client() {
  std::lock_guard lock(client_mutex);
  return active_client;
}

std::string level_of(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "fatal";
  }
  return "error";
}

// Turns warning and error lines of the root log into sanitised events.
class LogLineReporter : public LogHandler {
 public:
  LogLineReporter() { threshold = LogLevel::warning; }
  // A line logged while this thread is already reporting is dropped here; otherwise a warning from
  // the reporting code would produce another event, and so on.
  void handle(const LogRecord& record) override {
    ReentryGuard guard;
    if (!guard.entered) return;
    try {
      auto active = client();
      if (!active || !active->enabled()) return;
      Json event = log_line_event(active->base(level_of(record.level)), record.channel, record.message);
      // The event still contains the log text at this point. The origin in the hint is what makes
      // sanitize_event replace it with a location, so it must be passed along.
      active->capture(event, EventHint{LogLineOrigin{frame_of(record.where), record.failure}});
    } catch (...) {
      // A report that cannot be built is dropped.
    }
  }
};

// Kept so that a later initialisation can take the handler off the root log; guarded by
// client_mutex.
std::shared_ptr<LogHandler> installed_log_reporter;

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // A second arrival, from another thread or from a failure during the report itself, exits at
  // once instead of reporting again. _Exit runs no static destructors or atexit handlers.
  if (entered.exchange(true)) std::_Exit(1);
  finish_unhandled_failure(std::current_exception());
  std::_Exit(1);
}

}  // namespace

ErrorReportingConfig error_reporting_config(const Settings& settings) {
  ErrorReportingConfig config;
  config.dsn = settings.error_reporting_dsn;
  try {
    config.release = "quorvan-ai-deskwright@" + current_version().text();
  } catch (...) {
    // A damaged version file must not stop reporting (or the program) from starting.
    config.release.reset();
  }
  const char* environment = std::getenv("QUORVAN_ENVIRONMENT");
  config.environment = environment && *environment ? environment : "production";
  return config;
}

void initialize_error_reporting(const Settings& settings) {
  initialize_error_reporting(error_reporting_config(settings));
}

void initialize_error_reporting(const ErrorReportingConfig& config) {
  std::shared_ptr<Client> replacement;
  try {
    // Built before the lock is taken, so DSN parsing and the host name lookup do not hold up other
    // reports. If construction throws, the process goes on with no client.
    replacement = std::make_shared<Client>(config);
  } catch (...) {
    replacement.reset();
  }
  // Declared outside the locked block on purpose: destroying the old client can wait for a
  // delivery, and client() must not be blocked for that long.
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(client_mutex);
    previous = std::move(active_client);
    active_client = replacement;
    // The old handler goes before a new one is added, so a warning does not become two events
    // after a second initialisation.
    if (installed_log_reporter) {
      root_log().remove_handler(installed_log_reporter);
      installed_log_reporter.reset();
    }
    if (replacement && replacement->enabled() && config.capture_log_lines) {
      installed_log_reporter = std::make_shared<LogLineReporter>();
      root_log().add_handler(installed_log_reporter);
    }
  }
  if (config.install_unhandled_failure_hook) std::set_terminate(on_terminate);
  // `previous` goes here: its sender stops after the delivery in progress.
}

bool error_reporting_enabled() {
  auto active = client();
  return active && active->enabled();
}

bool flush_error_reporting(double timeout_seconds) {
  auto active = client();
  return !active || active->flush(timeout_seconds);
}

std::optional<std::string> report_scan_setup_failure(std::string_view stage, long os_error) {
  // entered is not checked here: an explicit report goes ahead even when nested, and the guard
  // only silences log lines written on the way. The other report functions do the same.
  ReentryGuard guard;
  try {
    auto active = client();
    if (!active || !active->enabled()) return std::nullopt;
    return active->capture(scan_setup_failure_event(active->base("error"), stage, os_error), EventHint{});
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> report_service_failure(std::exception_ptr failure, std::string_view action,
                                                  std::string_view stage, std::string_view request_id) {
  ReentryGuard guard;
  try {
    auto active = client();
    if (!active || !active->enabled()) return std::nullopt;
    return active->capture(service_failure_event(active->base("error"), failure, action, stage, request_id),
                           EventHint{});
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> report_unhandled_failure(std::exception_ptr failure) {
  ReentryGuard guard;
  try {
    auto active = client();
    if (!active || !active->enabled()) return std::nullopt;
    return active->capture(unhandled_failure_event(active->base("fatal"), failure), EventHint{});
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> last_error_event_id() {
  std::lock_guard lock(last_event_mutex);
  return last_event;
}

// Standard error is written and flushed before any reporting, so the line appears even if the
// event cannot be built or sent.
int finish_unhandled_failure(std::exception_ptr failure) {
  try {
    std::string line = "Quorvan AI Deskwright: unhandled failure";
    if (failure) {
      std::vector<FailureLink> chain = failure_chain(failure);
      // The chain runs from the innermost cause outwards, so its last link is the failure that
      // actually escaped.
      if (!chain.empty()) line += " (" + chain.back().type + ")";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        line += ": " + std::string(error.what());
      } catch (...) {
      }
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Waits only when an event was really queued; with reporting off the process ends without
    // delay.
    if (failure && report_unhandled_failure(failure)) flush_error_reporting(UNHANDLED_FLUSH_SECONDS);
  } catch (...) {
  }
  // on_terminate leaves through _Exit, which need not flush stdio buffers, so pending output is
  // written here.
  std::fflush(stdout);
  return 1;
}

}  // namespace quorvan
