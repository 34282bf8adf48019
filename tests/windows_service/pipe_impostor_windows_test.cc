// Impostors on both ends of the service pipe under Wine. Clients are real processes of the test
// peer started from the path under test; the server's records come from Wine's Service Control
// Manager with services this test registers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/ipc/service_pipe_client.h"
#include "core/ipc/service_pipe_errors.h"
#include "core/protocol/service_frame.h"
#include "ipc/test_handlers.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "windows_service/pipe_test_support_windows.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
namespace fs = std::filesystem;

const fs::path TEST_PEER = fs::path(QUORVAN_BINARY_DIR) / "tools" / "windows-pipe-test-peer.exe";

// Counts requests that reached the processor; answers each with its own payload.
class CountingProcessor : public RequestProcessor {
 public:
  void serve(const std::string& frame, EndpointConnection& connection, const Deadline& budget, double) override {
    ++served;
    try {
      connection.write_message(frame_message(unframe_message(frame)), budget.remaining_milliseconds());
    } catch (const std::exception&) {
    }
  }
  double connection_budget_seconds() const override { return 30.0; }
  std::atomic<int> served{0};
};

struct PipeImpostors : ::testing::Test {
  TempDir dir;
  fs::path installed = dir.path() / "Program Files" / "Quorvan AI Deskwright" / "Quorvan AI Deskwright.exe";
  ServiceEndpointLocation location{unique_pipe_directory(), installed};
  std::shared_ptr<LogCapture> log = LogCapture::attach();
  std::shared_ptr<CountingProcessor> processor = std::make_shared<CountingProcessor>();

  PipeImpostors() {
    fs::create_directories(installed.parent_path());
    fs::copy_file(TEST_PEER, installed);
  }
  ~PipeImpostors() override { log->detach(); }

  std::string run_client(const fs::path& executable) {
    ProgramOutcome outcome = run_program(executable.string(), {location.socket_path().string(), TEST_ORIGIN});
    // One line; the console's line end dropped.
    std::string line = outcome.out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
};

TEST_F(PipeImpostors, OnlyTheInstalledFileItselfIsServed) {
  RunningPipeServer server(std::make_shared<WineLogonStandInApi>(), processor, location);
  ASSERT_TRUE(server.wait_listening());

  const std::string served = run_client(installed);
  EXPECT_EQ(served.rfind("answered ", 0), 0u) << served;
  EXPECT_EQ(processor->served.load(), 1);

  // The same bytes at another path.
  const fs::path copy = dir.path() / "Downloads" / "Quorvan AI Deskwright.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(installed, copy);
  EXPECT_EQ(run_client(copy), "closed");
  EXPECT_TRUE(log->wait_for("reason=not_installed_executable"));

  // A hard link to the installed file: two names for one file are refused on both paths.
  const fs::path link = dir.path() / "Downloads" / "linked.exe";
  ASSERT_TRUE(::CreateHardLinkW(link.wstring().c_str(), installed.wstring().c_str(), nullptr));
  EXPECT_EQ(run_client(link), "closed");
  EXPECT_EQ(run_client(installed), "closed");
  EXPECT_TRUE(log->wait_for("reason=installed_executable_unsafe"));
  fs::remove(link);
  EXPECT_EQ(run_client(installed).rfind("answered ", 0), 0u) << "served again once the link is gone";

  EXPECT_EQ(processor->served.load(), 2) << "no refused client reached the processor";
}

TEST_F(PipeImpostors, AClientFromAServiceLogonIsRefusedBeforeItsRequestIsServed) {
  // Wine runs every process in one logon; the stand-in reads it as a service logon.
  RunningPipeServer server(std::make_shared<WineLogonStandInApi>(LOGON_SERVICE), processor, location);
  ASSERT_TRUE(server.wait_listening());
  EXPECT_EQ(run_client(installed), "closed");
  EXPECT_TRUE(log->wait_for("reason=session_not_active_local"));
  EXPECT_EQ(processor->served.load(), 0);
}

TEST_F(PipeImpostors, SilentConnectionsOfOneAccountHoldAtMostHalfTheSlots) {
  // The installed executable opens eight connections and sends nothing: four are held until the
  // handshake time runs out, the other four are closed at once.
  RunningPipeServer server(std::make_shared<WineLogonStandInApi>(), processor, location);
  ASSERT_TRUE(server.wait_listening());
  ProgramOutcome outcome =
      run_program(installed.string(), {location.socket_path().string(), TEST_ORIGIN, "hold", "8"});
  std::string line = outcome.out;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  EXPECT_EQ(line, "held " + std::to_string(MAX_CONNECTIONS_PER_ACCOUNT));
  std::size_t capped = 0;
  for (const auto& logged : log->lines()) capped += logged.find("reason=account_slots_taken") != std::string::npos;
  EXPECT_EQ(capped, 8 - MAX_CONNECTIONS_PER_ACCOUNT);
  EXPECT_EQ(processor->served.load(), 0);
}

// A service registered in Wine's Service Control Manager for one test, deleted afterwards.
class RegisteredService {
 public:
  explicit RegisteredService(const std::string& command, const wchar_t* account = nullptr) {
    name_ = L"QuorvanTest." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(next_++);
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_) return;
    service_ = ::CreateServiceW(manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, widen(command).c_str(), nullptr, nullptr,
                                nullptr, account, nullptr);
  }
  ~RegisteredService() {
    if (service_) {
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_) ::CloseServiceHandle(manager_);
  }
  bool ok() const { return service_ != nullptr; }
  std::string name() const { return narrow(name_); }
  DWORD state() const {
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }

 private:
  static inline int next_ = 0;
  std::wstring name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

struct ServiceManagerRecords : PipeImpostors {
  std::string expected_command() const { return "\"" + installed.string() + "\" service-run"; }
  // The client's verdict on this process's pipe server.
  std::string verdict(ServiceEndpointApi& api) {
    try {
      open_verified_service_pipe(Deadline::after(5.0), location, api);
      return "accepted";
    } catch (const ServicePipeError& error) {
      return error.code();
    }
  }
};

TEST_F(ServiceManagerRecords, TheRegisteredRecordIsReadAsItIs) {
  RegisteredService service(expected_command());
  ASSERT_TRUE(service.ok()) << "Wine's Service Control Manager refused the registration";
  WindowsServiceEndpointApi api(service.name());
  const std::optional<ServiceRegistration> registration = api.service_registration();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->account, "LocalSystem");
  EXPECT_EQ(registration->arguments, expected_service_command(installed));
  EXPECT_EQ(api.service_main_pid(), 0) << "a stopped service has no process";
  WindowsServiceEndpointApi missing("QuorvanTest.missing");
  try {
    missing.service_registration();
    ADD_FAILURE() << "a missing service had a registration";
  } catch (const EndpointError& error) {
    EXPECT_EQ(error.failure(), EndpointFailure::not_found);
    EXPECT_EQ(error.code(), ERROR_SERVICE_DOES_NOT_EXIST);
  }
}

TEST_F(ServiceManagerRecords, APipeNotServedByTheRunningServiceIsRefusedBeforeAnythingIsSent) {
  RunningPipeServer server(std::make_shared<WineLogonStandInApi>(), processor, location);
  ASSERT_TRUE(server.wait_listening());

  // Registered exactly right but not running: this process serving the pipe is not the service.
  RegisteredService service(expected_command());
  ASSERT_TRUE(service.ok());
  WindowsServiceEndpointApi registered(service.name());
  EXPECT_EQ(verdict(registered), "service_authentication_failed");
  // No such service at all.
  WindowsServiceEndpointApi missing("QuorvanTest.missing");
  EXPECT_EQ(verdict(missing), "service_unavailable");
  // A running record under another process id (stand-in: Wine cannot start this process as the
  // service), and under this one.
  ServiceRecordStandInApi other("LocalSystem", expected_service_command(installed), ::GetCurrentProcessId() + 4);
  EXPECT_EQ(verdict(other), "service_authentication_failed");
  ServiceRecordStandInApi itself("LocalSystem", expected_service_command(installed), ::GetCurrentProcessId());
  EXPECT_EQ(verdict(itself), "accepted");

  EXPECT_EQ(processor->served.load(), 0) << "the client sent nothing";
}

TEST_F(ServiceManagerRecords, AnotherRegistrationIsRefusedAndNeverStarted) {
  const std::string exe = installed.string();
  const struct {
    const char* name;
    std::string command;
    const wchar_t* account;
  } cases[] = {
      {"another binary path", "\"" + (dir.path() / "Other" / "Quorvan AI Deskwright.exe").string() + "\" service-run",
       nullptr},
      {"extra arguments", "\"" + exe + "\" service-run --verbose", nullptr},
      {"unquoted path", exe + " service-run", nullptr},
      {"another mode", "\"" + exe + "\" debug", nullptr},
      {"another account", "\"" + exe + "\" service-run", L"NT AUTHORITY\\LocalService"},
  };
  for (const auto& c : cases) {
    RegisteredService service(c.command, c.account);
    ASSERT_TRUE(service.ok()) << c.name;
    WindowsServiceEndpointApi api(service.name());
    try {
      start_stopped_service(installed, api);
      ADD_FAILURE() << c.name << ": started";
    } catch (const ServicePipeError& error) {
      EXPECT_EQ(error.code(), "service_authentication_failed") << c.name;
    }
    EXPECT_EQ(service.state(), static_cast<DWORD>(SERVICE_STOPPED)) << c.name;
  }
}

}  // namespace
}  // namespace quorvan
