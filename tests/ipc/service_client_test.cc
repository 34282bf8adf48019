/*
 * Drives a ServiceClient against a fake endpoint, checking both the frames the client sends and
 * what it makes of the replies. The fake's responder decodes a frame, records it in requests and
 * sends back whatever answer builds. A test changes the service's behaviour by replacing answer,
 * or by replacing responder when the reply must bypass the normal encoding. Table rows share one
 * fixture, so the loops clear or restore state between rows. The final two tests use no client and
 * check how a printer result is turned into a payload and read back.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/protocol/service_frame.h"
#include "core/protocol/service_results.h"
#include "fake_endpoint_api.h"
#include "core/ipc/service_ipc.h"
#include "test_handlers.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;

// The client's location, the fake's image table, its process image and its first argument all use
// this one path, so they agree with each other.
const std::string INSTALLED = "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright";

// A verified service on a fake machine whose answers the test writes.
struct ClientTest : ::testing::Test {
  // Shared with the client, so a test can still change the fake after the client is built. It must
  // be declared before client, because members are initialised in declaration order and client's
  // initialiser reads it.
  std::shared_ptr<FakeEndpointApi> api = std::make_shared<FakeEndpointApi>();
  // Filled by the fixture's own responder only; a row that installs another responder records
  // nothing here.
  std::vector<Json> requests;
  // Builds the response to a decoded request; default: the action's valid result.
  std::function<ServiceResponse(const Json& request)> answer = [](const Json& request) {
    auto action = parse_service_action(request["action"].get<std::string>());
    // The reply repeats the request's own id, because the client rejects an answer that carries a
    // different one.
    return ServiceResponse::success(*Uuid::parse(request["request_id"].get<std::string>()), valid_result(*action));
  };
  ServiceClient client{TEST_ORIGIN, ServiceEndpointLocation{"/run/quorvan-ai-deskwright", INSTALLED}, api};

  ClientTest() {
    api->images[INSTALLED] = {INSTALLED, {1, 2}};
    api->process_image = {INSTALLED, {1, 2}};
    api->arguments = {INSTALLED, "service-run"};
    // Captures this and looks up answer at call time, so assigning a new answer in a test takes
    // effect without reinstalling the responder. The request is recorded before answer runs.
    api->responder = [this](const std::string& frame) {
      Json request = read_strict_json(unframe_message(frame));
      requests.push_back(request);
      return frame_message(encode_response(answer(request)));
    };
  }

  // Turns the outcome into text that can be compared. A call that does not throw gives "no
  // failure", which shows up as a plain mismatch, while an exception of another type passes
  // through and fails the test.
  std::string failure_message(const std::function<void()>& call) {
    try {
      call();
    } catch (const ServiceIpcError& error) {
      return error.what();
    }
    return "no failure";
  }
};

// Payloads are compared whole, so an extra or missing key fails the row. The table pins down how
// omitted arguments travel: listing versions without a cursor still sends cursor as null and limit
// as 50, whereas counter status leaves refresh and printer_name out entirely when they are not
// asked for.
TEST_F(ClientTest, EachOperationSendsItsActionAndPayload) {
  struct Case {
    const char* name;
    std::function<void(const ServiceClient&)> call;
    const char* action;
    Json payload;
  } cases[] = {
      {"ping", [](const ServiceClient& c) { EXPECT_TRUE(c.ping_service()); }, "ping", Json::object()},
      {"health", [](const ServiceClient& c) { c.get_service_health(); }, "health", Json::object()},
      {"read configuration", [](const ServiceClient& c) { c.read_configuration(); }, "read_configuration",
       Json::object()},
      {"update configuration", [](const ServiceClient& c) { c.update_configuration(Json::object()); },
       "update_configuration", Json::object()},
      {"read profile", [](const ServiceClient& c) { c.read_machine_profile(); }, "read_machine_profile",
       Json::object()},
      {"sync profile", [](const ServiceClient& c) { c.sync_machine_profile("123456"); }, "sync_machine_profile",
       Json{{"setup_code", "123456"}}},
      {"backup", [](const ServiceClient& c) { c.backup_address_book("p1", "f1"); }, "backup_address_book",
       Json{{"printer_id", "p1"}, {"profile_id", "f1"}}},
      {"list without cursor", [](const ServiceClient& c) { c.list_address_book_versions("p1"); },
       "list_address_book_versions", Json{{"printer_id", "p1"}, {"cursor", nullptr}, {"limit", 50}}},
      {"list with cursor", [](const ServiceClient& c) { c.list_address_book_versions("p1", "c9", 10); },
       "list_address_book_versions", Json{{"printer_id", "p1"}, {"cursor", "c9"}, {"limit", 10}}},
      {"restore", [](const ServiceClient& c) { c.restore_address_book_version("p1", "f1", "v2"); },
       "restore_address_book_version", Json{{"printer_id", "p1"}, {"profile_id", "f1"}, {"version_id", "v2"}}},
      {"installed upload", [](const ServiceClient& c) { c.installed_address_book("Office", "upload"); },
       "backup_address_book", Json{{"printer_name", "Office"}, {"setup_code", ""}}},
      {"installed list", [](const ServiceClient& c) { c.installed_address_book("Office", "list", "654321"); },
       "list_address_book_versions", Json{{"printer_name", "Office"}, {"setup_code", "654321"}, {"cursor", nullptr}}},
      {"installed restore", [](const ServiceClient& c) { c.installed_address_book("Office", "restore", "", "v3"); },
       "restore_address_book_version", Json{{"printer_name", "Office"}, {"setup_code", ""}, {"version_id", "v3"}}},
      {"printer repair", [](const ServiceClient& c) { EXPECT_TRUE(c.repair_installed_printer("Office", "scan").success); },
       "run_printer_configuration", Json{{"repair", "scan"}, {"printer_name", "Office"}}},
      {"counter status plain", [](const ServiceClient& c) { c.get_counter_status(); }, "counter_status",
       Json::object()},
      {"counter status refresh", [](const ServiceClient& c) { c.get_counter_status(true); }, "counter_status",
       Json{{"refresh", true}}},
      {"counter status printer", [](const ServiceClient& c) { c.get_counter_status(false, "Office"); },
       "counter_status", Json{{"printer_name", "Office"}}},
      {"counter status both", [](const ServiceClient& c) { c.get_counter_status(true, "Office"); }, "counter_status",
       Json{{"refresh", true}, {"printer_name", "Office"}}},
      {"report counters", [](const ServiceClient& c) { c.report_counters_now(); }, "report_counters_now",
       Json::object()},
      {"report counters of one printer", [](const ServiceClient& c) { c.report_counters_now("Office"); },
       "report_counters_now", Json{{"printer_name", "Office"}}},
      {"prepare update", [](const ServiceClient& c) { c.prepare_update("2.0.1"); }, "prepare_update",
       Json{{"expected_version", "2.0.1"}}},
  };
  for (const auto& c : cases) {
    // Rows share the fixture, so without this the size check below would fail from the second row
    // on.
    requests.clear();
    c.call(client);
    // ASSERT rather than EXPECT, because the following lines index requests[0].
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0]["version"], 1) << c.name;
    EXPECT_EQ(requests[0]["action"], c.action) << c.name;
    EXPECT_EQ(requests[0]["payload"], c.payload) << c.name;
    const std::string id = requests[0]["request_id"].get<std::string>();
    ASSERT_TRUE(Uuid::parse(id)) << c.name;
    // Parsing the id and printing it again must give the same text, so an id sent in some other
    // accepted spelling would fail here.
    EXPECT_EQ(Uuid::parse(id)->text(), id) << c.name << ": the canonical form is sent";
  }
}

// Rows fall into three groups. An error code from the service gets its own message, a reply that
// arrives but breaks the protocol is reported as an invalid response, and trouble with the
// connection, the peer's identity or the reply's size is reported as the service being
// unavailable.
TEST_F(ClientTest, FailuresBecomePublicMessages) {
  struct Case {
    const char* name;
    std::function<void(ClientTest&)> setup;
    const char* message;
  } cases[] = {
      {"service answered busy",
       [](ClientTest& t) {
         // The request's id is echoed, so the error code alone decides the message.
         t.answer = [](const Json& r) {
           return ServiceResponse::failure(*Uuid::parse(r["request_id"].get<std::string>()), SERVICE_ERROR_BUSY);
         };
       },
       "Service action is busy."},
      {"service answered rate limited",
       [](ClientTest& t) {
         t.answer = [](const Json& r) {
           return ServiceResponse::failure(*Uuid::parse(r["request_id"].get<std::string>()), SERVICE_ERROR_RATE_LIMITED);
         };
       },
       "Service action was requested too soon."},
      {"answer for another request",
       [](ClientTest& t) {
         // The result itself is valid; only the random id is wrong.
         t.answer = [](const Json&) { return ServiceResponse::success(Uuid::random(), Json{{"pong", true}}); };
       },
       "Service IPC returned an invalid response."},
      {"result outside its schema",
       [](ClientTest& t) {
         // The id matches, but pong is the number 1 where the valid result has the boolean true.
         t.answer = [](const Json& r) {
           return ServiceResponse::success(*Uuid::parse(r["request_id"].get<std::string>()), Json{{"pong", 1}});
         };
       },
       "Service IPC returned an invalid response."},
      {"answer that is not a response",
       [](ClientTest& t) { t.api->responder = [](const std::string&) { return frame_message("[]"); }; },
       "Service IPC returned an invalid response."},
      {"error without a message",
       [](ClientTest& t) {
         // The body is raw JSON text instead of the output of encode_response. The id is copied
         // from the request, so the empty message is what the client has to object to.
         t.api->responder = [](const std::string& frame) {
           Json request = read_strict_json(unframe_message(frame));
           return frame_message(R"({"version":1,"request_id":")" + request["request_id"].get<std::string>() +
                                R"(","ok":false,"error":{"code":"busy","message":""}})");
         };
       },
       "Service IPC returned an invalid response."},
      {"over-long answer", [](ClientTest& t) { t.api->responder = [](const std::string&) { return std::string(70000, 'a'); }; },
       "Quorvan service is unavailable."},
      {"service missing and cannot be started",
       [](ClientTest& t) {
         t.api->connect_always_fails = true;
         t.api->start_failure = EndpointFailure::failed;
       },
       "Quorvan service is unavailable."},
      {"server is not the service", [](ClientTest& t) { t.api->server_peer.uid = 1000; },
       "Quorvan service is unavailable."},
      {"connection closed without an answer",
       [](ClientTest& t) { t.api->responder = nullptr; },
       "Quorvan service is unavailable."},
  };
  for (const auto& c : cases) {
    ClientTest& t = *this;
    // Copies are taken before setup runs, since a row may overwrite either function.
    auto saved_answer = answer;
    auto saved_responder = api->responder;
    c.setup(t);
    std::string message = failure_message([&] { client.ping_service(0.5); });
    // EXPECT lets the loop carry on to the restoring lines and the remaining rows after a
    // mismatch.
    EXPECT_EQ(message, c.message) << c.name;
    answer = saved_answer;
    api->responder = saved_responder;
    api->connect_always_fails = false;
    api->server_peer.uid = 0;
  }
}

// The public message hides the reason, so the reason must remain reachable as a nested exception.
TEST_F(ClientTest, AFailureCarriesItsCause) {
  api->server_peer.uid = 1000;
  try {
    client.ping_service(0.5);
    // Reached when ping does not throw. FAIL records the failure and returns from the test, so the
    // handler below does not swallow it.
    FAIL();
  } catch (const ServiceIpcError& error) {
    try {
      // Throws the nested exception if there is one and otherwise does nothing, in which case the
      // next line reports the missing cause.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "service_authentication_failed");
    }
  }
}

// Two kinds of refusal are covered. A payload that breaks its schema, such as a five-digit setup
// code, gives the invalid-response message, while a bad timeout or an unknown operation name
// raises ValueError.
TEST_F(ClientTest, CallerErrorsAndBadPayloadsNeverReachTheService) {
  EXPECT_EQ(failure_message([&] { client.sync_machine_profile("12345"); }), "Service IPC returned an invalid response.");
  EXPECT_EQ(failure_message([&] { client.repair_installed_printer("Office", "format-disk"); }),
            "Service IPC returned an invalid response.");
  EXPECT_THROW(client.ping_service(-1.0), ValueError);
  EXPECT_THROW(client.ping_service(std::nan("")), ValueError);
  EXPECT_THROW(client.installed_address_book("Office", "delete"), ValueError);
  // Checked after all five calls, so a connection made by any one of them fails the test.
  EXPECT_EQ(api->connect_calls, 0);
  EXPECT_TRUE(requests.empty());
}

TEST_F(ClientTest, PrinterResultsArriveAsRecords) {
  // The response is a success that carries a failed job: the exchange worked, but the payload's
  // success is false. The client must hand this back as a record instead of throwing.
  answer = [](const Json& r) {
    return ServiceResponse::success(*Uuid::parse(r["request_id"].get<std::string>()),
                                    Json{{"success", false}, {"message", "Name taken."}, {"vendor", "Canon"},
                                         {"brand", "Canon"}, {"model", "iR-ADV C5535"}, {"smb_path", "\\\\pc\\Scan"},
                                         {"details", {{"result_code", "duplicate_address_book_name"}}}});
  };
  PrinterAutomationResult result = client.repair_installed_printer("Office", "reinstall");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Name taken.");
  EXPECT_EQ(result.vendor, "Canon");
  EXPECT_EQ(result.smb_path, "\\\\pc\\Scan");
  EXPECT_EQ(result.details, (Json{{"result_code", "duplicate_address_book_name"}}));
}

// Details survive only when the job failed and its code is duplicate_address_book_name, and even
// then only the code is sent. In the first row three keys go in, and workflow and backup_path are
// dropped.
TEST(PrinterResultWireForm, KeepsOnlyADuplicateNameCodeOfAFailedJob) {
  struct Case {
    const char* name;
    bool success;
    Json details;
    Json expected_details;
  } cases[] = {
      {"failed with the duplicate code and more", false,
       Json{{"result_code", "duplicate_address_book_name"}, {"workflow", "canon"}, {"backup_path", "/x"}},
       Json{{"result_code", "duplicate_address_book_name"}}},
      {"succeeded with the duplicate code", true, Json{{"result_code", "duplicate_address_book_name"}},
       Json::object()},
      {"failed with another code", false, Json{{"result_code", "device_unreachable"}}, Json::object()},
      {"failed with no details", false, Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    // Values are given by position, so reordering the record's fields would shift them here.
    PrinterAutomationResult result{c.success, "m", "Ricoh", "RICOH", "IM C3000", "\\\\pc\\ScanFolder", c.details};
    Json payload = result_to_payload(result);
    // The whole payload is compared, so filtered details must appear as an empty object, not be
    // left out.
    EXPECT_EQ(payload, (Json{{"success", c.success}, {"message", "m"}, {"vendor", "Ricoh"}, {"brand", "RICOH"},
                             {"model", "IM C3000"}, {"smb_path", "\\\\pc\\ScanFolder"}, {"details", c.expected_details}}))
        << c.name;
  }
}

TEST(PrinterResultWireForm, ReadsTolerantly) {
  PrinterAutomationResult empty = result_from_payload(Json::object());
  EXPECT_FALSE(empty.success);
  // The joined text is empty only if each of the five fields is empty.
  EXPECT_EQ(empty.message + empty.vendor + empty.brand + empty.model + empty.smb_path, "");
  EXPECT_EQ(empty.details, Json::object());

  // Values of the wrong type are converted where possible: 1 reads as true and 5 as "5". Details
  // that are not an object become an empty one.
  PrinterAutomationResult odd = result_from_payload(Json{{"success", 1}, {"message", 5}, {"details", "text"}});
  EXPECT_TRUE(odd.success);
  EXPECT_EQ(odd.message, "5");
  EXPECT_EQ(odd.details, Json::object());

  // Details are empty here, so the filter applied when writing takes nothing away from the round
  // trip.
  PrinterAutomationResult round = result_from_payload(result_to_payload(
      PrinterAutomationResult{true, "Ready.", "Pantum", "Pantum", "CM230", "", Json::object()}));
  EXPECT_TRUE(round.success);
  EXPECT_EQ(round.model, "CM230");
}

}  // namespace
}  // namespace quorvan
