/*
 * Lets a test script the answers of the service facade and check the calls made to it, with no
 * service running. GMock generates each method body, which looks up the expectation or default
 * action the test has set for the given arguments. The override qualifier ties every signature to
 * ServiceFacade, so a change there stops this class from compiling until it is mirrored here.
 */
#pragma once

// A GMock stand-in for the service facade, for window logic tests.

#include <gmock/gmock.h>

#include "core/ipc/service_ipc.h"

namespace quorvan {

class MockServiceFacade : public ServiceFacade {
 public:
  // Without an action set by the test, GMock returns a built-in default: false here, and a
  // default-constructed value for class types that have one.
  MOCK_METHOD(bool, ping_service, (double), (const, override));
  MOCK_METHOD(Json, get_service_health, (double), (const, override));
  MOCK_METHOD(Json, read_configuration, (double), (const, override));
  MOCK_METHOD(Json, update_configuration, (const Json&, double), (const, override));
  MOCK_METHOD(Json, read_machine_profile, (double), (const, override));
  MOCK_METHOD(Json, sync_machine_profile, (const std::string&, double), (const, override));
  MOCK_METHOD(Json, backup_address_book, (const std::string&, const std::string&, double), (const, override));
  MOCK_METHOD(Json, list_address_book_versions, (const std::string&, const std::optional<std::string>&, int, double),
              (const, override));
  MOCK_METHOD(Json, restore_address_book_version, (const std::string&, const std::string&, const std::string&, double),
              (const, override));
  MOCK_METHOD(Json, installed_address_book,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const std::optional<std::string>&, double),
              (const, override));
  MOCK_METHOD(PrinterAutomationResult, submit_printer_configuration, (const Json&, double), (const, override));
  MOCK_METHOD(PrinterAutomationResult, repair_installed_printer, (const std::string&, const std::string&),
              (const, override));
  MOCK_METHOD(Json, get_counter_status, (bool, const std::string&, double), (const, override));
  MOCK_METHOD(Json, report_counters_now, (const std::string&, double), (const, override));
  MOCK_METHOD(Json, prepare_update, (const std::string&, double), (const, override));
  MOCK_METHOD(Json, send_request, (ServiceAction, const Json&, double), (const, override));
};

}  // namespace quorvan
