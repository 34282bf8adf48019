// max_len: 1064960
// Any bytes as an update manifest and its signature envelope (split at the first NUL; the caps
// are 1 MiB and 16 KiB): authentication refuses anything unsigned, and the decoded manifest's
// candidate check either refuses with an UpdateError or yields the managed installer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/product_version.h"
#include "core/updates/update_candidate.h"
#include "core/updates/update_errors.h"
#include "core/updates/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t split = bytes.find('\0');
  std::string_view manifest = bytes.substr(0, split);
  std::string_view envelope = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  try {
    verify_and_decode_manifest(manifest, envelope);
    __builtin_trap();  // nothing here carries a real signature
  } catch (const ManifestSignatureError&) {
  }
  try {
    Json decoded = decode_manifest_json(manifest);
    parse_authenticated_msi_candidate(decoded, ProductVersion{0, 0, 1});
  } catch (const ManifestSignatureError&) {
  } catch (const UpdateError&) {
  }
  return 0;
}
