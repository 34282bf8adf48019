// Whole configure_printer runs against the simulator with no device delay. Reported time is
// what the run costs beyond its fixed pauses (1 s after log-in, 0.5 s after steps 1 and 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "core/ricoh/ricoh_scan_destination.h"
#include "support/private_network.h"
#include "utils/log.h"
#include "utils/logger.h"

namespace {

constexpr double FIXED_PAUSES_SECONDS = 2.0;

void BM_RicohConfigurePrinterOverhead(benchmark::State& state) {
  std::string why = quorvan::enter_private_network({"192.168.77.10/24"});
  if (!why.empty()) {
    state.SkipWithError(("private network unavailable: " + why).c_str());
    return;
  }
  quorvan::logger();  // created first so the level below sticks
  quorvan::log_channel("Quorvan_Deskwright").level = quorvan::LogLevel::critical;  // keep progress lines out
  quorvan::sim::RicohSimulatorOptions options;
  options.admin_password = "s3cret";
  options.entries = {{"00003", "Office", "\\\\OFFICE\\Scans", "office", ""}};
  quorvan::sim::RicohWimSimulator simulator(options);
  simulator.start("192.168.77.10", 80);

  quorvan::RicohScanDestinationRequest request;
  request.ip_address = "192.168.77.10";
  request.smb_path = "\\\\PC-01\\ScanFolder";
  request.username = "scanuser";
  request.password = "secret";
  request.wim_password = "s3cret";
  request.force_add = true;
  for (auto _ : state) {
    request.deadline = quorvan::Deadline::after(60);
    auto started = std::chrono::steady_clock::now();
    auto result = quorvan::configure_printer(request);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result.outcome != quorvan::RicohSetupOutcome::saved) {
      state.SkipWithError("configure_printer did not save the entry");
      break;
    }
    state.SetIterationTime(elapsed - FIXED_PAUSES_SECONDS);
  }
  simulator.stop();
}
BENCHMARK(BM_RicohConfigurePrinterOverhead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
