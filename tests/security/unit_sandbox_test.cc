// The service's systemd unit: how much of the system it exposes, as systemd-analyze scores it
// offline, and the permissions its features need, which the sandbox must leave in place.

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(QUORVAN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
const fs::path UNIT = SOURCE_ROOT / "packaging" / "linux" / "quorvan-ai-deskwright.service";
constexpr double MAX_EXPOSURE = 5.0;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The [Service] section's settings; a setting given more than once keeps every value, in order.
std::multimap<std::string, std::string> service_settings(const fs::path& unit) {
  std::multimap<std::string, std::string> settings;
  std::istringstream in(read_text(unit));
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    auto equals = line.find('=');
    if (section == "[Service]" && equals != std::string::npos) settings.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return settings;
}

std::set<std::string> words_of(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  std::set<std::string> words;
  auto [first, last] = settings.equal_range(key);
  for (auto it = first; it != last; ++it) {
    std::istringstream in(it->second);
    for (std::string word; in >> word;) words.insert(word);
  }
  return words;
}

TEST(UnitSandbox, ExposureScoreIsAtMostFive) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) {
    if (running_in_ci()) FAIL() << analyze << " is missing (package systemd)";
    GTEST_SKIP() << analyze << " is missing (package systemd)";
  }
  ASSERT_TRUE(fs::exists(UNIT)) << UNIT;
  TempDir scratch;
  const fs::path output = scratch.path() / "analyze.txt";
  pid_t child = spawn_with_output({analyze, "security", "--offline=true", "--no-pager", fs::canonical(UNIT).string()},
                                  output.string());
  ASSERT_GT(child, 0);
  // systemd-analyze exits non-zero only when a threshold is given; the figure is what counts.
  wait_exit(child);
  const std::string report = read_text(output);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(report, match,
                                std::regex(R"(Overall exposure level for quorvan-ai-deskwright\.service: ([0-9]+\.[0-9]+))")))
      << report;
  const double exposure = std::stod(match[1].str());
  std::cout << "systemd-analyze security --offline=true quorvan-ai-deskwright.service: exposure " << match[1].str()
            << " (at most " << MAX_EXPOSURE << ")" << std::endl;
  RecordProperty("exposure", match[1].str());
  EXPECT_LE(exposure, MAX_EXPOSURE) << report;
}

// Each feature and what the sandbox must leave it; a tightening that takes one away fails here
// before it fails on a customer's computer.
TEST(UnitSandbox, KeepsWhatTheFeaturesNeed) {
  const auto settings = service_settings(UNIT);
  const auto capabilities = words_of(settings, "CapabilityBoundingSet");
  const auto families = words_of(settings, "RestrictAddressFamilies");
  struct Need {
    const char* feature;
    const std::set<std::string>& granted;
    const char* item;
  } needs[] = {
      {"scan folder owner and group", capabilities, "CAP_CHOWN"},
      {"set-group-id scan folder", capabilities, "CAP_FSETID"},
      {"files owned by others (Samba, CUPS, /etc)", capabilities, "CAP_DAC_OVERRIDE"},
      {"a client's /proc/<pid>/exe", capabilities, "CAP_SYS_PTRACE"},
      {"firewall rules for the share", capabilities, "CAP_NET_ADMIN"},
      {"the package manager's privilege drop", capabilities, "CAP_SETUID"},
      {"local clients and D-Bus", families, "AF_UNIX"},
      {"printers and the machine center", families, "AF_INET"},
      {"printers and the machine center over IPv6", families, "AF_INET6"},
      {"interface addresses", families, "AF_NETLINK"},
  };
  for (const auto& need : needs) EXPECT_TRUE(need.granted.count(need.item)) << need.feature << " needs " << need.item;

  // The client accepts only the registration the package installs.
  auto exec_start = settings.equal_range("ExecStart");
  ASSERT_NE(exec_start.first, exec_start.second);
  EXPECT_EQ(exec_start.first->second, "\"/opt/Quorvan AI Deskwright/quorvan-ai-deskwright\" service-run");
  EXPECT_EQ(settings.find("User")->second, "root");
  // A set-group-id scan folder and the scan account's files in /etc must stay possible.
  auto suid = settings.find("RestrictSUIDSGID");
  EXPECT_TRUE(suid == settings.end() || suid->second == "no");
  auto system = settings.find("ProtectSystem");
  EXPECT_TRUE(system == settings.end() || system->second == "no" || system->second == "yes") << "/etc must stay writable";
  // Files the service creates are its own unless it says otherwise.
  ASSERT_NE(settings.find("UMask"), settings.end());
  EXPECT_EQ(settings.find("UMask")->second, "0077");
}

}  // namespace
}  // namespace quorvan
