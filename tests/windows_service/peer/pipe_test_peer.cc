// A client of the service pipe for the Windows tests: run from the path under test, it connects
// to the pipe named by its first argument, sends one ping request and prints what came back:
// "answered <response>", "closed" (the server closed without an answer) or "failed <reason>".
// Arguments: <pipe name> <machine-center origin>. With "hold <count>" after them it opens that
// many connections, sends nothing, and after a second prints "held <n>": how many are still open.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <exception>
#include <memory>
#include <string>

#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "core/uuid.h"
#include "platform/windows/service_endpoint_windows.h"

int main(int argc, char** argv) {
  using namespace quorvan;
  if (argc == 5 && std::string(argv[3]) == "hold") {
    WindowsServiceEndpointApi api;
    std::vector<std::unique_ptr<EndpointConnection>> held;
    std::vector<HANDLE> raw;
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      for (int attempt = 0; attempt < 250; ++attempt) {
        HANDLE pipe = ::CreateFileW(std::filesystem::path(argv[1]).wstring().c_str(), CLIENT_PIPE_ACCESS, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
          raw.push_back(pipe);
          break;
        }
        ::Sleep(20);
      }
    }
    ::Sleep(1000);
    int open = 0;
    for (HANDLE pipe : raw) {
      DWORD available = 0;
      open += ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ? 1 : 0;
    }
    std::printf("held %d\n", open);
    for (HANDLE pipe : raw) ::CloseHandle(pipe);
    return 0;
  }
  if (argc != 3) {
    std::printf("failed usage\n");
    return 2;
  }
  try {
    WindowsServiceEndpointApi api;
    // Every instance may be taken for a moment between two connections: try for 5 seconds.
    std::unique_ptr<EndpointConnection> connection;
    for (int attempt = 0; !connection; ++attempt) {
      try {
        connection = api.connect(argv[1]);
      } catch (const EndpointError& error) {
        if (error.failure() != EndpointFailure::busy || attempt >= 250) throw;
        ::Sleep(20);
      }
    }
    const std::string request =
        encode_request(ServiceRequest{1, Uuid::random(), ServiceAction::PING, Json::object()}, argv[2]);
    try {
      connection->write_message(frame_message(request), 5000);
      const std::string answer = unframe_message(connection->read_message(MAX_FRAME_BYTES, 10000));
      std::printf("answered %s\n", answer.c_str());
    } catch (const EndpointError& error) {
      // A server that refuses the client at once may close before the request is written.
      std::printf("%s\n", error.failure() == EndpointFailure::closed ? "closed" : endpoint_failure_name(error.failure()));
    }
  } catch (const std::exception& error) {
    std::printf("failed %s\n", error.what());
    return 1;
  }
  return 0;
}
