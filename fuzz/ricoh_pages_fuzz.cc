// max_len: 1048576
// Any bytes as Ricoh Web Image Monitor pages and answers: tags, entities, the token and index
// finders, array literals and the entry list, the wizard answers, forms, download names,
// Content-Disposition, visible text and the restore failure. None may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ricoh/ricoh_wim_pages.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const HtmlTag& tag : scan_html_tags(bytes))
    if (tag.name.empty() && !tag.closing) __builtin_trap();
  decode_html_entities(bytes);
  find_wim_token(bytes);
  if (auto index = find_entry_index_input(bytes))
    for (char c : *index)
      if (c < '0' || c > '9') __builtin_trap();
  if (next_free_entry_index(bytes).size() < 5) __builtin_trap();
  for (bool keywords : {true, false}) {
    try {
      Json value = read_array_literal(bytes, keywords);
      if (!value.is_array()) __builtin_trap();
    } catch (const ValueError&) {
    }
  }
  try {
    read_entry_list(bytes);
  } catch (const ValueError&) {
  }
  is_step_accepted(bytes);
  is_confirmation_accepted(bytes, "00001", "Scan");
  input_values(bytes, {"entryNameIn", "folderPathNameIn"});
  page_form_fields(bytes, "form1");
  if (auto name = find_download_file_name(bytes); name && name->find('/') != std::string::npos) __builtin_trap();
  if (auto name = content_disposition_filename(bytes)) {
    std::string safe = safe_device_file_name(*name);
    if (safe.empty() || safe.size() > 200 || safe.find_first_of("/\\") != std::string::npos) __builtin_trap();
  }
  std::string text = visible_page_text(bytes);
  if (auto failure = find_restore_failure(text); failure && failure->size() > text.size()) __builtin_trap();
  return 0;
}
