// max_len: 65537
// Any bytes as a script's standard output (one byte past its cap) for every operation: the
// result either stands for an outcome whose success matches its code or is refused with
// WindowsScriptError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/provisioning/script_contract.h"
#include "core/provisioning/script_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view operation :
       {"ListDrivers", "EnsureVendorTcpIpPrinter", "EnsureIppPrinter", "EnsureScanNetworkProfile", "EnsureScanFirewall",
        "SetupScanShare", "InstallRicohUniversalDriver"}) {
    try {
      ScriptResult result = parse_script_result(operation, bytes);
      if (result.success != (result.result_code == "ok")) __builtin_trap();
    } catch (const WindowsScriptError&) {
    }
  }
  return 0;
}
