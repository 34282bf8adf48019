// One complete Ricoh job through the automation pipeline: the identity probe and the Ricoh
// simulator in a private network, the computer's side answered by a fake script runner, and the
// setup result sent to the reference machine center. Reported time is what the job costs beyond
// the fixed pauses of the Ricoh sequence (1 s after log-in, 0.5 s after steps 1 and 2); the
// target is under 150 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "../tests/machine_center/reference_machine_center.cc"
#include "../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "core/automation/printer_automation.h"
#include "support/private_network.h"
#include "utils/log.h"
#include "utils/logger.h"

namespace {

// Pauses the job cannot avoid: 1 + 0.5 + 0.5 = 2.0 s. They come off each measured run, so a job
// that takes 2.09 s is reported as 90 ms.
constexpr double FIXED_PAUSES_SECONDS = 2.0;
// Goes into both the center's seed and the profile that the loader returns, so the two sides hold
// the same token.
constexpr const char* TOKEN = "bench-token";

// Sets everything up once, then times whole calls of run_printer_configuration. The center and the
// simulator live through all the iterations, so what one job leaves in them is still there for the
// next. A setup failure skips the benchmark with its reason.
void BM_RicohJobOverhead(benchmark::State& state) {
  // An empty string means success. The two addresses belong to the center (.10) and the simulator
  // (.20), so this has to come before either is started.
  std::string why = quorvan::enter_private_network({"192.168.77.10/24", "192.168.77.20/24"});
  if (!why.empty()) {
    state.SkipWithError(("private network unavailable: " + why).c_str());
    return;
  }
  // The logger has to exist before the channel level is set, or creating it would undo the level
  // and log output would count in the timing.
  quorvan::logger();
  quorvan::log_channel("Quorvan_Deskwright").level = quorvan::LogLevel::critical;
  quorvan::Json seed = {{"machines", quorvan::Json::array({{{"code", "123456"},
                                                             {"machine_code", "MC-BENCH"},
                                                             {"counter_token", TOKEN}}})}};
  quorvan::ReferenceMachineCenter center(seed, {}, "192.168.77.10");
  if (!center.failure().empty()) {
    state.SkipWithError(center.failure().c_str());
    return;
  }
  quorvan::sim::RicohSimulatorOptions device;
  // Must equal ricoh_admin_password in the config below, because the job logs in to the simulator
  // with it.
  device.admin_password = "s3cret";
  quorvan::sim::RicohWimSimulator simulator(device);
  simulator.start("192.168.77.20", 80);

  quorvan::PrinterAutomationConfig config;
  config.printer_ip = "192.168.77.20";
  config.probe_timeout = 1.0;
  config.scan_password = "secret";
  config.ricoh_admin_password = "s3cret";
  // All iterations send the same entry to one simulator, so later runs can meet the entry an
  // earlier one saved.
  config.force_add_duplicate = true;
  config.machine_code = "MC-BENCH";
  quorvan::Settings settings;
  settings.machine_center_ca_bundle = center.ca_bundle().string();
  quorvan::PrinterAutomationOptions options;
  // Captures center by reference, so the center must outlive every run that uses these options.
  options.machine_profile_loader = [&] {
    return quorvan::Json{{"machine_code", "MC-BENCH"}, {"backend_base_url", center.base_url()}, {"counter_token", TOKEN}};
  };
  quorvan::PrinterAutomationCollaborators collaborators;
  // Only the share setup hands back data, the user name and the SMB path; any other script just
  // succeeds with an empty object.
  collaborators.script_runner = [](quorvan::EmbeddedScript script, const quorvan::Json&, const quorvan::Deadline&) {
    if (script == quorvan::EmbeddedScript::SETUP_SCAN_SHARE)
      return quorvan::ScriptResult{true, "ok", {{"username", "scan"}, {"smb_path", "\\\\PC-01\\ScanFolder"}}};
    return quorvan::ScriptResult{true, "ok", quorvan::Json::object()};
  };
  collaborators.printer_provisioner = [](const quorvan::PrinterProvisionRequest&, const quorvan::Deadline&) {
    return quorvan::PrinterProvisionResult{true, "ok", quorvan::PrinterProvisionMode::vendor_tcpip, "RICOH PCL6 UniversalDriver"};
  };

  std::size_t reports_before = 0;
  for (auto _ : state) {
    // Renewed for each run. A single deadline set before the loop would make all the runs share
    // one 60 s allowance.
    options.deadline = quorvan::Deadline::after(60);
    auto started = std::chrono::steady_clock::now();
    quorvan::PrinterAutomationResult result = quorvan::run_printer_configuration(config, settings, options, collaborators);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result.success) {
      state.SkipWithError(("the job failed: " + result.message).c_str());
      break;
    }
    state.SetIterationTime(elapsed - FIXED_PAUSES_SECONDS);
  }
  // The center was created in this call, so the count starts from zero: five jobs that each file
  // one result give 5.
  std::size_t reports = center.state()["setup_results"].size() - reports_before;
  state.counters["setup_results"] = static_cast<double>(reports);
  simulator.stop();
}
// UseManualTime makes the library report the value from SetIterationTime and not its own clock,
// which would include the pauses. The count is fixed at five because each job lasts about two
// seconds or more.
BENCHMARK(BM_RicohJobOverhead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
