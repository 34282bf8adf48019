// A signed-in user names the printer so that its queue name begins with "-": the scheduler's
// tools, run as root, would read it as an option ("-h<server>" makes them talk to another server)
// and then report success having done nothing. Each case states what the attacker got.

#include <gtest/gtest.h>

#include "core/provisioning/embedded_script.h"
#include "core/provisioning/printer_queue_provisioning.h"
#include "repair/fake_print_spooler.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

const char* OPTION_NAMES[] = {"-h192.168.77.9", "-x", "-E", "- space first"};

TEST(OptionNamesBeforeAnyScript, AreRefusedWithoutRunningTheQueueScript) {
  for (const char* name : OPTION_NAMES) {
    SCOPED_TRACE(name);
    std::vector<std::string> operations;
    ScriptRunner runner = [&](EmbeddedScript, const Json& request, const Deadline&) {
      operations.push_back(request["operation"].get<std::string>());
      return ScriptResult{true, "ok", {{"drivers", {"Canon Generic PCL6 Driver"}}}};
    };
    std::vector<std::string> recorded;
    PrinterProvisionRequest request{PrinterProvisionMode::vendor_tcpip, PrinterVendor::CANON, "iR-ADV C3530",
                                    "192.168.77.30", name};
    PrinterProvisionResult result = configure_printer_with_installed_driver(
        request, Deadline::after(30), runner, probe_ipp_everywhere,
        [&](const std::string& queue, const std::string&) { recorded.push_back(queue); });
    // The attacker got "invalid_request": no script ran and nothing was recorded.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.result_code, "invalid_request");
    EXPECT_TRUE(operations.empty());
    EXPECT_TRUE(recorded.empty());
  }
}

// The printing script refuses such a name itself, whoever calls it.
TEST(OptionNamesInTheScript, CreateNothingAndContactNoOtherServer) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
  QUORVAN_REQUIRE_READY(enter_private_filesystem());
  PrivateCups cups;
  QUORVAN_REQUIRE_READY(cups.start());
  ScriptHost host;
  host.environment = {{"CUPS_SERVER", cups.server()}};
  for (const char* name : OPTION_NAMES) {
    SCOPED_TRACE(name);
    ScriptResult result = run_embedded_script(EmbeddedScript::PRINTING,
                                              {{"operation", "EnsureIppPrinter"},
                                               {"ipp_uri", "ipp://192.168.77.20:631/ipp/print"},
                                               {"driver_name", "Microsoft IPP Class Driver"},
                                               {"printer_name", name}},
                                              Deadline::after(30), host);
    // The attacker got "invalid_request" and the scheduler has no queue at all.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.result_code, "invalid_request");
    EXPECT_EQ(cups.client("lpstat", {"-e"}).output, "");
  }
}

}  // namespace
}  // namespace quorvan
