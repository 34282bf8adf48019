/*
 * Turns the outcome of a printer setup into one request to the machine center and folds what
 * happens into a SetupResultReport. The machine code and status are trimmed and checked first, so
 * an unusable call ends before the payload is touched. After that the payload is cleaned by two
 * functions that call each other, kept in the report and passed to the client.
 */
#include "core/machine_center/setup_result_report.h"

#include "core/unicode_text.h"

namespace quorvan {
namespace {

// The match is on substrings, so "accessToken" and "token_count" both count as secret names.
bool is_secret_name(const std::string& key) {
  std::string lowered = to_lower(key);
  if (lowered.empty() && !key.empty()) {  // not UTF-8: fold ASCII only
    lowered = key;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"password", "secret", "token"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

Json clean_value(const Json& value);

// Dropping a member drops everything below it; the values that remain go back through clean_value.
Json clean_object(const Json& object) {
  Json cleaned = Json::object();
  for (const auto& [key, value] : object.items())
    if (!is_secret_name(key)) cleaned[key] = clean_value(value);
  return cleaned;
}

Json clean_value(const Json& value) {
  if (value.is_object()) return clean_object(value);
  if (value.is_array()) {
    // Example: [1, {"a": [2, {"token": "x"}]}] becomes [1, "{\"a\":[2,\"{}\"]}"]; the innermost
    // object is cleaned to {} and turned into text before the outer one is.
    Json list = Json::array();
    for (const Json& item : value) {
      if (list.size() >= MAX_SETUP_PAYLOAD_LIST_ITEMS) break;
      if (item.is_primitive()) {
        list.push_back(item);
      } else {
        // A nested structure travels as text, cleaned first so no secret hides inside it.
        list.push_back(clean_value(item).dump(-1, ' ', false, Json::error_handler_t::replace));
      }
    }
    return list;
  }
  if (value.is_primitive()) return value;
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default handler
  // would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json sanitize_setup_payload(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  return clean_object(payload);
}

SetupResultReport report_setup_result(MachineCenterClient& client, std::string_view machine_code,
                                      std::string_view status, std::string_view message, const Json& payload,
                                      std::string_view source, const std::optional<Deadline>& deadline) {
  SetupResultReport report;
  std::string code = strip_unicode_space(machine_code);
  std::string cleaned_status = to_lower(strip_unicode_space(status));
  if (code.empty()) {
    report.skipped_reason = "missing_machine_code";
    return report;
  }
  if (cleaned_status.empty()) {
    report.skipped_reason = "missing_status";
    return report;
  }
  std::string cleaned_message = strip_unicode_space(message);
  try {
    report.payload = sanitize_setup_payload(payload);
    // A message of white space only is sent as no message.
    report.response = client.record_setup_result(
        code, cleaned_status, cleaned_message.empty() ? std::nullopt : std::optional<std::string>(cleaned_message),
        std::string(source), report.payload, deadline);
    // Set last, so an exception from cleaning or sending leaves it false.
    report.reported = true;
  } catch (const MachineCenterError& error) {
    report.warning = error.user_message();
  } catch (const std::exception& error) {
    report.warning = error.what();
  } catch (...) {
    report.warning = "Setup-result reporting failed.";
  }
  return report;
}

}  // namespace quorvan
