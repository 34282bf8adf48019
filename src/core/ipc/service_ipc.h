#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/automation/printer_automation_result.h"
#include "core/ipc/service_endpoint_location.h"
#include "core/protocol/service_protocol.h"
#include "core/strict_json.h"
#include "platform/service_endpoint.h"
#include "utils/errors.h"

namespace quorvan {

// The one failure callers of the service client see. Its message is always public: one of the
// texts below or the public error message the service returned. The underlying failure is
// nested (std::rethrow_if_nested) for the caller's logs.
class ServiceIpcError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr const char* SERVICE_UNAVAILABLE_MESSAGE = "Quorvan service is unavailable.";
inline constexpr const char* INVALID_RESPONSE_MESSAGE = "Service IPC returned an invalid response.";
// The client's budget for a printer job or repair: 30 s beyond the service's own.
inline constexpr double PRINTER_CONFIGURATION_TIMEOUT_SECONDS = 930.0;

// The wire form of a printer result: the six scalar fields, and details that hold only a
// duplicate address-book name result code of a failed job.
Json result_to_payload(const PrinterAutomationResult& result);
// A printer result from its wire form, tolerant of absent members.
PrinterAutomationResult result_from_payload(const Json& payload);

// The service calls the windows and diagnostics use, as an interface so that a window's logic can be
// exercised against a fake. Every call bounds itself by its timeout in seconds and fails with
// ServiceIpcError (ValueError for a bad argument before anything is sent).
class ServiceFacade {
 public:
  virtual ~ServiceFacade() = default;

  virtual bool ping_service(double timeout = 1.0) const = 0;
  virtual Json get_service_health(double timeout = 2.0) const = 0;
  virtual Json read_configuration(double timeout = 2.0) const = 0;
  virtual Json update_configuration(const Json& patch, double timeout = 5.0) const = 0;
  // An empty object when no profile is stored.
  virtual Json read_machine_profile(double timeout = 2.0) const = 0;
  virtual Json sync_machine_profile(const std::string& setup_code, double timeout = 30.0) const = 0;
  virtual Json backup_address_book(const std::string& printer_id, const std::string& profile_id, double timeout = 30.0) const = 0;
  virtual Json list_address_book_versions(const std::string& printer_id, const std::optional<std::string>& cursor = std::nullopt,
                                  int limit = 50, double timeout = 10.0) const = 0;
  virtual Json restore_address_book_version(const std::string& printer_id, const std::string& profile_id,
                                    const std::string& version_id, double timeout = 30.0) const = 0;
  // `operation` is "upload", "list" or "restore" (anything else: ValueError before sending).
  virtual Json installed_address_book(const std::string& printer_name, const std::string& operation,
                              const std::string& setup_code = "", const std::string& version_id = "",
                              const std::optional<std::string>& cursor = std::nullopt, double timeout = 30.0) const = 0;
  virtual PrinterAutomationResult submit_printer_configuration(const Json& payload,
                                                       double timeout = PRINTER_CONFIGURATION_TIMEOUT_SECONDS) const = 0;
  // `repair` is "print", "scan", "reinstall" or "reset-scan"; the budget is fixed.
  virtual PrinterAutomationResult repair_installed_printer(const std::string& printer_name, const std::string& repair) const = 0;
  virtual Json get_counter_status(bool refresh = false, const std::string& printer_name = "", double timeout = 2.0) const = 0;
  virtual Json report_counters_now(const std::string& printer_name = "", double timeout = 15.0) const = 0;
  virtual Json prepare_update(const std::string& expected_version, double timeout = 60.0) const = 0;

  // One request: the validated, canonical result of `action`. Throws ServiceIpcError.
  virtual Json send_request(ServiceAction action, const Json& payload, double timeout) const = 0;
};

// Typed calls to the service. Each call makes one request on a freshly opened and verified
// connection and keeps nothing between calls; any number of threads may call at once. Every
// call takes a timeout in seconds that bounds the whole call; a negative or non-finite one is
// refused with ValueError before anything is sent. Every other failure is a ServiceIpcError.
class ServiceClient : public ServiceFacade {
 public:
  // `machine_center_origin` is the configured origin (the only one payloads and results name).
  explicit ServiceClient(std::string machine_center_origin,
                         ServiceEndpointLocation location = default_service_endpoint(),
                         std::shared_ptr<ServiceEndpointApi> api = nullptr);

  bool ping_service(double timeout = 1.0) const override;
  Json get_service_health(double timeout = 2.0) const override;
  Json read_configuration(double timeout = 2.0) const override;
  Json update_configuration(const Json& patch, double timeout = 5.0) const override;
  Json read_machine_profile(double timeout = 2.0) const override;
  Json sync_machine_profile(const std::string& setup_code, double timeout = 30.0) const override;
  Json backup_address_book(const std::string& printer_id, const std::string& profile_id, double timeout = 30.0) const override;
  Json list_address_book_versions(const std::string& printer_id, const std::optional<std::string>& cursor = std::nullopt,
                                  int limit = 50, double timeout = 10.0) const override;
  Json restore_address_book_version(const std::string& printer_id, const std::string& profile_id,
                                    const std::string& version_id, double timeout = 30.0) const override;
  Json installed_address_book(const std::string& printer_name, const std::string& operation,
                              const std::string& setup_code = "", const std::string& version_id = "",
                              const std::optional<std::string>& cursor = std::nullopt, double timeout = 30.0) const override;
  PrinterAutomationResult submit_printer_configuration(const Json& payload,
                                                       double timeout = PRINTER_CONFIGURATION_TIMEOUT_SECONDS) const override;
  PrinterAutomationResult repair_installed_printer(const std::string& printer_name, const std::string& repair) const override;
  Json get_counter_status(bool refresh = false, const std::string& printer_name = "", double timeout = 2.0) const override;
  Json report_counters_now(const std::string& printer_name = "", double timeout = 15.0) const override;
  Json prepare_update(const std::string& expected_version, double timeout = 60.0) const override;

  Json send_request(ServiceAction action, const Json& payload, double timeout) const override;

 private:
  Json mapping(ServiceAction action, const Json& payload, double timeout, const char* description) const;

  std::string machine_center_origin_;
  ServiceEndpointLocation location_;
  std::shared_ptr<ServiceEndpointApi> api_;
};

}  // namespace quorvan
