#pragma once

#include "core/protocol/service_protocol.h"
#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan::testing {

// The IPC test peer's service, also served in-process by the security tests: a service that answers ping and health only; every other action fails as unavailable.
inline ServiceHandlers ping_and_health_handlers() {
  auto unavailable = [](const Json&, const Deadline&) -> Json { throw RuntimeError("not served here"); };
  return ServiceHandlers(ServiceHandlerSet{
      .ping = [](const Json&, const Deadline&) { return Json{{"pong", true}}; },
      .health = [](const Json&, const Deadline&) { return Json{{"service_state", "running"}, {"protocol_version", 1}}; },
      .read_configuration = unavailable,
      .update_configuration = unavailable,
      .read_machine_profile = unavailable,
      .sync_machine_profile = unavailable,
      .backup_address_book = unavailable,
      .list_address_book_versions = unavailable,
      .restore_address_book_version = unavailable,
      .run_printer_configuration = unavailable,
      .counter_status = unavailable,
      .report_counters_now = unavailable,
      .prepare_update = unavailable,
  });
}

}  // namespace quorvan::testing
