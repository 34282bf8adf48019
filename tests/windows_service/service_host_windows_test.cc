// The product service under Wine's Service Control Manager: registered by the test as an
// installer would (LocalSystem, the installed executable with "service-run"), started and stopped
// through the bounded control operations and the "service" mode, and verified by a client
// through the manager's record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ipc/service_pipe_client.h"
#include "core/ipc/service_pipe_errors.h"
#include "core/protocol/service_protocol.h"
#include "core/service_control.h"
#include "core/uuid.h"
#include "ipc/test_handlers.h"
#include "support/program_run.h"
#include "windows_service/pipe_test_support_windows.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
namespace fs = std::filesystem;

const fs::path BUILT_PROGRAM = fs::path(QUORVAN_BINARY_DIR) / "quorvan-ai-deskwright.exe";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(ServiceManagerHost, ServiceRunNotStartedByTheManagerEndsWith1063) {
  const ProgramOutcome outcome = run_program(BUILT_PROGRAM.string(), {"service-run"});
  EXPECT_EQ(outcome.exit_code, 1063) << outcome.err;
}

TEST(ServiceManagerHost, TheServiceModeNamesItsCommands) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"service"},
                                                    std::vector<std::string>{"service", "status"}}) {
    const ProgramOutcome outcome = run_program(BUILT_PROGRAM.string(), arguments);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("service start|stop|restart|debug|run-once"), std::string::npos) << outcome.err;
  }
}

// The product installed into this Wine prefix's install root and registered under the product's
// service name; removed afterwards.
class InstalledService : public ::testing::Test {
 protected:
  fs::path installed = default_service_endpoint().installed_executable;

  void SetUp() override {
    fs::create_directories(installed.parent_path());
    fs::copy_file(BUILT_PROGRAM, installed, fs::copy_options::overwrite_existing);
    fs::copy(BUILT_PROGRAM.parent_path() / "resources", installed.parent_path() / "resources",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    const std::wstring command = L"\"" + installed.wstring() + L"\" service-run";
    service_ = ::CreateServiceW(manager_, widen(SERVICE_NAME).c_str(), widen(SERVICE_DISPLAY_NAME).c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << "Windows error " << ::GetLastError();
  }

  void TearDown() override {
    if (service_) {
      // The service's process may outlive its "stopped" report for a moment, with its pipe still
      // being torn down; the next test must not meet it, so its end is waited for too.
      SERVICE_STATUS_PROCESS running{};
      DWORD size = 0;
      HANDLE process = nullptr;
      if (::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running), sizeof running,
                                 &size) &&
          running.dwProcessId != 0)
        process = ::OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
      SERVICE_STATUS status{};
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      for (int i = 0; i < 100 && ::QueryServiceStatus(service_, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        ::Sleep(50);
      }
      if (process) {
        ::WaitForSingleObject(process, 10000);
        ::CloseHandle(process);
      }
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_) ::CloseServiceHandle(manager_);
    std::error_code ignored;
    fs::remove_all(installed.parent_path(), ignored);
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(InstalledService, ServiceManagerStartsItTheClientVerifiesItAndItStops) {
  EXPECT_EQ(query_service_state(SERVICE_NAME), ServiceState::stopped);
  EXPECT_EQ(query_service_state("QuorvanTest.missing"), ServiceState::missing);

  ASSERT_EQ(start_existing_service(SERVICE_NAME, 15.0), ServiceState::running);
  EXPECT_EQ(start_existing_service(SERVICE_NAME, 15.0), ServiceState::running) << "a running service stays as it is";

  // The pipe's server is the process the manager runs as the registered LocalSystem service.
  WindowsServiceEndpointApi api;
  PipeHandle pipe = open_verified_service_pipe(Deadline::after(10.0), default_service_endpoint(), api);
  // This test program is not the installed executable: the service closes without an answer.
  const std::string ping =
      encode_request(ServiceRequest{1, Uuid::random(), ServiceAction::PING, Json::object()}, TEST_ORIGIN);
  try {
    pipe.request(ping, Deadline::after(5.0));
    ADD_FAILURE() << "the service answered a program that is not the installed executable";
  } catch (const ServicePipeError& error) {
    EXPECT_EQ(error.code(), "service_unavailable");
  }

  // An idle service ends within about a second of the stop request.
  const auto stop_started = std::chrono::steady_clock::now();
  ASSERT_EQ(stop_existing_service(SERVICE_NAME, 15.0), ServiceState::stopped);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_started).count(), 3.0);
  EXPECT_EQ(stop_existing_service(SERVICE_NAME, 15.0), ServiceState::stopped);
  // Its pipe went with it: a client finds nobody and its one start attempt is refused by nobody.
  EXPECT_FALSE(::WaitNamedPipeW(default_service_endpoint().socket_path().wstring().c_str(), 10));

  EXPECT_EQ(restart_existing_service(SERVICE_NAME, 30.0), ServiceState::running);
  EXPECT_EQ(restart_existing_service(SERVICE_NAME, 30.0), ServiceState::running);
  EXPECT_EQ(stop_existing_service(SERVICE_NAME, 15.0), ServiceState::stopped);
}

TEST_F(InstalledService, TheServiceModeStartsAndStopsItThroughTheServiceManager) {
  ProgramOutcome outcome = run_program(BUILT_PROGRAM.string(), {"service", "START"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(trimmed(outcome.out), "Service started.");
  EXPECT_EQ(query_service_state(SERVICE_NAME), ServiceState::running);
  outcome = run_program(BUILT_PROGRAM.string(), {"service", "restart"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(query_service_state(SERVICE_NAME), ServiceState::running);
  outcome = run_program(BUILT_PROGRAM.string(), {"service", "stop"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(trimmed(outcome.out), "Service stopped.");
  EXPECT_EQ(query_service_state(SERVICE_NAME), ServiceState::stopped);
}

TEST_F(InstalledService, AStoppedServiceIsStartedOnceByTheClientsFirstCall) {
  ASSERT_EQ(query_service_state(SERVICE_NAME), ServiceState::stopped);
  WindowsServiceEndpointApi api;
  PipeHandle pipe = open_verified_service_pipe(Deadline::after(10.0), default_service_endpoint(), api);
  EXPECT_FALSE(pipe.is_closed());
  EXPECT_EQ(query_service_state(SERVICE_NAME), ServiceState::running);
}

}  // namespace
}  // namespace quorvan
