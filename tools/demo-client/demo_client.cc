// A command-line client of the running service for the demo, preloaded into the installed
// executable:
//
//   LD_PRELOAD=libquorvan-demo-client.so <installed executable> sync-profile CODE
//   LD_PRELOAD=libquorvan-demo-client.so <installed executable> read-profile
//   LD_PRELOAD=libquorvan-demo-client.so <installed executable> report-counters
//   LD_PRELOAD=libquorvan-demo-client.so <installed executable> counter-status
//   LD_PRELOAD=libquorvan-demo-client.so <installed executable> repair-printer QUEUE REPAIR
//
// The service answers only the installed executable run by a regular user, so a separate program
// cannot call it; this library runs its own main in place of the executable's, after the
// executable's initialisers, and calls the service through the executable's own client facade
// (it links no copy of the core). Each call prints the service's public answer as JSON.
// Exit codes: 0 answered, 1 the service call failed (its public message is printed), 2 usage.
// A repair's answer is its result ({"success", "message"}); its exit code is 0 only on success.

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/protocol/service_protocol.h"
#include "core/settings.h"
#include "core/ipc/service_ipc.h"

namespace {

constexpr const char* USAGE =
    "usage: LD_PRELOAD=libquorvan-demo-client.so quorvan-ai-deskwright "
    "sync-profile CODE | read-profile | report-counters | counter-status | repair-printer QUEUE REPAIR\n";

int run(const std::vector<std::string>& arguments) {
  const std::string command = arguments.empty() ? "" : arguments.front();
  const bool with_code = command == "sync-profile";
  const bool repair = command == "repair-printer";
  const bool known = with_code || repair || command == "read-profile" || command == "report-counters" ||
                     command == "counter-status";
  const std::size_t expected = repair ? 3u : with_code ? 2u : 1u;
  if (!known || arguments.size() != expected || (with_code && !quorvan::is_setup_code(arguments[1]))) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    const quorvan::ServiceClient client(quorvan::load_settings().machine_center_origin);
    quorvan::Json answer;
    if (command == "sync-profile") answer = client.sync_machine_profile(arguments[1]);
    if (command == "read-profile") answer = client.read_machine_profile();
    if (command == "report-counters") answer = client.report_counters_now();
    if (command == "counter-status") answer = client.get_counter_status();
    if (repair) {
      quorvan::PrinterAutomationResult result = client.repair_installed_printer(arguments[1], arguments[2]);
      std::cout << quorvan::Json{{"success", result.success}, {"message", result.message}}.dump(2) << "\n";
      return result.success ? 0 : 1;
    }
    std::cout << answer.dump(2, ' ', true) << "\n";
    return 0;
  } catch (const quorvan::ServiceIpcError& error) {
    std::cerr << "service call failed: " << error.what() << "\n";
    return 1;
  } catch (const quorvan::SettingsError& error) {
    std::cerr << "settings: " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "demo client failed: " << error.what() << "\n";
    return 1;
  }
}

int demo_main(int argc, char** argv, char**) {
  // Nothing this process starts inherits the library.
  ::unsetenv("LD_PRELOAD");
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run(arguments);
}

using StartMain = int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(), void*);

}  // namespace

// glibc calls the executable's initialisers inside __libc_start_main before main, so taking the
// place of main here (rather than in a constructor) lets the facade find every core object built.
extern "C" int __libc_start_main(int (*)(int, char**, char**), int argc, char** argv, void (*init)(),
                                 void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  auto next = reinterpret_cast<StartMain>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  if (next == nullptr) std::abort();
  return next(demo_main, argc, argv, init, fini, rtld_fini, stack_end);
}
