// The Windows PowerShell scripts, read as text: their operations, request keys, result codes,
// stage names and driver lists against the script contract, and the safe forms every script
// keeps. PowerShell itself does not run here; the runner's side of the contract is tested with
// a stand-in interpreter elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/provisioning/driver_allowlists.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// tests/windows_service/data -> the source tree's resources/windows.
fs::path windows_resource_dir() {
  return fs::path(QUORVAN_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "resources" / "windows";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text without whole-line comments, so that checks of the code are not fooled by prose.
std::string code_of(const std::string& text) {
  std::istringstream in(text);
  std::string line, code;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    code += line + "\n";
  }
  return code;
}

// Every first capture group of `pattern` in `text`.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  return found;
}

// The single-quoted texts of a PowerShell list written as @(...).
std::vector<std::string> quoted_items(const std::string& list) { return captures(list, "'([^']*)'"); }

// The list assigned to `$variable = @(...)`.
std::vector<std::string> list_variable(const std::string& code, const std::string& variable) {
  auto lists = captures(code, "\\$" + variable + " = @\\(([^)]*)\\)");
  return lists.size() == 1 ? quoted_items(lists[0]) : std::vector<std::string>{"<" + variable + " not found once>"};
}

// One script's contract: its operations, the request key sets it accepts (required | optional),
// the result codes it may answer and, for the share script, the diagnostic stages.
struct ScriptContract {
  std::string file;
  Names operations;
  std::set<std::pair<Names, Names>> request_keys;
  Names result_codes;
  Names stages;
};

const Names COMMON_CODES = {"ok", "timeout", "os_error", "invalid_request"};
const Names DRIVER_INSTALL_CODES = {"driver_download_failed", "driver_integrity_failed", "driver_install_failed"};
// A queue of the asked name exists that the program did not create (shared runner's contract).
const std::string QUEUE_NOT_MANAGED = "queue_not_managed";
const Names SCAN_SHARE_STAGES = {"initialize",       "share_check",       "folder_check",       "share_create",
                                 "account_check",    "account_enable",    "account_groups",     "account_conflict",
                                 "account_password", "share_permissions", "folder_permissions"};

Names with(Names base, const Names& more) {
  base.insert(more.begin(), more.end());
  return base;
}

const std::vector<ScriptContract>& contracts() {
  static const std::vector<ScriptContract> table = {
      {"printing.ps1",
       {"ListDrivers", "EnsureVendorTcpIpPrinter", "EnsureIppPrinter"},
       {{{"operation"}, {}},
        {{"operation", "printer_host", "driver_name"}, {"printer_name"}},
        {{"operation", "ipp_uri", "driver_name"}, {"printer_name"}}},
       with(COMMON_CODES, {QUEUE_NOT_MANAGED}),
       {}},
      {"setup-scan-network.ps1",
       {"EnsureScanNetworkProfile", "EnsureScanFirewall"},
       {{{"operation", "printer_host"}, {}}},
       COMMON_CODES,
       {}},
      // desktop_user: the account the service's caller runs as, let into the scan folder.
      {"setup-scan-share.ps1",
       {"SetupScanShare"},
       {{{"operation", "password"}, {"desktop_user"}}},
       COMMON_CODES,
       SCAN_SHARE_STAGES},
      {"install-universal-driver.ps1",
       {"InstallRicohUniversalDriver"},
       {{{"operation"}, {}}},
       with(COMMON_CODES, DRIVER_INSTALL_CODES),
       {}},
      {"install-pantum-driver.ps1", {"InstallPantumCM230Driver"}, {{{"operation"}, {}}}, COMMON_CODES, {}},
  };
  return table;
}

// What a script's text says it does, as far as the contract is concerned.
struct ScriptFacts {
  Names operations;                               // operation names it names in quotes
  std::set<std::pair<Names, Names>> request_keys;  // Test-RequestKeys calls
  Names result_codes;                             // codes it can answer
  std::vector<std::string> unknown_answers;       // answers whose code the text does not fix
  Names stages;                                   // diagnostic stages
  bool success_other_than_ok = false;
};

Names as_names(const std::vector<std::string>& items) { return Names(items.begin(), items.end()); }

ScriptFacts facts_of(const std::string& text) {
  const std::string code = code_of(text);
  ScriptFacts facts;
  for (const auto& literal : captures(code, "'((?:List|Ensure|Setup|Install)[A-Za-z0-9]+)'"))
    facts.operations.insert(literal);
  for (const auto& name : captures(code, "\"((?:List|Ensure|Setup|Install)[A-Za-z0-9]+)\""))
    facts.operations.insert(name);

  std::regex keys_call("Test-RequestKeys \\$request @\\(([^)]*)\\) @\\(([^)]*)\\)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), keys_call); it != std::sregex_iterator(); ++it)
    facts.request_keys.insert({as_names(quoted_items((*it)[1].str())), as_names(quoted_items((*it)[2].str()))});

  // Phase variables such as `$InstallFailed = 'driver_install_failed'`.
  std::map<std::string, std::string> code_variables;
  std::regex assignment("\\$([A-Za-z]+Failed) = '([a-z_]+)'");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), assignment); it != std::sregex_iterator(); ++it)
    code_variables[(*it)[1].str()] = (*it)[2].str();

  // Every answer: `Fail <code>` and `Write-Result <bool> <code>`; the one forwarding definition of
  // Fail (`Write-Result $false $Code`) is the only answer whose code is a parameter.
  std::regex fail_call("\\bFail (\\S+)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), fail_call); it != std::sregex_iterator(); ++it) {
    std::string argument = (*it)[1].str();
    std::smatch literal;
    if (std::regex_match(argument, literal, std::regex("'([a-z_]+)'\\)?")))
      facts.result_codes.insert(literal[1].str());
    else if (argument.starts_with("$") && code_variables.count(argument.substr(1)))
      facts.result_codes.insert(code_variables[argument.substr(1)]);
    else
      facts.unknown_answers.push_back("Fail " + argument);
  }
  std::regex write_call("Write-Result (\\S+) (\\S+)");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), write_call); it != std::sregex_iterator(); ++it) {
    std::string success = (*it)[1].str(), argument = (*it)[2].str();
    if (success == "$false" && argument == "$Code") continue;
    std::smatch literal;
    if (std::regex_match(argument, literal, std::regex("'([a-z_]+)'"))) {
      facts.result_codes.insert(literal[1].str());
      if (success == "$true" && literal[1].str() != "ok") facts.success_other_than_ok = true;
      if (success == "$false" && literal[1].str() == "ok") facts.success_other_than_ok = true;
    } else {
      facts.unknown_answers.push_back("Write-Result " + success + " " + argument);
    }
  }
  for (const auto& stage : captures(code, "(?:Fail-At|Invoke-Stage) '([a-z_]+)'")) facts.stages.insert(stage);
  return facts;
}

std::string joined(const Names& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Differences between a script's facts and its contract; empty when it keeps the contract.
std::vector<std::string> contract_violations(const ScriptContract& contract, const std::string& text) {
  std::vector<std::string> problems;
  ScriptFacts facts = facts_of(text);
  if (facts.operations != contract.operations)
    problems.push_back("operations: " + joined(facts.operations) + " instead of " + joined(contract.operations));
  if (facts.request_keys != contract.request_keys) problems.push_back("request key sets differ");
  for (const auto& code : facts.result_codes)
    if (!contract.result_codes.count(code)) problems.push_back("result code outside the contract: " + code);
  for (const auto& code : {"ok", "invalid_request", "os_error"})
    if (!facts.result_codes.count(code)) problems.push_back(std::string("never answers ") + code);
  for (const auto& code : DRIVER_INSTALL_CODES)
    if (contract.result_codes.count(code) && !facts.result_codes.count(code))
      problems.push_back("never answers " + code);
  for (const auto& answer : facts.unknown_answers) problems.push_back("answer without a fixed code: " + answer);
  if (facts.success_other_than_ok) problems.push_back("success and result code disagree");
  if (facts.stages != contract.stages)
    problems.push_back("stages: " + joined(facts.stages) + " instead of " + joined(contract.stages));
  return problems;
}

// Breaches of the safe forms every script keeps; empty when there are none.
std::vector<std::string> unsafe_forms(const std::string& text) {
  std::vector<std::string> problems;
  const std::string code = code_of(text);
  auto found = [&](const std::string& pattern) {
    return std::regex_search(code, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
  };
  const std::pair<const char*, const char*> forbidden[] = {
      {"\\bInvoke-Expression\\b", "Invoke-Expression"},
      {"\\biex\\b", "iex"},
      {"\\bcmd(\\.exe)?\\b", "cmd"},
      {"\\bStart-Process\\b", "Start-Process"},
      {"\\[scriptblock\\]::Create", "a script block built from text"},
      {"\\bpowershell(\\.exe)?(['\"\\s]|$)", "a nested PowerShell"},
      {"-EncodedCommand|-Command\\b", "a command passed as text"},
      {"\\bAdd-Type\\b[^\\n]*-TypeDefinition", "code compiled from text"},
      {"-AsPlainText", "a plain-text secret"},
      {"\\b(Write-Host|Write-Output|Write-Verbose|Write-Debug|Write-Information|Start-Transcript|Out-File|"
       "Set-Content|Add-Content)\\b",
       "output besides the one result"},
  };
  for (const auto& [pattern, what] : forbidden)
    if (found(pattern)) problems.push_back(std::string("uses ") + what);

  // The strict settings come first, before any function or statement that could fail silently.
  auto position = [&](const std::string& needle) { return code.find(needle); };
  auto strict = position("Set-StrictMode -Version Latest\n");
  auto stop = position("$ErrorActionPreference = 'Stop'\n");
  auto first_function = position("function ");
  if (strict == std::string::npos) problems.push_back("no Set-StrictMode -Version Latest");
  if (stop == std::string::npos) problems.push_back("no $ErrorActionPreference = 'Stop'");
  if (strict != std::string::npos && stop != std::string::npos &&
      (strict > first_function || stop > first_function))
    problems.push_back("strict settings come after code");
  if (!text.starts_with("#Requires -Version 5.1\n")) problems.push_back("does not require PowerShell 5.1");

  // Exactly one place writes standard output, and the request is read from standard input.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = code.find(needle); at != std::string::npos; at = code.find(needle, at + 1)) ++n;
    return n;
  };
  if (count("[Console]::Out.Write(") != 1) problems.push_back("standard output written other than once");
  if (count("[Console]::In.ReadToEnd()") != 1) problems.push_back("request not read from standard input once");
  // Calls: a stage's own script block, and the system directory's pnputil with its arguments as
  // separate values; nothing else is run.
  for (const auto& call : captures(code, "(&\\s*[^\\s{(]+[^\\n]*)"))
    if (!std::regex_search(call, std::regex("^& \\$pnputil '/add-driver' \\$inf\\.FullName \\}")) &&
        !std::regex_search(call, std::regex("^& \\$Step \\}")))
      problems.push_back("runs a program: " + call);
  return problems;
}

TEST(PowerShellScriptText, EveryScriptKeepsItsContract) {
  for (const auto& contract : contracts()) {
    SCOPED_TRACE(contract.file);
    std::string text = read_text(windows_resource_dir() / contract.file);
    EXPECT_EQ(contract_violations(contract, text), std::vector<std::string>{});
  }
}

TEST(PowerShellScriptText, EveryScriptKeepsTheSafeForms) {
  for (const auto& contract : contracts()) {
    SCOPED_TRACE(contract.file);
    EXPECT_EQ(unsafe_forms(read_text(windows_resource_dir() / contract.file)), std::vector<std::string>{});
  }
}

TEST(PowerShellScriptText, OnlyTheFiveScriptsShip) {
  Names files;
  for (const auto& entry : fs::directory_iterator(windows_resource_dir())) files.insert(entry.path().filename().string());
  Names expected;
  for (const auto& contract : contracts()) expected.insert(contract.file);
  EXPECT_EQ(files, expected);
}

// The scripts carry the same driver allowlists, in the same order, as the program.
TEST(PowerShellScriptText, DriverListsMatchTheAllowlists) {
  auto names = [](const auto& list) { return std::vector<std::string>(list.begin(), list.end()); };
  std::vector<std::string> vendors = names(RICOH_DRIVER_NAMES);
  for (const auto& name : CANON_DRIVER_NAMES) vendors.emplace_back(name);
  for (const auto& name : PANTUM_DRIVER_NAMES) vendors.emplace_back(name);

  const std::string printing = code_of(read_text(windows_resource_dir() / "printing.ps1"));
  EXPECT_EQ(list_variable(printing, "VendorDrivers"), vendors);
  EXPECT_EQ(captures(printing, "\\$IppClassDriver = '([^']*)'"),
            std::vector<std::string>{std::string(MICROSOFT_IPP_CLASS_DRIVER)});
  EXPECT_EQ(list_variable(code_of(read_text(windows_resource_dir() / "install-universal-driver.ps1")), "DriverNames"),
            names(RICOH_DRIVER_NAMES));
  EXPECT_EQ(list_variable(code_of(read_text(windows_resource_dir() / "install-pantum-driver.ps1")), "DriverNames"),
            names(PANTUM_DRIVER_NAMES));
}

// The fixed names the rest of the program relies on: the comment and default names of the queues,
// the port prefix, the scan folder and share, the two account names, the answer's keys.
TEST(PowerShellScriptText, ScriptsUseTheNamesTheProgramRecognises) {
  const std::string printing = code_of(read_text(windows_resource_dir() / "printing.ps1"));
  const std::string share = code_of(read_text(windows_resource_dir() / "setup-scan-share.ps1"));
  const std::pair<const std::string*, const char*> needles[] = {
      {&printing, "$Marker = 'Quorvan AI Deskwright'\n"},
      {&printing, "$portName = 'QUORVAN_TCP_' + $PrinterHost\n"},
      {&printing, "'Quorvan Printer ' + $PrinterHost"},
      {&printing, "'Quorvan IPP Printer ' + $PrinterHost"},
      {&printing, "'\\Aipp://([0-9.]{7,15}):631/ipp/print\\z'"},
      {&printing, "[ordered]@{ drivers = [object[]]$listed }"},
      {&share, "$ShareName = 'ScanFolder'\n"},
      {&share, "$Folder = 'C:\\ScanFolder'\n"},
      {&share, "$AccountCandidates = @('scan', 'QuorvanScan')\n"},
      {&share, "[ordered]@{ username = $username; smb_path = '\\\\' + $hostName + '\\' + $ShareName }"},
      {&share, "[ordered]@{ stage = $Stage; os_error = $Number }"},
  };
  for (const auto& [text, needle] : needles) EXPECT_NE(text->find(needle), std::string::npos) << needle;
  // The password is read once into a SecureString and compared once; nothing else touches it.
  EXPECT_EQ(captures(share, "(\\$request\\['password'\\])").size(), 2u);
  EXPECT_NE(share.find("$secret = ConvertTo-Secret $request['password']"), std::string::npos);
}

// The checks above find the faults they are for: each mutation of a real script is caught.
TEST(PowerShellScriptText, ChecksCatchBrokenScripts) {
  struct Mutation {
    const char* file;
    const char* from;
    const char* to;
    bool contract;  // caught by the contract check (else by the safe-form check)
  };
  const Mutation mutations[] = {
      {"printing.ps1", "Fail 'queue_not_managed'", "Fail 'queue_busy'", true},
      {"printing.ps1", "@('operation', 'ipp_uri', 'driver_name') @('printer_name')",
       "@('operation', 'ipp_uri', 'driver_name', 'port') @('printer_name')", true},
      {"printing.ps1", "'EnsureIppPrinter' {", "'EnsureIppQueue' {", true},
      {"printing.ps1", "Write-Result $true 'ok' @{}", "Write-Result $true 'timeout' @{}", true},
      {"install-pantum-driver.ps1", "$InstallFailed = 'os_error'", "$InstallFailed = 'driver_install_failed'", true},
      {"install-universal-driver.ps1", "$IntegrityFailed = 'driver_integrity_failed'",
       "$IntegrityFailed = 'os_error'", true},
      {"setup-scan-share.ps1", "Fail-At 'share_check'", "Fail-At 'share_lookup'", true},
      {"setup-scan-share.ps1", "@('operation', 'password') @('desktop_user')", "@('operation', 'password') @()",
       true},
      {"setup-scan-network.ps1", "Fail 'invalid_request'", "Fail $reason", true},
      {"setup-scan-network.ps1", "Set-StrictMode -Version Latest\n", "\n", false},
      {"setup-scan-network.ps1", "$ErrorActionPreference = 'Stop'\n", "$ErrorActionPreference = 'Continue'\n",
       false},
      {"printing.ps1", "Add-Printer -Name $Name", "Invoke-Expression \"Add-Printer -Name $Name\"; Add-Printer -Name $Name", false},
      {"printing.ps1", "Add-Printer -Name $Name", "iex (\"Add-Printer -Name \" + $Name); Add-Printer -Name $Name", false},
      {"setup-scan-network.ps1", "$index = Get-RouteInterface $PrinterHost",
       "$index = Get-RouteInterface $PrinterHost; & cmd /c \"netsh $PrinterHost\"", false},
      {"install-universal-driver.ps1", "$null = & $pnputil '/add-driver' $inf.FullName",
       "Start-Process -FilePath $pnputil -ArgumentList \"/add-driver $($inf.FullName)\"", false},
      {"setup-scan-share.ps1", "$secret = ConvertTo-Secret $request['password']",
       "$secret = ConvertTo-SecureString $request['password'] -AsPlainText -Force", false},
      {"setup-scan-share.ps1", "$hostName = ''\n", "$hostName = ''\nWrite-Host $request['password']\n", false},
  };
  for (const auto& mutation : mutations) {
    SCOPED_TRACE(std::string(mutation.file) + ": " + mutation.to);
    const ScriptContract* contract = nullptr;
    for (const auto& entry : contracts())
      if (entry.file == mutation.file) contract = &entry;
    ASSERT_NE(contract, nullptr);
    std::string text = read_text(windows_resource_dir() / mutation.file);
    auto at = text.find(mutation.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(mutation.from).size(), mutation.to);
    if (mutation.contract)
      EXPECT_NE(contract_violations(*contract, text), std::vector<std::string>{});
    else
      EXPECT_NE(unsafe_forms(text), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvan
