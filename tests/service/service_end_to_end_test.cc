// The service's handlers against the Ricoh simulator and the reference machine center, both on
// 192.168.77.10 in a private network namespace.

#include <gtest/gtest.h>

#include <fstream>

#include "../machine_center/reference_machine_center.h"
#include "../ricoh/simulated_ricoh.h"
#include "core/machine_center/machine_profile.h"
#include "core/protocol/service_results.h"
#include "service/service_handlers.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceLogCapture;
using testing_support::ServiceStateTest;

// The same bytes are the book held by the machine center, the file expected after a sync and the
// content expected at the printer after a restore.
constexpr const char* BOOK = "name,folder\nReception,\\\\pc\\ScanFolder\n";

// Describes one machine for the reference center. Its names derive from the code: "123456" gives
// machine code "MC-123456" and token "token-123456", so a test can search output for an exact
// token. An empty address means that the center knows none, and faults make chosen requests fail,
// as "status:404@versions" does.
Json machine(const std::string& code, int printer_id, const std::string& address,
             const std::vector<std::string>& faults = {}) {
  return Json{{"code", code},
              {"machine_code", "MC-" + code},
              {"machine_model", "IM C3000"},
              {"vendor", "Ricoh"},
              {"printer_id", printer_id},
              {"ip_address", address},
              {"counter_token", "token-" + code},
              {"faults", faults},
              {"address_book", {{"filename", "book.csv"}, {"content", BOOK}}}};
}

// Absence is kept apart from empty content, so a book that was not synced cannot pass for an empty
// one.
std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EndToEndTest : public ServiceStateTest {
 protected:
  // Wires a handler table to one reference center, with its own address and certificate bundle.
  // The printer list and the automation are replaced by lambdas, while the machine center traffic
  // is real.
  ServiceHandlers handlers(const ReferenceMachineCenter& center) {
    ServiceHandlerOptions o;
    o.runtime = runtime;
    o.config_path = service_state_root() / SERVICE_CONFIG_FILENAME;
    o.backend = ServiceBackend{center.base_url(), center.ca_bundle()};
    // Captures the fixture and copies queues on each call, so a change to the list takes effect in
    // tables already built. The fixture has to outlive the table.
    o.list_printers = [this](bool) { return queues; };
    // Setup succeeds at once without contacting a device, so the tests see only what the service
    // does around it.
    o.automation = [](const Json&, const std::function<Json()>&, const std::optional<Deadline>&) {
      PrinterAutomationResult result;
      result.success = true;
      result.message = "Printer is ready.";
      return result;
    };
    return build_service_handlers(o);
  }

  // Runs an action between its two validators: the handler gets the canonical payload, and its
  // result must fit the action's own rules. Tests that call the table directly skip the check of
  // the result.
  Json call(const ServiceHandlers& table, const ReferenceMachineCenter& center, ServiceAction action,
            const Json& payload) {
    Json canonical = validate_action_payload(action, payload, center.base_url());
    return validate_action_result(action, table[action](canonical, Deadline::after(30)), center.base_url());
  }

  // Shared by the tables that one test builds, since handlers() passes on the same pointer.
  std::shared_ptr<FakeCounterRuntime> runtime = std::make_shared<FakeCounterRuntime>();
  std::vector<InstalledPrinter> queues;
};

// Used by the tests that talk to a simulated printer; the last test in the file runs without one.
sim::RicohSimulatorOptions device() {
  sim::RicohSimulatorOptions options;
  options.admin_password = "";
  options.backup_bytes = 4096;
  return options;
}

TEST_F(EndToEndTest, ProfileSyncBackupListAndRestore) {
  QUORVAN_START_RICOH(printer, device());
  ReferenceMachineCenter center(Json{{"machines", Json::array({machine("123456", 77, RICOH_ADDRESS)})}});
  ASSERT_EQ(center.failure(), "");
  ServiceHandlers table = handlers(center);
  // Attached before the first action, so the token search further down covers everything logged
  // from the sync to the restore.
  ServiceLogCapture everything(root_log());

  Json profile = call(table, center, ServiceAction::SYNC_MACHINE_PROFILE, Json{{"setup_code", "123456"}});
  EXPECT_EQ(profile["machine_code"], "MC-123456");
  EXPECT_EQ(profile["ip_address"], RICOH_ADDRESS);
  // The token must not reach the caller, yet the next line finds it in the stored reference, where
  // the service needs it.
  EXPECT_EQ(profile.dump().find("token-123456"), std::string::npos);
  EXPECT_EQ(load_profile_reference().counter_token, "token-123456");
  EXPECT_EQ(call(table, center, ServiceAction::READ_MACHINE_PROFILE, Json::object())["machine_code"], "MC-123456");
  // The sync also downloads the machine's address book into a directory chosen by machine code.
  fs::path synced_book = machine_address_book_dir("MC-123456") / "book.csv";
  EXPECT_EQ(file_bytes(synced_book), BOOK);

  // Adds a second version beside the one the center started with; the paging checks below depend
  // on there being exactly two.
  Json backup = call(table, center, ServiceAction::BACKUP_ADDRESS_BOOK, Json{{"printer_id", "77"}, {"profile_id", "MC-123456"}});
  EXPECT_EQ(backup["result_code"], "success");
  EXPECT_EQ(backup["message"], "Address-book backup was uploaded.");
  EXPECT_TRUE(backup["original_filename"].get<std::string>().starts_with("ricoh_"));

  // With a limit of 1 the two versions fill two pages. The first page carries a cursor, and the
  // second ends the list with a null one.
  Json first = call(table, center, ServiceAction::LIST_ADDRESS_BOOK_VERSIONS,
                    Json{{"printer_id", "77"}, {"cursor", nullptr}, {"limit", 1}});
  ASSERT_EQ(first["items"].size(), 1u);
  ASSERT_TRUE(first["next_cursor"].is_string());
  Json second = call(table, center, ServiceAction::LIST_ADDRESS_BOOK_VERSIONS,
                     Json{{"printer_id", "77"}, {"cursor", first["next_cursor"]}, {"limit", 1}});
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_TRUE(second["next_cursor"].is_null());

  // Restore the seeded version (the one holding BOOK) and make it the active one.
  Json seeded = first["items"][0]["original_filename"] == "book.csv" ? first["items"][0] : second["items"][0];
  // The listing gives the id as a number, while the restore payload takes it as text.
  std::string version = std::to_string(seeded["id"].get<std::int64_t>());
  Json restored = call(table, center, ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
                       Json{{"printer_id", "77"}, {"profile_id", "MC-123456"}, {"version_id", version}});
  EXPECT_EQ(restored, (Json{{"result_code", "success"}, {"message", "Address-book version was restored."}}));
  // Proves the full path of a restore: the version's bytes came from the machine center through
  // the service to the printer.
  EXPECT_EQ(printer.restored_backup(), BOOK);
  for (const auto& line : everything.lines()) EXPECT_EQ(line.find("token-123456"), std::string::npos) << line;

  struct Case {
    const char* name;
    ServiceAction action;
    Json payload;
    const char* message;
  };
  // The active profile is printer 77, so 78 is refused before it matters whether that machine
  // exists. Version 999 is well formed but unknown, while 0 is not a valid identifier at all.
  const Case failures[] = {
      {"foreign identifiers", ServiceAction::BACKUP_ADDRESS_BOOK, Json{{"printer_id", "78"}, {"profile_id", "MC-123456"}},
       "Address-book identifiers do not match the active profile."},
      {"unknown version", ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
       Json{{"printer_id", "77"}, {"profile_id", "MC-123456"}, {"version_id", "999"}}, "Address-book version is unavailable."},
      {"version zero", ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
       Json{{"printer_id", "77"}, {"profile_id", "MC-123456"}, {"version_id", "0"}},
       "Address-book version identifier is invalid."},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    try {
      // Validation happens inside the try block as well, so a row passes whether the validator or
      // the handler raises the expected text.
      table[c.action](validate_action_payload(c.action, c.payload, center.base_url()), Deadline::after(30));
      ADD_FAILURE() << "succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(EndToEndTest, InstalledPrinterFormsBindACodeToTheirQueue) {
  QUORVAN_START_RICOH(printer, device());
  ReferenceMachineCenter center(Json{{"machines", Json::array({machine("123456", 77, RICOH_ADDRESS),
                                                               machine("222222", 78, ""),
                                                               machine("333333", 79, "", {"status:404@versions"}),
                                                               machine("444444", 80, "", {"status:500@versions"}),
                                                               machine("555555", 81, "192.168.77.50")})}});
  ASSERT_EQ(center.failure(), "");
  // Both queues lead to the same printer address but are told apart by name: Office gets a
  // remembered code during the test, while Lobby stays without one.
  queues = {{"Office", "RICOH IM C3000", "IP_192.168.77.10", ""},
            {"Lobby", "RICOH IM C3000", "IP_192.168.77.10", ""}};
  ServiceHandlers table = handlers(center);
  // An empty code asks the service to use the one remembered for the queue.
  auto list = [&](const std::string& queue, const std::string& code) {
    return call(table, center, ServiceAction::LIST_ADDRESS_BOOK_VERSIONS,
                Json{{"printer_name", queue}, {"setup_code", code}, {"cursor", nullptr}});
  };
  fs::path office_reference = queue_address_book_reference_path("Office");

  // With no code given and none remembered, the answer is a regular result that asks for one, and
  // not an exception.
  EXPECT_EQ(list("Office", ""), (Json{{"result_code", "needs_setup_code"},
                                      {"message", "Enter a setup code for this printer to access its web address book."}}));
  // A code typed in for a listing works for that call alone; the single item is the book the
  // center started with.
  EXPECT_EQ(list("Office", "123456")["items"].size(), 1u);
  EXPECT_FALSE(fs::exists(office_reference)) << "a listing must not remember the code";

  // A successful upload is what binds the code to the queue and writes the reference file.
  Json uploaded = call(table, center, ServiceAction::BACKUP_ADDRESS_BOOK, Json{{"printer_name", "Office"}, {"setup_code", "123456"}});
  EXPECT_EQ(uploaded["result_code"], "success");
  Json saved = read_strict_json(file_bytes(office_reference).value());
  // The whole object is compared, so a counter token added to this file would fail the check.
  EXPECT_EQ(saved, (Json{{"ip_address", RICOH_ADDRESS}, {"printer_id", "77"}, {"profile_id", "MC-123456"}, {"setup_code", "123456"}}));
  EXPECT_EQ(list("Office", "")["items"].size(), 2u) << "the remembered code serves later calls";

  ServiceLogCapture log;
  struct Case {
    const char* name;
    const char* queue;
    const char* code;
    const char* message;
  };
  // Office is already bound to printer 77, so a code for 78 is refused there. Lobby has no
  // binding, so 555555 fails on its address, .50 against the queue's .10. Code 333333 exists, but
  // its version request answers 404, which is treated like an unknown code.
  const Case refusals[] = {
      {"another machine's code", "Office", "222222", "This code belongs to a different machine. Enter a code for the selected printer."},
      {"another printer address", "Lobby", "555555", "This code has a different printer address. Enter a code for the selected printer."},
      {"expired code", "Lobby", "333333", "The setup code has expired or is invalid. Enter a new code for this printer."},
      {"unknown code", "Lobby", "999999", "The setup code has expired or is invalid. Enter a new code for this printer."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.queue, c.code), (Json{{"result_code", "needs_setup_code"}, {"message", c.message}}));
  }
  // Two warnings for four refusals: the mismatches are found by comparing data, and only the two
  // codes that the center turned down are logged this way.
  EXPECT_EQ(log.count("WARNING Address-book setup code expired or was rejected by Machine Center."), 2u) << log.dump();
  // A refused code must not replace the working one that Office remembers.
  EXPECT_EQ(read_strict_json(file_bytes(office_reference).value())["setup_code"], "123456");

  ServiceHandlers failing = handlers(center);
  // A 500 from the center says nothing about the code, so it is raised as an error. Asking for a
  // new setup code would mislead the user here.
  EXPECT_THROW(failing[ServiceAction::LIST_ADDRESS_BOOK_VERSIONS](
                   Json{{"printer_name", "Lobby"}, {"setup_code", "444444"}, {"cursor", nullptr}}, Deadline::after(30)),
               MachineCenterError);
  try {
    // The queue is looked up among the installed printers even though the code itself is valid.
    failing[ServiceAction::LIST_ADDRESS_BOOK_VERSIONS](
        Json{{"printer_name", "Gone"}, {"setup_code", "123456"}, {"cursor", nullptr}}, Deadline::after(30));
    ADD_FAILURE() << "listed for a removed queue";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "The selected printer is no longer installed.");
  }

  // A restore through the queue sends the version to the device without activating it.
  Json versions = list("Office", "");
  // Takes whichever version is listed first, the original or the uploaded one, so the check below
  // asks only that the printer received something.
  std::string id = std::to_string(versions["items"][0]["id"].get<std::int64_t>());
  Json restored = call(table, center, ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
                       Json{{"printer_name", "Office"}, {"setup_code", ""}, {"version_id", id}});
  EXPECT_EQ(restored["result_code"], "success");
  EXPECT_FALSE(printer.restored_backup().empty());
}

TEST_F(EndToEndTest, ASuccessfulSetupCompletesTheProfileAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool saved;
  };
  const Case cases[] = {
      {"machine center accepts", {}, true},
      {"machine center refuses", {"status:409@ip-address"}, false},
  };
  // Only the network address is needed, because the automation is replaced and no printer is
  // simulated.
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the stored profile of the previous row, which would otherwise carry its address and
    // token into this one.
    fs::remove_all(root() / APPLICATION_DIRECTORY);
    ReferenceMachineCenter center(Json{{"machines", Json::array({machine("123456", 77, "", c.faults)})}});
    ASSERT_EQ(center.failure(), "");
    ServiceHandlers table = handlers(center);
    call(table, center, ServiceAction::SYNC_MACHINE_PROFILE, Json{{"setup_code", "123456"}});
    // The center knows no address for this machine, which is the gap that a successful setup is
    // meant to fill.
    EXPECT_EQ(load_committed_machine_profile(default_machine_center_base_url())["ip_address"], "");

    Json job = default_service_config(center.base_url())["jobs"][0];
    // The new address comes from the job, and the job's machine code ties it to the profile that
    // was just synced.
    job["printer_ip"] = "192.168.77.40";
    job["machine_code"] = "MC-123456";
    ServiceLogCapture log;
    Json result = call(table, center, ServiceAction::RUN_PRINTER_CONFIGURATION, job);
    // Holds for both rows: a portal that refuses the address does not turn a completed setup into
    // a failed one.
    EXPECT_EQ(result["success"], true);
    Json committed = load_committed_machine_profile(default_machine_center_base_url());
    if (c.saved) {
      EXPECT_EQ(result["message"], "Printer is ready.");
      EXPECT_EQ(committed["ip_address"], "192.168.77.40");
      // The address update rewrites the profile and must carry the token along.
      EXPECT_EQ(committed["counter_token"], "token-123456");
      EXPECT_EQ(center.state()["ip_updates"].size(), 1u);
    } else {
      // The automation's own message stays in front, and the note about the portal is added to it.
      EXPECT_EQ(result["message"], "Printer is ready. Printer setup completed, but its IP could not be saved to the portal.");
      // The address is not kept locally either, so the stored profile does not claim an address
      // that the portal refused.
      EXPECT_EQ(committed["ip_address"], "");
      EXPECT_EQ(log.count("WARNING Post-install printer IP synchronization failed."), 1u) << log.dump();
    }
  }
}

}  // namespace
}  // namespace quorvan
