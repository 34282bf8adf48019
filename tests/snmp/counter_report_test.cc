/*
 * Checks the step that turns a counter reading into a report, against a real HTTPS server run as a
 * child process. The helper class starts the tool with two seeded machines, waits for its ready
 * line to learn the CA bundle path, and builds clients that trust it. Tests then call
 * report_machine_counters and look at the result object, which tells a skipped report, a sent one
 * and a failed one apart. A failure comes back as a warning, not as an exception.
 */
#include "core/machine_center/counter_report.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "core/machine_center/machine_center_error.h"
#include "snmp_test_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

// The reference machine center tool, started inside the private network.
class MachineCenter {
 public:
  // Returns only after the tool has printed its first line or ended, so no test connects too
  // early. Each way to fail leaves ca_bundle_ empty, and why() reports exactly that; call it
  // before client().
  explicit MachineCenter(const TempDir& dir) {
    std::string seed = R"({"machines": [
      {"code": "123456", "machine_code": "M-01", "customer_name": "Test", "machine_model": "IM C3000",
       "vendor": "Ricoh", "printer_id": 7, "counter_token": "token-1", "expires_at": "2030-01-01T00:00:00Z",
       "faults": []},
      {"code": "654321", "machine_code": "M-02", "customer_name": "Test", "machine_model": "IM C3000",
       "vendor": "Ricoh", "printer_id": 8, "counter_token": "token-2", "expires_at": "2030-01-01T00:00:00Z",
       "faults": ["status:500@counters"]}]})";
    auto seed_path = dir.write("seed.json", seed);
    std::string command = std::string(QUORVAN_BINARY_DIR) + "/tools/machine-center --listen 192.168.77.90:8443 --state-dir " +
                          (dir.path() / "state").string() + " --seed " + seed_path.string();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    // The exec inside the shell command replaces the shell, so pid_ is the tool itself and the
    // SIGTERM in the destructor reaches it. If the shell cannot be started, _exit ends the child
    // without running the parent's exit handlers.
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end by now; otherwise fgets would never see end of file
    // when the child dies without a word.
    FILE* out = ::fdopen(pipe_fds[0], "r");
    char line[1024];
    if (out && std::fgets(line, sizeof line, out)) {
      std::string ready = line;
      auto ca = ready.find("ca=");
      if (ready.rfind("ready https://", 0) == 0 && ca != std::string::npos) {
        // The path runs from behind "ca=" to the end of the line, so only the line ending has to
        // be cut off: "ca=/d/ca.pem\n" gives "/d/ca.pem".
        ca_bundle_ = ready.substr(ca + 3);
        while (!ca_bundle_.empty() && (ca_bundle_.back() == '\n' || ca_bundle_.back() == '\r')) ca_bundle_.pop_back();
      }
    }
    if (out) std::fclose(out);
  }
  ~MachineCenter() {
    // The guard matters because kill with -1, the value left when pipe or fork fails, would signal
    // every process it may reach. waitpid returns once the tool has gone, so the next test can
    // listen on the same port.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string why() const { return ca_bundle_.empty() ? "the reference machine center did not start" : ""; }
  MachineCenterClient client(const std::string& token) const {
    MachineCenterClientOptions options;
    options.ca_bundle = ca_bundle_;
    options.counter_token = token;
    return MachineCenterClient("https://192.168.77.90:8443", options);
  }

 private:
  pid_t pid_ = -1;
  std::string ca_bundle_;
};

TEST(CounterReport, SendsOnlyPayloadsWithACounter) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Declared before the server, so the directory outlives the process that keeps its state there.
  TempDir dir;
  MachineCenter center(dir);
  QUORVAN_REQUIRE_FIXTURE(center.why());
  MachineCenterClient client = center.client("token-1");

  struct Case {
    const char* name;
    std::string machine_code;
    Json reading;
    bool reported;
    const char* skipped_reason;
  } cases[] = {
      {"blank machine code", "  ", Json{{"total_pages", 5}}, false, "missing_machine_code"},
      {"serial only", "M-01", Json{{"machine_serial", "E1"}}, false, "no_counters"},
      {"nothing read", "M-01", Json::object(), false, "no_counters"},
      {"page_count alias", " M-01 ", Json{{"page_count", 7}}, true, ""},
  };
  for (const auto& c : cases) {
    auto result = report_machine_counters(client, c.machine_code, c.reading, "S-9", Deadline::after(10));
    EXPECT_EQ(result.reported, c.reported) << c.name;
    EXPECT_EQ(result.skipped_reason, c.skipped_reason) << c.name;
    EXPECT_EQ(result.warning, "") << c.name;
    // A payload is returned for skipped reports too. The reading's own serial wins, and "S-9"
    // fills in where it has none.
    EXPECT_EQ(result.payload.value("machine_serial", ""), c.reading.value("machine_serial", "S-9")) << c.name;
    EXPECT_EQ(result.response.has_value(), c.reported) << c.name;
    // The fixed 7 fits because only the last case is reported; its page_count arrives as
    // total_pages, and the spaces around its machine code do no harm.
    if (c.reported) {
      EXPECT_EQ(result.payload["total_pages"], 7) << c.name;
      EXPECT_EQ(result.payload["meter_type"], "device_total") << c.name;
      EXPECT_EQ((*result.response)["status"], "recorded") << c.name;
    }
  }
  // Exactly one report reached the machine center.
  std::string state = dir.path() / "state" / "state.json";
  // The server's own state file shows what really arrived, apart from what the client claims. It
  // is read while the tool still runs, so the report must be on disk by the time the response is
  // back.
  std::FILE* file = std::fopen(state.c_str(), "r");
  ASSERT_TRUE(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  Json saved = Json::parse(text);
  ASSERT_TRUE(saved.contains("counter_reports"));
  ASSERT_EQ(saved["counter_reports"].size(), 1u);
}

TEST(CounterReport, FailuresBecomeWarnings) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  TempDir dir;
  MachineCenter center(dir);
  QUORVAN_REQUIRE_FIXTURE(center.why());
  // This token belongs to the machine seeded with a 500 fault on counters. The report is
  // attempted, so the result has a warning and no skip reason.
  MachineCenterClient refusing = center.client("token-2");
  auto failed = report_machine_counters(refusing, "M-02", Json{{"total_pages", 1}}, "", Deadline::after(10));
  EXPECT_FALSE(failed.reported);
  EXPECT_EQ(failed.skipped_reason, "");
  EXPECT_FALSE(failed.warning.empty());
  EXPECT_FALSE(failed.response);

  MachineCenterClient wrong_token = center.client("not-a-token");
  auto refused = report_machine_counters(wrong_token, "M-01", Json{{"total_pages", 1}}, "", Deadline::after(10));
  EXPECT_FALSE(refused.reported);
  // The warning is the client's own message for the refusal.
  std::string expected;
  // Sends the same payload once more, directly, to obtain the exception that
  // report_machine_counters turned into text. Without a throw, expected stays empty and the check
  // below fails, so two empty strings cannot pass as equal.
  try {
    wrong_token.report_counters("M-01", refused.payload, Deadline::after(10));
  } catch (const MachineCenterError& error) {
    expected = error.user_message();
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(refused.warning, expected);
}

}  // namespace
}  // namespace quorvan
