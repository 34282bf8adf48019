// max_len: 65537
// Any bytes as the settings file (one byte past its cap): loading either yields settings or
// refuses with a SettingsError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  static const std::filesystem::path file = [] {
    char directory[] = "/tmp/quorvan-settings-fuzz-XXXXXX";
    if (!::mkdtemp(directory)) std::abort();
    return std::filesystem::path(directory) / "settings.json";
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    load_settings(file, false);
  } catch (const SettingsError&) {
  }
  return 0;
}
