#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/strict_json.h"

namespace quorvan {

// The parts of an error-reporting DSN: {scheme}://{public_key}@{host}{path}/{project_id}.
struct ErrorReportingDsn {
  std::string scheme;      // "https" (or "http" where insecure transport is allowed)
  std::string public_key;  // 32 hexadecimal digits
  std::string host;        // host name or address, with the port when one is given
  std::string path;        // path prefix before the project id, "" or "/prefix"
  std::string project_id;  // decimal digits

  // {scheme}://{host}{path}/api/{project_id}/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header value (without the header name).
  std::string auth_header(std::string_view client) const;
};

// Parses a DSN; nullopt when it is malformed, has no 32-digit hexadecimal key or numeric
// project, carries a query or fragment, or uses http while `allow_insecure_transport` is off.
std::optional<ErrorReportingDsn> parse_error_reporting_dsn(std::string_view dsn, bool allow_insecure_transport);

// One envelope holding one event: the envelope header, the item header with the event's byte
// length and the event, each on its own line.
std::string event_envelope(const Json& event, std::string_view sent_at);

// Posts envelopes from a bounded queue on one background thread ("QuorvanErrorRpt").
// Enqueueing never blocks; each send is cut off after `send_timeout_seconds`; nothing throws.
class ErrorReportSender {
 public:
  ErrorReportSender(ErrorReportingDsn dsn, std::string client, double send_timeout_seconds,
                    std::size_t max_queued, bool allow_insecure_transport);
  // Stops the thread after the send in progress (bounded by the send timeout); queued
  // envelopes that were not sent yet are dropped.
  ~ErrorReportSender();
  ErrorReportSender(const ErrorReportSender&) = delete;
  ErrorReportSender& operator=(const ErrorReportSender&) = delete;

  // False when the queue is full (the envelope is dropped).
  bool enqueue(std::string envelope);
  // Waits until every queued envelope has been handled or `timeout_seconds` have passed;
  // true when the queue is empty and nothing is being sent.
  bool flush(double timeout_seconds);

 private:
  void run();
  void send(const std::string& envelope);

  ErrorReportingDsn dsn_;
  std::string client_;
  double send_timeout_seconds_;
  std::size_t max_queued_;
  bool allow_insecure_transport_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvan
