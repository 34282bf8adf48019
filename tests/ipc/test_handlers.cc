/*
 * Supplies ready-made results, payloads and a handler table, so a test spells out only the part it
 * cares about. Results and payloads are fixed JSON chosen by action. The handler table builds on
 * the results: an action without an override gets a handler that returns its fixed result.
 */
#include "test_handlers.h"

namespace quorvan::testing {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added action.
Json valid_result(ServiceAction action) {
  switch (action) {
    case ServiceAction::PING: return Json{{"pong", true}};
    case ServiceAction::HEALTH: return Json{{"service_state", "running"}, {"protocol_version", 1}};
    case ServiceAction::READ_CONFIGURATION:
    case ServiceAction::UPDATE_CONFIGURATION: {
      Json result = Json::object();
      // Both configuration actions answer with the same seven flags, all false.
      for (const char* name : {"has_scan_password", "has_snmp_community", "has_canon_admin_password",
                               "has_ricoh_admin_password", "has_pantum_admin_password", "has_machine_center_api_key",
                               "has_machine_center_password"}) {
        result[name] = false;
      }
      return result;
    }
    case ServiceAction::READ_MACHINE_PROFILE:
    case ServiceAction::SYNC_MACHINE_PROFILE: return Json::object();
    case ServiceAction::BACKUP_ADDRESS_BOOK:
      return Json{{"result_code", "uploaded"}, {"message", "Address book saved."}, {"original_filename", "book.csv"}};
    case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS: return Json{{"items", Json::array()}, {"next_cursor", nullptr}};
    case ServiceAction::RESTORE_ADDRESS_BOOK_VERSION:
    case ServiceAction::REPORT_COUNTERS_NOW: return Json{{"result_code", "done"}, {"message", "Done."}};
    case ServiceAction::RUN_PRINTER_CONFIGURATION:
      // Success is true here because the client test's printer repair row expects a successful
      // record from the default answer.
      return Json{{"success", true}, {"message", "Printer ready."}, {"vendor", "Ricoh"}, {"brand", "RICOH"},
                  {"model", "IM C3000"}, {"smb_path", ""}, {"details", Json::object()}};
    case ServiceAction::COUNTER_STATUS:
      return Json{{"service_state", "running"}, {"configured", false}, {"printer_ip", ""}, {"model", ""},
                  {"serial_number", ""}, {"machine_code", ""}, {"reporting", false},
                  {"latest_counters", Json::object()}, {"reading_at", ""}, {"last_attempt_at", ""},
                  {"last_success_at", ""}, {"result_code", ""}, {"message", ""}, {"next_scheduled_report", ""}};
    case ServiceAction::PREPARE_UPDATE: return Json{{"result_code", "not_available"}, {"message", "No update."}};
  }
  // Reached only for a value that no case names.
  return Json::object();
}

// Unlike valid_result, this has a default: an action not listed, including a new one, gets an
// empty payload. An action that requires fields therefore needs its own case.
Json valid_payload(ServiceAction action) {
  switch (action) {
    case ServiceAction::UPDATE_CONFIGURATION: return Json::object();
    case ServiceAction::SYNC_MACHINE_PROFILE: return Json{{"setup_code", "123456"}};
    case ServiceAction::BACKUP_ADDRESS_BOOK: return Json{{"printer_id", "p1"}, {"profile_id", "f1"}};
    case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS:
      return Json{{"printer_id", "p1"}, {"cursor", nullptr}, {"limit", 50}};
    case ServiceAction::RESTORE_ADDRESS_BOOK_VERSION:
      return Json{{"printer_id", "p1"}, {"profile_id", "f1"}, {"version_id", "v7"}};
    case ServiceAction::RUN_PRINTER_CONFIGURATION: return Json{{"repair", "print"}, {"printer_name", "Office"}};
    case ServiceAction::PREPARE_UPDATE: return Json{{"expected_version", "1.2.3"}};
    default: return Json::object();
  }
}

ServiceHandlers handler_table(const std::map<ServiceAction, ServiceHandler>& overrides) {
  // Returns the override if the map has one, otherwise a handler that ignores its payload and
  // deadline.
  auto pick = [&](ServiceAction action) -> ServiceHandler {
    auto found = overrides.find(action);
    if (found != overrides.end()) return found->second;
    // Captures action by value, because the handler is called after pick has returned.
    return [action](const Json&, const Deadline&) { return valid_result(action); };
  };
  // Designated initialisers must follow the order in which the fields are declared. A new action
  // needs its own line here, since a field left out does not go through pick and so gets no
  // fallback handler.
  return ServiceHandlers(ServiceHandlerSet{
      .ping = pick(ServiceAction::PING),
      .health = pick(ServiceAction::HEALTH),
      .read_configuration = pick(ServiceAction::READ_CONFIGURATION),
      .update_configuration = pick(ServiceAction::UPDATE_CONFIGURATION),
      .read_machine_profile = pick(ServiceAction::READ_MACHINE_PROFILE),
      .sync_machine_profile = pick(ServiceAction::SYNC_MACHINE_PROFILE),
      .backup_address_book = pick(ServiceAction::BACKUP_ADDRESS_BOOK),
      .list_address_book_versions = pick(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS),
      .restore_address_book_version = pick(ServiceAction::RESTORE_ADDRESS_BOOK_VERSION),
      .run_printer_configuration = pick(ServiceAction::RUN_PRINTER_CONFIGURATION),
      .counter_status = pick(ServiceAction::COUNTER_STATUS),
      .report_counters_now = pick(ServiceAction::REPORT_COUNTERS_NOW),
      .prepare_update = pick(ServiceAction::PREPARE_UPDATE),
  });
}

}  // namespace quorvan::testing
