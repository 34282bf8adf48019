/*
 * Provides a reduced service runtime that can be reached over the pipe but does no printer work.
 * The loop starts the server with a handler table in which ping and health answer and the other
 * actions throw, then waits for the server thread to end.
 */
#include "service_runtime.h"

#include "core/service_dispatch.h"
#include "core/service_protocol.h"
#include "core/settings.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace quorvan {
namespace {

// Until the service core joins this build the service answers ping and health and refuses every
// other action; scheduled jobs do not run.
ServiceHandlers reachability_handlers() {
  // One handler shared by all refused actions; the exception is its only result, so no caller can
  // take the refusal for an answer.
  auto not_in_build = [](const Json&, const Deadline&) -> Json {
    throw RuntimeError("this action is not available in this build");
  };
  return ServiceHandlers(ServiceHandlerSet{
      .ping = [](const Json&, const Deadline&) { return Json{{"pong", true}}; },
      .health = [](const Json&, const Deadline&) {
        return Json{{"service_state", "running"}, {"protocol_version", PROTOCOL_VERSION}};
      },
      .read_configuration = not_in_build,
      .update_configuration = not_in_build,
      .read_machine_profile = not_in_build,
      .sync_machine_profile = not_in_build,
      .backup_address_book = not_in_build,
      .list_address_book_versions = not_in_build,
      .restore_address_book_version = not_in_build,
      .run_printer_configuration = not_in_build,
      .counter_status = not_in_build,
      .report_counters_now = not_in_build,
      .prepare_update = not_in_build,
  });
}

void reachability_loop(const CancelPredicate& stop_requested) {
  Settings settings;
  try {
    settings = load_settings();
  } catch (const SettingsError& error) {
    // Logged without a rethrow: the server still starts, with the origin of a default-constructed
    // Settings.
    root_log().log(LogLevel::error, std::string("Settings could not be read: ") + error.what());
  }
  auto server = start_service_ipc_server(reachability_handlers(), stop_requested, settings.machine_center_origin);
  server->join();
}

}  // namespace

// run_once stays empty, which marks the single run as absent, and missing carries the phrase that
// tells the user so.
ServiceRuntime product_service_runtime() {
  ServiceRuntime runtime;
  runtime.loop = reachability_loop;
  runtime.missing = {"printer jobs and every action beyond ping and health (the service core is not in this build)"};
  return runtime;
}

}  // namespace quorvan
