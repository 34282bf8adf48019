// max_len: 1048576
// Any bytes as Canon Remote UI pages: the page tests, links, forms, title, meta refresh, token,
// address-lists link, model detection and profile choice. None may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canon/canon_model_profiles.h"
#include "core/canon/canon_remote_ui_pages.h"
#include "core/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const auto profiles = load_canon_model_profiles();
  looks_like_remote_ui(bytes);
  is_login_limit_page(bytes);
  is_session_usable(bytes);
  is_login_rejected(200, bytes);
  is_address_lists_page(200, bytes);
  auto links = html_links(bytes);
  find_link(links, {"address", "list"});
  html_form_actions(bytes);
  html_title(bytes);
  meta_refresh_target(bytes);
  login_reference(bytes);
  hidden_token(bytes);
  address_lists_reference(bytes);
  std::string model = detect_canon_model_name(bytes);
  auto length = code_point_length(model);
  if (length && *length > 120) __builtin_trap();
  select_canon_profile(model, profiles);
  select_canon_profile(bytes.substr(0, 4096), profiles);
  canon_address_list_id(bytes.substr(0, 64), "1");
  return 0;
}
