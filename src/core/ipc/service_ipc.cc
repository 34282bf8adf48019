/*
 * Sends one request per call to the service and turns the answer into checked JSON or a
 * ServiceIpcError. The public methods build a payload and go through mapping, which requires an
 * object, to send_request, which encodes, connects to a verified service, exchanges one message
 * and validates the result. No connection is kept between calls. Two free functions carry a
 * printer result as JSON: result_to_payload writes it and result_from_payload reads it back for
 * the printer methods.
 */
#include "core/ipc/service_ipc.h"

#include <cmath>
#include <exception>

#include "core/deadline.h"
#include "core/reporting/error_reporting.h"
#include "core/ipc/service_pipe_client.h"
#include "core/protocol/service_results.h"
#include "core/uuid.h"

namespace quorvan {

namespace {

constexpr const char* DUPLICATE_NAME = "duplicate_address_book_name";

// Missing and null read as empty text; other non-strings keep their JSON form, so the number 5
// becomes the text "5".
std::string text_of(const Json& payload, const char* key) {
  auto found = payload.find(key);
  if (found == payload.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// Numbers count as true unless zero, and strings, arrays and objects unless empty, so the text
// "false" is true.
bool truth_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

Json result_to_payload(const PrinterAutomationResult& result) {
  Json details = Json::object();
  // Details go out only for a failure with the duplicate-name code, and then only that code; any
  // other detail is left out of the payload. The details key itself is present in every payload,
  // as an empty object if need be.
  if (!result.success && result.details.is_object()) {
    auto code = result.details.find("result_code");
    if (code != result.details.end() && *code == DUPLICATE_NAME) details["result_code"] = DUPLICATE_NAME;
  }
  return Json{{"success", result.success}, {"message", result.message}, {"vendor", result.vendor},
              {"brand", result.brand},     {"model", result.model},     {"smb_path", result.smb_path},
              {"details", details}};
}

PrinterAutomationResult result_from_payload(const Json& payload) {
  PrinterAutomationResult result;
  // Anything but an object gives a default-constructed result rather than an error. Missing fields
  // are tolerated too: texts read as empty and success as false.
  if (!payload.is_object()) return result;
  auto success = payload.find("success");
  result.success = success != payload.end() && truth_of(*success);
  result.message = text_of(payload, "message");
  result.vendor = text_of(payload, "vendor");
  result.brand = text_of(payload, "brand");
  result.model = text_of(payload, "model");
  result.smb_path = text_of(payload, "smb_path");
  auto details = payload.find("details");
  if (details != payload.end() && details->is_object()) result.details = *details;
  return result;
}

ServiceClient::ServiceClient(std::string machine_center_origin, ServiceEndpointLocation location,
                             std::shared_ptr<ServiceEndpointApi> api)
    : machine_center_origin_(std::move(machine_center_origin)),
      location_(std::move(location)),
      api_(api ? std::move(api) : std::shared_ptr<ServiceEndpointApi>(make_service_endpoint_api())) {}

Json ServiceClient::send_request(ServiceAction action, const Json& payload, double timeout) const {
  // A caller error, refused before anything is built or sent.
  if (!std::isfinite(timeout) || timeout < 0) throw ValueError("timeout must be finite and nonnegative");
  const ServiceRequest request{PROTOCOL_VERSION, Uuid::random(), action, payload};
  // One deadline spans connecting, verifying and the exchange: with a timeout of 5, a connection
  // that takes 2 seconds leaves 3 for the answer.
  const Deadline deadline = Deadline::after(timeout);
  const std::string request_id = request.request_id.text();
  const std::string action_name = is_service_action(action) ? std::string(action_text(action)) : "unknown";
  // Moves along with each step, so that a failure report names the step that threw.
  const char* stage = "encode_request";
  try {
    const std::string bytes = encode_request(request, machine_center_origin_);
    stage = "connect_and_verify";
    PipeHandle pipe = open_verified_service_pipe(deadline, location_, *api_);
    stage = "send_and_receive";
    const std::string answer = pipe.request(bytes, deadline);
    pipe.close();
    stage = "decode_response";
    const ServiceResponse response = decode_response(answer);
    // The id is random for each call, so an answer to another request is refused here.
    if (response.request_id != request.request_id) throw ProtocolError("response_request_id_mismatch");
    if (!response.ok) {
      // An error answer must bring non-empty text, because that text becomes the exception's
      // message for the caller.
      const Json& message = (*response.error)["message"];
      if (!message.is_string() || message.get<std::string>().empty()) throw ProtocolError("invalid_error");
      stage = "server_response";
      // Caught just below and passed on unwrapped, so the service's own message survives.
      throw ServiceIpcError(message.get<std::string>());
    }
    return validate_action_result(action, *response.result, machine_center_origin_);
  } catch (const ServiceIpcError&) {
    report_service_failure(std::current_exception(), action_name, stage, request_id);
    throw;
  } catch (const ProtocolError&) {
    report_service_failure(std::current_exception(), action_name, stage, request_id);
    // The cause stays nested for callers that unwrap it, while the message is a fixed one.
    std::throw_with_nested(ServiceIpcError(INVALID_RESPONSE_MESSAGE));
  } catch (...) {
    report_service_failure(std::current_exception(), action_name, stage, request_id);
    std::throw_with_nested(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE));
  }
}

// The description completes the sentence in the error: "valid ping result" gives "Service IPC
// response did not include a valid ping result."
Json ServiceClient::mapping(ServiceAction action, const Json& payload, double timeout, const char* description) const {
  Json result = send_request(action, payload, timeout);
  if (!result.is_object()) throw ServiceIpcError(std::string("Service IPC response did not include a ") + description + ".");
  return result;
}

// False means the service answered without a true boolean pong; a service that cannot be reached
// throws instead.
bool ServiceClient::ping_service(double timeout) const {
  Json result = mapping(ServiceAction::PING, Json::object(), timeout, "valid ping result");
  auto pong = result.find("pong");
  return pong != result.end() && pong->is_boolean() && pong->get<bool>();
}

Json ServiceClient::get_service_health(double timeout) const {
  return mapping(ServiceAction::HEALTH, Json::object(), timeout, "valid health result");
}

Json ServiceClient::read_configuration(double timeout) const {
  return mapping(ServiceAction::READ_CONFIGURATION, Json::object(), timeout, "valid configuration");
}

Json ServiceClient::update_configuration(const Json& patch, double timeout) const {
  return mapping(ServiceAction::UPDATE_CONFIGURATION, patch, timeout, "valid configuration");
}

Json ServiceClient::read_machine_profile(double timeout) const {
  return mapping(ServiceAction::READ_MACHINE_PROFILE, Json::object(), timeout, "valid machine profile");
}

Json ServiceClient::sync_machine_profile(const std::string& setup_code, double timeout) const {
  return mapping(ServiceAction::SYNC_MACHINE_PROFILE, Json{{"setup_code", setup_code}}, timeout,
                 "valid machine profile");
}

Json ServiceClient::backup_address_book(const std::string& printer_id, const std::string& profile_id,
                                        double timeout) const {
  return mapping(ServiceAction::BACKUP_ADDRESS_BOOK, Json{{"printer_id", printer_id}, {"profile_id", profile_id}},
                 timeout, "valid address-book result");
}

Json ServiceClient::list_address_book_versions(const std::string& printer_id, const std::optional<std::string>& cursor,
                                               int limit, double timeout) const {
  // An absent cursor is sent as an explicit null, so the key is in each payload.
  Json payload{{"printer_id", printer_id}, {"cursor", cursor ? Json(*cursor) : Json(nullptr)}, {"limit", limit}};
  return mapping(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, payload, timeout, "valid address-book version page");
}

Json ServiceClient::restore_address_book_version(const std::string& printer_id, const std::string& profile_id,
                                                 const std::string& version_id, double timeout) const {
  return mapping(ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
                 Json{{"printer_id", printer_id}, {"profile_id", profile_id}, {"version_id", version_id}}, timeout,
                 "valid address-book result");
}

Json ServiceClient::installed_address_book(const std::string& printer_name, const std::string& operation,
                                           const std::string& setup_code, const std::string& version_id,
                                           const std::optional<std::string>& cursor, double timeout) const {
  // The printer is given by name here, not by id, and the setup code goes along with each of the
  // three operations. Only list adds the cursor and only restore the version id; a value the
  // operation does not use is not sent.
  Json payload{{"printer_name", printer_name}, {"setup_code", setup_code}};
  ServiceAction action;
  if (operation == "upload") {
    action = ServiceAction::BACKUP_ADDRESS_BOOK;
  } else if (operation == "list") {
    action = ServiceAction::LIST_ADDRESS_BOOK_VERSIONS;
    payload["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
  } else if (operation == "restore") {
    action = ServiceAction::RESTORE_ADDRESS_BOOK_VERSION;
    payload["version_id"] = version_id;
  } else {
    // Refused before a request is built, and as a ValueError, not a ServiceIpcError.
    throw ValueError("unknown address-book operation");
  }
  return mapping(action, payload, timeout, "valid address-book result");
}

// A printer job that failed can come back as a result with success false; a ServiceIpcError means
// that no valid result arrived.
PrinterAutomationResult ServiceClient::submit_printer_configuration(const Json& payload, double timeout) const {
  return result_from_payload(mapping(ServiceAction::RUN_PRINTER_CONFIGURATION, payload, timeout, "valid printer result"));
}

// Uses the same action as submit_printer_configuration with a payload of just two keys; the
// timeout is fixed, not passed in.
PrinterAutomationResult ServiceClient::repair_installed_printer(const std::string& printer_name,
                                                                const std::string& repair) const {
  return result_from_payload(mapping(ServiceAction::RUN_PRINTER_CONFIGURATION,
                                     Json{{"printer_name", printer_name}, {"repair", repair}},
                                     PRINTER_CONFIGURATION_TIMEOUT_SECONDS, "printer repair result"));
}

Json ServiceClient::get_counter_status(bool refresh, const std::string& printer_name, double timeout) const {
  // Defaults are left out, not sent: no refresh and an empty name give an empty object.
  Json payload = Json::object();
  if (refresh) payload["refresh"] = true;
  if (!printer_name.empty()) payload["printer_name"] = printer_name;
  return mapping(ServiceAction::COUNTER_STATUS, payload, timeout, "valid counter status");
}

Json ServiceClient::report_counters_now(const std::string& printer_name, double timeout) const {
  // An empty name leaves the key out, so the service gets no printer_name at all.
  Json payload = Json::object();
  if (!printer_name.empty()) payload["printer_name"] = printer_name;
  return mapping(ServiceAction::REPORT_COUNTERS_NOW, payload, timeout, "valid counter result");
}

Json ServiceClient::prepare_update(const std::string& expected_version, double timeout) const {
  return mapping(ServiceAction::PREPARE_UPDATE, Json{{"expected_version", expected_version}}, timeout,
                 "valid update preparation result");
}

}  // namespace quorvan
