// The legacy machine profile of an installation whose settings name its own machine center: every
// place that loads the profile copies it, because each compares it with the configured origin and
// not with the built-in one.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/automation/printer_automation.h"
#include "core/machine_center/machine_profile.h"
#include "service/profile_transaction.h"
#include "service/service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const char* CONFIGURED = "https://mc.kontor-nord.example";

Json legacy_profile(const std::string& origin) {
  return Json::parse(R"({"schema_version": 1, "machine_code": "M-1", "customer_name": "Kontor Nord",
    "machine_model": "IM C3000", "serial_number": "S1", "ip_address": "192.168.4.20",
    "location": "Floor 2", "vendor": "Ricoh", "metadata": {"a": 1},
    "fetched_at": "2024-05-01T10:00:00+00:00", "backend_base_url": ")" + origin + R"(",
    "printer_id": "P-7", "expires_at": "", "address_book": {"local_path": "C:/x.csv"}})");
}

// The machine code that the pipeline's own profile load found (it names the machine in the
// setup-result report when the job carries none).
std::string machine_code_seen_by_the_pipeline() {
  Settings settings;
  settings.machine_center_origin = CONFIGURED;
  PrinterAutomationConfig config;  // no printer address: the job ends at once and is reported
  PrinterAutomationOptions options;
  options.base_url_resolver = [] { return std::string(CONFIGURED); };
  PrinterAutomationCollaborators collaborators;
  std::string seen;
  collaborators.report_setup_result = [&seen](const SetupResultDelivery& delivery, const Deadline&) {
    seen = delivery.machine_code;
    return SetupResultReport{};
  };
  run_printer_configuration(config, settings, options, collaborators);
  return seen;
}

class ProfileOrigin : public testing_support::ServiceStateTest {
 protected:
  void put_legacy(const std::string& origin) {
    fs::path legacy = machine_state_root() / PROFILE_FILENAME;
    fs::create_directories(legacy.parent_path());
    std::ofstream(legacy) << legacy_profile(origin).dump();
  }
};

TEST_F(ProfileOrigin, EveryProfileLoadCopiesTheLegacyProfileOfTheConfiguredOrigin) {
  struct Case {
    const char* name;
    std::function<std::string()> load_machine_code;
  };
  const Case cases[] = {
      {"the service's committed profile",
       [] { return load_committed_machine_profile(CONFIGURED).value("machine_code", ""); }},
      {"the pipeline's own profile load", machine_code_seen_by_the_pipeline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir program_data;  // a fresh installation for each case
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    put_legacy(CONFIGURED);
    EXPECT_EQ(c.load_machine_code(), "M-1");
    ASSERT_TRUE(fs::exists(shared_state_root() / PROFILE_FILENAME));
    EXPECT_EQ(load_machine_profile(shared_state_root(), true).value("backend_base_url", ""), CONFIGURED);
  }
}

TEST_F(ProfileOrigin, AProfileOfAnotherOriginIsNotCopied) {
  put_legacy(default_machine_center_base_url());
  EXPECT_EQ(load_committed_machine_profile(CONFIGURED), Json::object());
  EXPECT_FALSE(fs::exists(shared_state_root() / PROFILE_FILENAME));
}

}  // namespace
}  // namespace quorvan
