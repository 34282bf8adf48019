/*
 * Sends requests to the service's handler table over fake collaborators and checks both the
 * answers and which collaborators were reached. The fixture writes a configuration whose first job
 * has a printer address and a password, and its lambdas read fixture members when invoked, so a
 * test steers a request by assigning members before it. Requests usually go through call(), which
 * validates the payload, builds a new table, runs the handler and validates the answer. Tests that
 * need a handler's own exception, or several requests on one table, index the table directly. The
 * recording vectors then show whether the work was done, refused or sent elsewhere.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/migration/migration_review.h"
#include "core/automation/printer_config_schema.h"
#include "core/protocol/service_results.h"
#include "service/service_handlers.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::counter_status;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceLogCapture;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// Changes are applied last, so they win over the address and password set here. Each key is
// replaced whole, not merged, and a key absent from the default job is added.
Json printer_job(const Json& changes = Json::object()) {
  Json job = default_service_config(TEST_ORIGIN)["jobs"][0];
  job["printer_ip"] = "192.168.77.20";
  job["ricoh_admin_password"] = "device-secret";
  for (const auto& [key, value] : changes.items()) job[key] = value;
  return job;
}

// The handler table over fakes; every collaborator call is recorded.
class HandlersTest : public ServiceStateTest {
 protected:
  void SetUp() override {
    ServiceStateTest::SetUp();
    Json document = default_service_config(TEST_ORIGIN);
    document["jobs"][0] = printer_job();
    atomic_write_json(config(), document);
  }

  fs::path config() const { return service_state_root() / SERVICE_CONFIG_FILENAME; }

  // The runtime pointer and the config path are copied here, while the lambdas capture the
  // fixture. Assigning health or queues therefore affects a table that is already built, but
  // assigning a new runtime only takes effect in options made afterwards.
  ServiceHandlerOptions options() {
    ServiceHandlerOptions o;
    o.runtime = runtime;
    o.config_path = config();
    o.backend = ServiceBackend{TEST_ORIGIN, {}};
    // Returns automation_details unfiltered, so anything missing from the final answer was removed
    // by the handler and not by this fake.
    o.automation = [this](const Json& job, const std::function<Json()>&, const std::optional<Deadline>&) {
      automation_jobs.push_back(job);
      PrinterAutomationResult result;
      result.success = automation_succeeds;
      result.message = automation_succeeds ? "Printer is ready." : "Device refused.";
      result.vendor = "Ricoh";
      result.details = automation_details;
      return result;
    };
    // Calling the loader proves that the handler passes one that yields a JSON object. The
    // recorded form joins queue and repair, as in "Office:reinstall".
    o.repair_printer = [this](const std::string& queue, const std::string& repair, const std::function<Json()>& loader,
                              const std::optional<Deadline>&) {
      repairs.push_back(queue + ":" + repair);
      EXPECT_TRUE(loader().is_object());
      PrinterAutomationResult result;
      result.success = true;
      result.message = "Repaired.";
      return result;
    };
    o.list_printers = [this](bool) { return queues; };
    // The read is recorded before the failure is thrown, so health_reads counts attempts and not
    // just successes.
    o.read_health = [this](const std::string& vendor, const std::string& ip, const Deadline&) {
      health_reads.push_back(vendor + "@" + ip);
      if (health_fails) throw RuntimeError("no answer");
      return health;
    };
    o.read_counters = [this](const std::string&, const Deadline&) { return direct_counters; };
    o.profile_loader = [this] { return loaded_profile; };
    return o;
  }

  // A fresh table is built for each call, so anything that must last between two calls has to live
  // in the runtime, on disk or in the fixture. The payload is validated before the handler runs,
  // which means an exception from call() can come from either check or from the handler itself.
  Json call(ServiceAction action, const Json& payload) {
    ServiceHandlers handlers = build_service_handlers(options());
    Json canonical = validate_action_payload(action, payload, TEST_ORIGIN);
    Json result = handlers[action](canonical, Deadline::after(30));
    // Whatever a handler answers must pass the action's result schema.
    return validate_action_result(action, result, TEST_ORIGIN);
  }

  // The temporary stream is closed at the end of the statement, so the marker is completely
  // written before the next request looks for it. An empty issues list still counts as a pending
  // review.
  void open_review() { std::ofstream(service_state_root() / MIGRATION_REVIEW_MARKER) << R"({"issues":[]})"; }

  // Tests replace this pointer to start with empty records. That has to happen before options() is
  // called, because the options keep their own copy of the pointer.
  std::shared_ptr<FakeCounterRuntime> runtime = std::make_shared<FakeCounterRuntime>();
  std::vector<Json> automation_jobs;
  bool automation_succeeds = true;
  Json automation_details = Json::object();
  std::vector<std::string> repairs;
  std::vector<InstalledPrinter> queues;
  std::vector<std::string> health_reads;
  bool health_fails = false;
  Json health = Json::object();
  // Answer of the direct device read, which is used for an installed queue that has no counter
  // target in the runtime.
  Json direct_counters = Json::object();
  Json loaded_profile = Json::object();
};

TEST_F(HandlersTest, PingAndHealth) {
  EXPECT_EQ(call(ServiceAction::PING, Json::object()), (Json{{"pong", true}}));
  EXPECT_EQ(call(ServiceAction::HEALTH, Json::object()), (Json{{"service_state", "running"}, {"protocol_version", 1}}));
}

// The password is reported only as a has_ flag. Updating it with null removes the stored value, so
// the flag goes from true to false.
TEST_F(HandlersTest, ConfigurationActionsNeverShowSecrets) {
  Json read = call(ServiceAction::READ_CONFIGURATION, Json::object());
  EXPECT_EQ(read["has_ricoh_admin_password"], true);
  EXPECT_EQ(read.dump().find("device-secret"), std::string::npos);
  Json updated = call(ServiceAction::UPDATE_CONFIGURATION, Json{{"ricoh_admin_password", nullptr}});
  EXPECT_EQ(updated["has_ricoh_admin_password"], false);

  // "[]" parses as JSON but is not an object, so this covers the schema check and not the parser.
  // The handler is called directly to see its own exception.
  std::ofstream(config(), std::ios::trunc) << "[]";
  ServiceHandlers handlers = build_service_handlers(options());
  EXPECT_THROW(handlers[ServiceAction::READ_CONFIGURATION](Json::object(), Deadline::after(5)), ConfigSchemaError);
}

TEST_F(HandlersTest, APendingReviewRefusesPrinterWorkButNotReads) {
  open_review();
  // The queue has to exist, otherwise the repair below could be refused for a missing printer
  // instead of the pending review.
  queues = {{"Office", "RICOH IM C3000", "IP_192.168.77.20", ""}};
  Json job = call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job());
  EXPECT_EQ(job["success"], false);
  EXPECT_EQ(job["message"], "Legacy machine state requires explicit review.");
  // A repair goes through the same action as a job but has its own refusal text, so the two paths
  // are checked separately.
  Json repair = call(ServiceAction::RUN_PRINTER_CONFIGURATION, Json{{"repair", "print"}, {"printer_name", "Office"}});
  EXPECT_EQ(repair["success"], false);
  EXPECT_EQ(repair["message"], "Review the migrated setup before repairing printers.");
  EXPECT_TRUE(automation_jobs.empty());
  EXPECT_TRUE(repairs.empty());

  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json::object()), migration_review_result());
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json{{"printer_name", "Office"}}), migration_review_result());
  EXPECT_TRUE(runtime->reports.empty());

  // Even an explicit refresh must be answered from the review state: the counts below show that no
  // refresh ran and no counter target was set up.
  Json status = call(ServiceAction::COUNTER_STATUS, Json{{"refresh", true}});
  EXPECT_EQ(status["service_state"], "migration_review_required");
  EXPECT_EQ(status["result_code"], "migration_review_required");
  EXPECT_EQ(status["message"], "Legacy machine state requires explicit review.");
  EXPECT_EQ(runtime->refreshes, 0);
  EXPECT_TRUE(runtime->setups.empty());

  EXPECT_EQ(call(ServiceAction::READ_CONFIGURATION, Json::object())["printer_ip"], "192.168.77.20");

  // Once the review is completed the same action reaches the device.
  complete_migration_review(service_state_root());
  EXPECT_EQ(call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job())["success"], true);
  EXPECT_EQ(automation_jobs.size(), 1u);
}

// The automation always gets the job with report_counters false, while the runtime gets the
// original value in its setup call. The report is then sent once, after the job, and only if the
// runtime accepted the setup. If the flag reached the automation unchanged, the same job could
// report twice.
TEST_F(HandlersTest, CounterReportingRunsOnceAfterTheJobNotInsideIt) {
  struct Case {
    const char* name;
    bool report_counters;
    bool runtime_accepts;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"asked and accepted", true, true, {"setup"}},
      {"asked, not a target", true, false, {}},
      {"not asked", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New records for each case. call() builds its options afterwards and so picks up this
    // runtime.
    runtime = std::make_shared<FakeCounterRuntime>();
    runtime->accept_setup = c.runtime_accepts;
    automation_jobs.clear();
    Json result = call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job({{"report_counters", c.report_counters}}));
    EXPECT_EQ(result["success"], true);
    ASSERT_EQ(automation_jobs.size(), 1u);
    EXPECT_EQ(automation_jobs[0]["report_counters"], false);
    // The setup is offered whenever the job asked for reporting, even if the runtime then
    // declines. The second case therefore expects one setup and no reports.
    EXPECT_EQ(runtime->setups.size(), c.report_counters ? 1u : 0u);
    if (c.report_counters) {
      EXPECT_EQ(runtime->setups[0].first["report_counters"], true);
    }
    EXPECT_EQ(runtime->reports, c.reports);
  }
}

// Device details can hold names and passwords, so the answer keeps nothing but the one result code
// that is let through. Here "entry" is dropped and the code stays.
TEST_F(HandlersTest, PrinterResultsCarryOnlyTheDuplicateCode) {
  automation_succeeds = false;
  automation_details = Json{{"result_code", "duplicate_address_book_name"}, {"entry", "ScanFolder"}};
  Json result = call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job());
  EXPECT_EQ(result["details"], (Json{{"result_code", "duplicate_address_book_name"}}));
  // Any other code is dropped along with its companions, which leaves an empty object.
  automation_details = Json{{"result_code", "login_failed"}, {"password", "device-secret"}};
  result = call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job());
  EXPECT_EQ(result["details"], Json::object());
  EXPECT_EQ(result.dump().find("device-secret"), std::string::npos);

  // A repair is sent to repair_printer and not to the automation, so it succeeds although
  // automation_succeeds is still false.
  queues = {{"Office", "RICOH", "IP_192.168.77.20", ""}};
  Json repaired = call(ServiceAction::RUN_PRINTER_CONFIGURATION, Json{{"repair", "reinstall"}, {"printer_name", "Office"}});
  EXPECT_EQ(repaired["success"], true);
  EXPECT_EQ(repairs, (std::vector<std::string>{"Office:reinstall"}));
}

TEST_F(HandlersTest, CounterStatusForAnInstalledQueue) {
  // The prefix has 21 characters, so the name is 221 long. The status must cut it to 128, which
  // keeps the prefix and 107 of the x characters.
  std::string long_driver = "RICOH IM C3000 PCL 6 " + std::string(200, 'x');
  queues = {{"Office", long_driver, "IP_192.168.77.20", ""},
            {"USB", "Generic", "USB001", ""}};

  // One table serves the direct calls in this test. The handler reference points into it, so the
  // table has to outlive those calls, and the counters and health assigned later still reach it
  // through the lambdas.
  ServiceHandlers handlers = build_service_handlers(options());
  const auto& status_handler = handlers[ServiceAction::COUNTER_STATUS];
  try {
    status_handler(Json{{"printer_name", "Gone"}}, Deadline::after(5));
    ADD_FAILURE() << "answered for a removed queue";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "The selected printer is no longer installed.");
  }
  // The queue exists, but USB001 holds no network address to read from, which is a different error
  // from a queue that is gone.
  EXPECT_THROW(status_handler(Json{{"printer_name", "USB"}}, Deadline::after(5)), ConfigSchemaError);

  // The runtime has no target for this address, so the status is built from the queue alone: the
  // address comes from the port name and the model from the driver.
  Json local = call(ServiceAction::COUNTER_STATUS, Json{{"printer_name", "Office"}});
  EXPECT_EQ(local["configured"], false);
  EXPECT_EQ(local["result_code"], "not_configured");
  EXPECT_EQ(local["message"], "Local counters are available. Set up this printer to enable portal reporting.");
  EXPECT_EQ(local["model"], long_driver.substr(0, 128));
  EXPECT_EQ(local["printer_ip"], "192.168.77.20");

  // A refresh reads the device directly and adds its health.
  direct_counters = Json{{"total_pages", 1200}, {"color_total", 200}, {"machine_serial", "S1"}};
  health = Json{{"toner_percent", {{"black", 40}}}, {"faults", Json::array()}};
  Json refreshed = call(ServiceAction::COUNTER_STATUS, Json{{"printer_name", "Office"}, {"refresh", true}});
  EXPECT_EQ(refreshed["latest_counters"], (Json{{"color", 200}, {"total", 1200}}));
  EXPECT_FALSE(refreshed["reading_at"].get<std::string>().empty());
  EXPECT_EQ(refreshed["toner_percent"], (Json{{"black", 40}}));

  // With no counters and no health there is nothing to show, so the refresh has to fail instead of
  // returning an empty status.
  direct_counters = Json::object();
  health_fails = true;
  try {
    status_handler(Json{{"printer_name", "Office"}, {"refresh", true}}, Deadline::after(5));
    ADD_FAILURE() << "answered without counters or toner";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "The selected printer counters could not be read.");
  }
}

// When the counters cannot be read, a refresh may still answer with toner and faults, but only for
// models that have a health reader. For other models the counter error must reach the caller.
TEST_F(HandlersTest, RefreshOfHealthDevicesToleratesUnreadableCounters) {
  struct Case {
    const char* name;
    std::string model;
    bool tolerated;
  };
  const Case cases[] = {
      {"Ricoh", "RICOH IM C3000", true},
      {"Pantum CM230", "Pantum CM230fdw", true},
      {"other model", "Brother HL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<FakeCounterRuntime>();
    // The failure is set on two runtimes because the payloads below take different routes: a named
    // printer is looked up in targets by address, while a request without a name uses the main
    // runtime.
    target->status = counter_status("192.168.77.20", c.model, true);
    target->refresh_error = "The printer counters could not be read.";
    runtime = std::make_shared<FakeCounterRuntime>();
    runtime->targets["192.168.77.20"] = target;
    runtime->status = counter_status("192.168.77.20", c.model, true);
    runtime->refresh_error = target->refresh_error;
    queues = {{"Office", c.model, "IP_192.168.77.20", ""}};
    health = Json{{"toner_percent", {{"black", 12}}},
                  {"faults", Json::array({Json{{"code", "0x00000001"}, {"message", "Paper jam"}}})}};
    for (const Json& payload : {Json{{"printer_name", "Office"}, {"refresh", true}}, Json{{"refresh", true}}}) {
      if (c.tolerated) {
        Json status = call(ServiceAction::COUNTER_STATUS, payload);
        EXPECT_EQ(status["toner_percent"], (Json{{"black", 12}}));
        EXPECT_EQ(status["device_faults"][0]["code"], "0x00000001");
      } else {
        EXPECT_THROW(call(ServiceAction::COUNTER_STATUS, payload), RuntimeError);
      }
    }
  }
}

TEST_F(HandlersTest, DeviceFaultsAreLoggedOnceAndTheirClearingOnce) {
  ServiceLogCapture log;
  Json status = counter_status("192.168.77.31", "RICOH IM C3000", true);
  Json jam = Json{{"code", "0x00000001"}, {"message", "Paper jam"}};
  Json toner = Json{{"code", "0x00000002"}, {"message", "Toner low"}};
  // The same status is passed each time and the result is dropped, so what has already been logged
  // is remembered between calls and not carried by the caller.
  auto seen = [&](Json faults) {
    health = Json{{"faults", faults}};
    add_printer_health(status, Deadline::after(5), options().read_health);
  };
  // The first call logs the jam, the second adds nothing, the third logs only the toner fault, and
  // the empty list logs both as cleared. Each message is therefore counted exactly once.
  seen(Json::array({jam}));
  seen(Json::array({jam}));
  seen(Json::array({jam, toner}));
  seen(Json::array());
  EXPECT_EQ(log.count("WARNING Ricoh device fault 0x00000001: Paper jam"), 1u) << log.dump();
  EXPECT_EQ(log.count("WARNING Ricoh device fault 0x00000002: Toner low"), 1u);
  EXPECT_EQ(log.count("INFO Ricoh device fault cleared: 0x00000001"), 1u);
  EXPECT_EQ(log.count("INFO Ricoh device fault cleared: 0x00000002"), 1u);

  // A failed read must not spoil the status: the input comes back unchanged, and the log line
  // names the exception type.
  health_fails = true;
  Json unchanged = add_printer_health(status, Deadline::after(5), options().read_health);
  EXPECT_EQ(unchanged, status);
  EXPECT_EQ(log.count("WARNING Ricoh health read failed: RuntimeError"), 1u) << log.dump();

  // Models without a health reader are left alone.
  health_reads.clear();
  add_printer_health(counter_status("192.168.77.31", "Brother"), Deadline::after(5), options().read_health);
  EXPECT_TRUE(health_reads.empty());
}

// The stored job asks for counter reporting, but the runtime has no target for it. A plain status
// request then sets the target up again, provided that an installed queue has the job's address.
TEST_F(HandlersTest, ALostCounterTargetIsRecoveredForAnInstalledPrinter) {
  Json document = default_service_config(TEST_ORIGIN);
  document["jobs"][0] = printer_job({{"report_counters", true}});
  atomic_write_json(config(), document);
  queues = {{"Office", "RICOH", "IP_192.168.77.20", ""}};
  call(ServiceAction::COUNTER_STATUS, Json::object());
  ASSERT_EQ(runtime->setups.size(), 1u);
  // No printer job ran, so the result handed to the runtime is marked unsuccessful. Its details
  // say only that the driver is installed.
  EXPECT_EQ(runtime->setups[0].second.success, false);
  EXPECT_EQ(runtime->setups[0].second.message, "Recovered counter configuration for an installed printer.");
  EXPECT_EQ(runtime->setups[0].second.details, (Json{{"driver_installed", true}}));

  // No queue with the job's address: nothing recovered.
  queues = {{"Other", "RICOH", "IP_192.168.77.99", ""}};
  runtime->setups.clear();
  call(ServiceAction::COUNTER_STATUS, Json::object());
  EXPECT_TRUE(runtime->setups.empty());
}

// Targets are keyed by address, so "Office" is found through its port. "Lobby" is installed but
// has no target and gets a normal answer, whereas the unknown "Gone" is an error.
TEST_F(HandlersTest, ReportNowForANamedPrinter) {
  auto target = std::make_shared<FakeCounterRuntime>();
  runtime->targets["192.168.77.20"] = target;
  queues = {{"Office", "RICOH", "IP_192.168.77.20", ""},
            {"Lobby", "RICOH", "IP_192.168.77.21", ""}};
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json{{"printer_name", "Office"}})["result_code"], "success");
  EXPECT_EQ(target->reports, (std::vector<std::string>{"manual"}));
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json{{"printer_name", "Lobby"}}),
            (Json{{"result_code", "not_configured"}, {"message", "Set up this printer to enable portal reporting."}}));
  EXPECT_THROW(call(ServiceAction::REPORT_COUNTERS_NOW, Json{{"printer_name", "Gone"}}), RuntimeError);
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json::object())["result_code"], "success");
  // A single entry shows that the named requests did not also report through the main runtime.
  EXPECT_EQ(runtime->reports, (std::vector<std::string>{"manual"}));
}

TEST_F(HandlersTest, CollaboratorsThatAnswerNonObjectsFailTheirMappingCheck) {
  loaded_profile = Json::array();
  ServiceHandlers handlers = build_service_handlers(options());
  try {
    handlers[ServiceAction::READ_MACHINE_PROFILE](Json::object(), Deadline::after(5));
    FAIL() << "accepted a list";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Machine profile load returned an invalid result.");
  }
  // options() leaves these two collaborators unset, so they are added to a copy and a second table
  // is built from it.
  ServiceHandlerOptions o = options();
  o.update_preparer = [](const std::string&, const Deadline&) { return Json("ready"); };
  o.address_book_backup = [](const std::string&, const std::string&, const Deadline&) { return Json(1); };
  ServiceHandlers more = build_service_handlers(o);
  // std::tuple deduces const char* for the messages, so both tuples have one type despite texts of
  // different length, as the braced list requires.
  for (auto [action, payload, message] :
       {std::tuple{ServiceAction::PREPARE_UPDATE, Json{{"expected_version", "1.2.3"}},
                   "Internal update preparation returned an invalid result."},
        std::tuple{ServiceAction::BACKUP_ADDRESS_BOOK, Json{{"printer_id", "P1"}, {"profile_id", "M1"}},
                   "Address-book backup returned an invalid result."}}) {
    try {
      // Skipping call() leaves out the result schema, so the wrong type has to be caught by the
      // handler's own check.
      more[action](validate_action_payload(action, payload, TEST_ORIGIN), Deadline::after(5));
      ADD_FAILURE() << message;
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // An empty object is accepted: the check is about the JSON type, not the content.
  loaded_profile = Json::object();
  EXPECT_EQ(call(ServiceAction::READ_MACHINE_PROFILE, Json::object()), Json::object());
}

}  // namespace
}  // namespace quorvan
