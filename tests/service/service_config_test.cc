/*
 * Checks the service configuration document through its life: written with defaults, validated,
 * patched and run as a list of printer jobs. It also covers the atomic JSON writer, the pause that
 * a stop can interrupt, and the service log. Most update tests place a document on disk, call the
 * update and parse the raw file again, because the returned projection reports secrets as has_
 * flags and not as values. Deadlines are real time, so the timeout tests depend on budgets of a
 * few hundredths or tenths of a second.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/automation/printer_config_schema.h"
#include "core/timeout_error.h"
#include "service/service_config.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::ServiceLogCapture;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// A missing file reads as an empty string here, so tests that care about absence ask fs::exists
// instead.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceConfigTest : public ServiceStateTest {
 protected:
  fs::path config() const { return service_state_root() / SERVICE_CONFIG_FILENAME; }
  // Writes straight to disk, past the checks of an update, so a test can also store documents that
  // should be refused.
  void write_config(const Json& document) {
    fs::create_directories(config().parent_path());
    std::ofstream(config()) << document.dump(2);
  }
  // Takes the sample job from the default document and gives it a private address and two
  // passwords; snmp_community keeps its default, "public". A null in extra is stored as null and
  // does not remove the member.
  Json job(const Json& extra = Json::object()) {
    Json out = default_service_config(TEST_ORIGIN)["jobs"][0];
    out["printer_ip"] = "192.168.77.20";
    out["scan_password"] = "scan-secret";
    out["ricoh_admin_password"] = "device-secret";
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
  }
};

TEST_F(ServiceConfigTest, FirstLoadWritesTheDefaultDocumentWhoseJobIsValidAndNeverRuns) {
  Json loaded = load_service_config(config(), TEST_ORIGIN);
  EXPECT_EQ(loaded, default_service_config(TEST_ORIGIN));
  EXPECT_EQ(loaded["enabled"], false);
  EXPECT_EQ(loaded["run_on_start"], false);
  // The sample job has to pass the printer checks as it stands, although the document around it is
  // disabled.
  EXPECT_NO_THROW(validate_printer_payload(loaded["jobs"][0], false, TEST_ORIGIN));
  // Member order of the sample job is kept as written.
  auto it = loaded["jobs"][0].begin();
  EXPECT_EQ(it.key(), "printer_ip");
  EXPECT_EQ(loaded["jobs"][0].back(), "public");

  int calls = 0;
  PrinterJobHandler handler = [&](const Json&, const std::optional<Deadline>&) {
    ++calls;
    return PrinterAutomationResult{};
  };
  // The document is disabled, so the handler is not reached. The run still answers true, since no
  // job failed.
  EXPECT_TRUE(run_configured_jobs(loaded, handler, Deadline::after(5), TEST_ORIGIN));
  EXPECT_EQ(calls, 0);
}

TEST_F(ServiceConfigTest, AnExistingFileIsNeverTouchedEvenWhenBroken) {
  fs::create_directories(config().parent_path());
  std::ofstream(config()) << "{not json";
  // The writer looks only at whether a file exists, so broken text survives for its owner to
  // repair.
  write_default_config_if_missing(config(), TEST_ORIGIN);
  EXPECT_EQ(file_text(config()), "{not json");
  // Broken text is reported as an error and is not replaced by the defaults.
  EXPECT_THROW(load_service_config(config(), TEST_ORIGIN), ValueError);
}

TEST_F(ServiceConfigTest, NoConfigurationLoadsWithoutAnEstablishedGate) {
  try {
    load_service_config(config(), TEST_ORIGIN, MigrationGate{false});
    FAIL() << "loaded without a gate";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), MIGRATION_GATE_MESSAGE);
  }
  // The gate has to be checked before the default document is written; otherwise the refused load
  // would still leave a file behind.
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ServiceConfigTest, DocumentShapeErrors) {
  struct Case {
    const char* name;
    Json document;
    const char* message;
  };
  Json bad_job = job({{"printer_ip", "8.8.8.8"}});
  // All shapes without an object as first job share one message, including a jobs member of the
  // wrong type. Only a document that is not an object gets its own.
  const Case cases[] = {
      {"list document", Json::array(), "Service configuration must be an object."},
      {"no jobs", Json{{"enabled", true}}, "Service configuration has no printer job."},
      {"empty jobs", Json{{"jobs", Json::array()}}, "Service configuration has no printer job."},
      {"jobs object", Json{{"jobs", Json::object()}}, "Service configuration has no printer job."},
      {"first job text", Json{{"jobs", Json::array({"job"})}}, "Service configuration has no printer job."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.document);
    try {
      configuration_document(config(), TEST_ORIGIN);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigSchemaError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Here the shape is right but the job holds a public address, so the refusal comes from the
  // job's own checks. The type is compared and the text is left open.
  write_config(Json{{"jobs", Json::array({bad_job})}});
  EXPECT_THROW(configuration_document(config(), TEST_ORIGIN), ConfigSchemaError);
}

TEST_F(ServiceConfigTest, UpdateMergesSecretsAndKeepsTheRestOfTheDocument) {
  Json second = job({{"printer_ip", "192.168.77.30"}});
  write_config(Json{{"enabled", true}, {"custom", "kept"}, {"jobs", Json::array({job(), second})}});

  // The two ways to clear a secret differ on disk: null removes the member, while an empty string
  // is stored as such. Both show up as false in the projection.
  Json patch = Json{{"scan_password", nullptr}, {"ricoh_admin_password", ""}, {"address_book_name", "Scans"}};
  Json projection = update_service_configuration(patch, config(), Deadline::after(5), TEST_ORIGIN);
  EXPECT_EQ(projection["has_scan_password"], false);
  EXPECT_EQ(projection["has_ricoh_admin_password"], false);
  // The community was not named in the patch, so the stored "public" still counts as present.
  EXPECT_EQ(projection["has_snmp_community"], true);
  EXPECT_EQ(projection["address_book_name"], "Scans");
  EXPECT_FALSE(projection.contains("scan_password"));

  Json stored = read_strict_json(file_text(config()));
  EXPECT_FALSE(stored["jobs"][0].contains("scan_password"));
  EXPECT_EQ(stored["jobs"][0]["ricoh_admin_password"], "");
  EXPECT_EQ(stored["jobs"][0]["snmp_community"], "public");
  // State files sort their members; the content is what must stay.
  EXPECT_EQ(nlohmann::json::parse(stored["jobs"][1].dump()), nlohmann::json::parse(second.dump()));
  // Members that the service does not know have to survive the rewrite of the whole document.
  EXPECT_EQ(stored["custom"], "kept");
  EXPECT_EQ(stored["enabled"], true);

  // An update that leaves a secret out keeps it.
  update_service_configuration(Json{{"canon_backup", false}}, config(), Deadline::after(5), TEST_ORIGIN);
  stored = read_strict_json(file_text(config()));
  EXPECT_EQ(stored["jobs"][0]["snmp_community"], "public");
  EXPECT_EQ(stored["jobs"][0]["canon_backup"], false);
  EXPECT_EQ(read_public_configuration(config(), TEST_ORIGIN)["has_snmp_community"], true);
}

TEST_F(ServiceConfigTest, PointingTheJobAtAnotherAddressDropsTheDeviceSecretsItDoesNotCarry) {
  // Any signed-in user may update the job; the stored device passwords must never be sent to an
  // address that user chose.
  write_config(Json{{"jobs", Json::array({job({{"snmp_community", "private-community"}})})}});
  // The patch names nothing but the address, so going from .20 to .99 must drop all three stored
  // secrets, the community included.
  update_service_configuration(Json{{"printer_ip", "192.168.77.99"}}, config(), Deadline::after(5), TEST_ORIGIN);
  Json stored = read_strict_json(file_text(config()))["jobs"][0];
  EXPECT_EQ(stored["printer_ip"], "192.168.77.99");
  for (const char* secret : {"scan_password", "ricoh_admin_password", "snmp_community"}) {
    EXPECT_FALSE(stored.contains(secret)) << secret;
  }

  // Secrets that come with the new address are kept; the same address keeps the stored ones.
  write_config(Json{{"jobs", Json::array({job()})}});
  // Of the stored secrets, only the one sent with the new address is present afterwards; the old
  // scan password does not come along.
  update_service_configuration(Json{{"printer_ip", "192.168.77.99"}, {"ricoh_admin_password", "new-secret"}}, config(),
                               Deadline::after(5), TEST_ORIGIN);
  stored = read_strict_json(file_text(config()))["jobs"][0];
  EXPECT_EQ(stored["ricoh_admin_password"], "new-secret");
  EXPECT_FALSE(stored.contains("scan_password"));
  // The job now points at .99, so it is reset to .20 first. Without this the next patch would
  // count as a change of address and drop the secrets.
  write_config(Json{{"jobs", Json::array({job()})}});
  update_service_configuration(Json{{"printer_ip", "192.168.77.20"}}, config(), Deadline::after(5), TEST_ORIGIN);
  stored = read_strict_json(file_text(config()))["jobs"][0];
  EXPECT_EQ(stored["scan_password"], "scan-secret");
  EXPECT_EQ(stored["ricoh_admin_password"], "device-secret");
}

TEST_F(ServiceConfigTest, FailedUpdatesLeaveTheDocumentAsItWas) {
  write_config(Json{{"jobs", Json::array({job()})}});
  std::string before = file_text(config());
  EXPECT_THROW(update_service_configuration(Json{{"printer_ip", "8.8.8.8"}}, config(), Deadline::after(5), TEST_ORIGIN),
               ConfigSchemaError);
  try {
    // 40 ms is still a positive budget, yet the update refuses to start publishing with so little
    // left. The message is the update's own and not the one from the atomic writer.
    update_service_configuration(Json{{"canon_backup", false}}, config(), Deadline::after(0.04), TEST_ORIGIN);
    ADD_FAILURE() << "published with no time left";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Configuration update timed out.");
  }
  // Compares bytes and not parsed content, so even a harmless rewrite of the document would be
  // noticed.
  EXPECT_EQ(file_text(config()), before);
  EXPECT_FALSE(fs::exists(config().string() + ".tmp"));
}

TEST_F(ServiceConfigTest, AtomicWriteNeverPublishesOnceTheBudgetIsSpent) {
  fs::path target = root() / "state" / "value.json";
  atomic_write_json(target, Json{{"b", 1}, {"a", "\u00e9"}});
  // Fixes the file format: members given as b, a come out sorted, text outside ASCII is escaped,
  // the indent is two spaces and the file ends in a newline.
  EXPECT_EQ(file_text(target), "{\n  \"a\": \"\\u00e9\",\n  \"b\": 1\n}\n");

  try {
    // The budget equals the reserve, so when the writer checks, the time left is no more than the
    // 0.05 seconds it must keep back. It gives up although the deadline itself may not have
    // passed.
    atomic_write_json(target, Json{{"a", 3}}, Deadline::after(0.05), 0.05);
    ADD_FAILURE() << "published with only the reserve left";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Service state update timed out.");
  }
  // The escaped letter occurs only in the first document, so finding it shows that the old content
  // is still in place.
  EXPECT_NE(file_text(target).find("\\u00e9"), std::string::npos);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(ServiceConfigTest, AtomicWriteChecksTheBudgetAgainBeforeTheRename) {
  fs::path target = root() / "value.json";
  atomic_write_json(target, Json{{"a", 1}});
  // The deadline starts before the hook's pause of 300 ms, so the 0.3 seconds are used up by the
  // time the hook returns. The early check passes, and only one made after the hook can stop the
  // rename.
  Deadline deadline = Deadline::after(0.3);
  set_atomic_write_before_publish_hook([](const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  EXPECT_THROW(atomic_write_json(target, Json{{"a", 2}}, deadline), TimeoutError);
  // The hook is not tied to this fixture, so it must be cleared or later writes in the same
  // process would also pause.
  set_atomic_write_before_publish_hook(nullptr);
  EXPECT_EQ(read_strict_json(file_text(target).substr(0, file_text(target).size() - 1)), (Json{{"a", 1}}));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(ServiceConfigTest, JobRunSkipsBadJobsAndRunsTheOthersInOrder) {
  // The first two jobs are refused before the handler is called: one is text and one has a public
  // address. The other three reach it, and one each succeeds, reports failure and throws.
  Json config = Json{{"enabled", true},
                     {"jobs", Json::array({"text", job({{"printer_ip", "1.2.3.4"}}), job(),
                                           job({{"printer_ip", "192.168.77.21"}}), job({{"printer_ip", "192.168.77.22"}})})}};
  std::vector<std::string> seen;
  PrinterJobHandler handler = [&](const Json& j, const std::optional<Deadline>&) -> PrinterAutomationResult {
    std::string ip = j["printer_ip"];
    seen.push_back(ip);
    // A configuration error thrown by the handler is logged like a job that failed the checks up
    // front, so job 5 reads as skipped although the handler saw it.
    if (ip == "192.168.77.22") throw ConfigSchemaError("Printer IP address is invalid.");
    PrinterAutomationResult result;
    result.success = ip == "192.168.77.20";
    result.vendor = "Ricoh";
    result.message = result.success ? "done" : "device refused";
    return result;
  };
  ServiceLogCapture log;
  // One good job does not outweigh the others: the run answers false as soon as it includes a bad
  // or failed job.
  EXPECT_FALSE(run_configured_jobs(config, handler, Deadline::after(5), TEST_ORIGIN));
  EXPECT_EQ(seen, (std::vector<std::string>{"192.168.77.20", "192.168.77.21", "192.168.77.22"}));
  // Jobs are counted from 1 in the log, and skipped ones keep their number, so the first job to
  // succeed is job 3.
  EXPECT_EQ(log.count("ERROR Job 1 skipped: job must be an object."), 1u) << log.dump();
  EXPECT_EQ(log.count("ERROR Job 2 skipped: invalid configuration."), 1u);
  EXPECT_EQ(log.count("INFO Job 3 result: success=True vendor=Ricoh brand= model= smb= message=done"), 1u);
  EXPECT_EQ(log.count("ERROR Job 4 result: success=False vendor=Ricoh brand= model= smb= message=device refused"), 1u);
  EXPECT_EQ(log.count("ERROR Job 5 skipped: invalid configuration."), 1u);

  Json only_good = Json{{"enabled", true}, {"jobs", Json::array({job()})}};
  EXPECT_TRUE(run_configured_jobs(only_good, handler, Deadline::after(5), TEST_ORIGIN));
  // An enabled document without a jobs member counts as having nothing to do, while a jobs member
  // that is not a list is an error.
  EXPECT_TRUE(run_configured_jobs(Json{{"enabled", true}}, handler, Deadline::after(5), TEST_ORIGIN));
  try {
    run_configured_jobs(Json{{"enabled", true}, {"jobs", Json::object()}}, handler, Deadline::after(5), TEST_ORIGIN);
    ADD_FAILURE() << "jobs object accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "service_config.json field 'jobs' must be a list.");
  }
}

TEST_F(ServiceConfigTest, SleepNapsAtMostOneSecondAndSeesAStop) {
  std::vector<double> naps;
  int checks = 0;
  // The injected sleep only records its argument, so no time passes. The 2.5 seconds are split
  // into 1, 1 and 0.5, and false means that the pause ran to its end.
  EXPECT_FALSE(interruptible_sleep([&] { return ++checks > 100; }, 2.5, [&](double s) { naps.push_back(s); }));
  EXPECT_EQ(naps, (std::vector<double>{1.0, 1.0, 0.5}));

  naps.clear();
  checks = 0;
  // The stop condition turns true on its third call. Two naps by then show that it is asked before
  // each nap.
  EXPECT_TRUE(interruptible_sleep([&] { return ++checks > 2; }, 30, [&](double s) { naps.push_back(s); }));
  EXPECT_EQ(naps.size(), 2u);

  // Real time: a stop raised during a 30-second pause ends it within about a second.
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  // The stop is raised after 200 ms, during the first one-second nap, and is seen when that nap
  // ends at about 1000 ms. The limit of 1500 ms leaves room for scheduling.
  EXPECT_TRUE(interruptible_sleep([&] { return stop.load(); }, 30));
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(ServiceConfigTest, ServiceLogLinesCarryTimeLevelComponentAndMessage) {
  fs::path log_path = service_state_root() / SERVICE_LOG_FILENAME;
  configure_service_logging(log_path);
  configure_service_logging(log_path);  // one handler per process
  log_channel(SERVICE_LOG_CHANNEL).log(LogLevel::warning, "Something to see.");
  // Debug lies below the level that the service log records.
  log_channel(SERVICE_LOG_CHANNEL).log(LogLevel::debug, "Too detailed.");
  std::string text = file_text(log_path);
  std::size_t first = text.find("Something to see.");
  ASSERT_NE(first, std::string::npos) << text;
  // The log was configured twice with the same path, and a second handler would have written the
  // message again.
  EXPECT_EQ(text.find("Something to see.", first + 1), std::string::npos) << "logged twice";
  EXPECT_EQ(text.find("Too detailed."), std::string::npos);
  std::string line = text.substr(0, text.find('\n'));
  // YYYY-MM-DD HH:MM:SS,mmm WARNING quorvan.service - Something to see.
  ASSERT_GE(line.size(), 24u);
  // The date takes positions 0 to 9, a space is at 10, the time runs from 11 to 18 and a comma is
  // at 19. Three digits of milliseconds end at 22, so the fixed part starts at 23.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], ',');
  EXPECT_EQ(line.substr(23), " WARNING quorvan.service - Something to see.");
}

}  // namespace
}  // namespace quorvan
