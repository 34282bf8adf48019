#pragma once

// Ricoh Web Image Monitor: fixed paths, form bodies and pure readers of its pages and answers
// (no I/O).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/bounded_http.h"
#include "core/strict_json.h"

namespace quorvan {

// One start tag: lower-cased tag name and its attributes in order (names lower-cased, values
// with HTML entities decoded, `quote` the quoting character or 0 when unquoted).
struct HtmlAttribute {
  std::string name;
  std::string value;
  char quote = 0;
  bool has_value = false;
};
struct HtmlTag {
  std::string name;
  std::vector<HtmlAttribute> attributes;
  bool closing = false;
  std::size_t begin = 0;  // offset of '<'
  std::size_t end = 0;    // offset just past '>'
  const HtmlAttribute* attribute(std::string_view name) const;
};

// Every tag of `html` in order; comments, doctype and the contents of script and style elements
// are skipped as text.
std::vector<HtmlTag> scan_html_tags(std::string_view html);

// Decodes character references (&amp; &#39; &#x27; and the common named ones).
std::string decode_html_entities(std::string_view text);

// The page token: the value (quoted digits) of the first tag whose name attribute "wimToken"
// comes before its value; only when none, the first tag with the value first.
std::optional<std::string> find_wim_token(std::string_view html);

// The digits of the first tag with name="entryIndexIn" and value="<digits>" (double quotes).
std::optional<std::string> find_entry_index_input(std::string_view html);

// Largest five-digit number that follows "entryIndex" after any run of non-digits, plus one,
// zero-padded to at least five digits; "00001" when there is none.
std::string next_free_entry_index(std::string_view html);

// Zero-pads decimal text to at least five digits.
std::string pad_entry_index(std::string_view index);

// Reads an array literal in JSON syntax whose strings may also be single-quoted. With
// `keywords`, bare true, false and null are values; without, they are errors. Nesting deeper
// than 64 levels is refused. Throws ValueError when the text is not such a literal.
Json read_array_literal(std::string_view text, bool keywords = true);

// The entry list answer: trimmed; a leading "/*" comment cut up to the first "[". Entries with at
// least four elements: (index text of element 2, name element 3). Throws ValueError if unreadable.
struct WimListEntry {
  std::string index;
  std::string name;
};
std::vector<WimListEntry> read_entry_list(std::string_view body);

// True when a wizard step answered exactly [14].
bool is_step_accepted(std::string_view body);

// The confirmation answer: [14], or rows whose first row names this index and entry name.
bool is_confirmation_accepted(std::string_view body, std::string_view entry_index, std::string_view entry_name);

// Values of the inputs with these names (last one wins; absent = empty).
std::vector<std::string> input_values(std::string_view html, const std::vector<std::string>& names);

// The read-back page holds the requested entry name, SMB path and user (Unicode case folding).
bool is_saved_destination(std::string_view html, std::string_view entry_name, std::string_view smb_path,
                          std::string_view username);

// Fields of the form whose name attribute is `form_name` (any case): named inputs except
// file/submit/button, checkboxes and radios only when checked; a later name replaces the value
// of an earlier one. nullopt when there is no such form.
std::optional<HttpFields> page_form_fields(std::string_view html, std::string_view form_name);

// The bare file name of the first DownloadFile('...') call, "address_book.udf" when its last
// path component is empty; nullopt when there is no such call.
std::optional<std::string> find_download_file_name(std::string_view html);

// The last path component of a Content-Disposition filename, or nullopt.
std::optional<std::string> content_disposition_filename(std::string_view header);

// A file name from a device made safe to place after a fixed prefix in a local folder: only its
// last component (either slash), control characters replaced by "_", at most 200 bytes.
std::string safe_device_file_name(std::string_view name);

// Page text without tags: script and style removed with their contents, every other tag a space,
// white space collapsed and trimmed.
std::string visible_page_text(std::string_view html);

// "Failed to restore (the) address book(.)" in the text, with a capital first letter; else nullopt.
std::optional<std::string> find_restore_failure(std::string_view visible_text);

// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

inline constexpr const char* WIM_LOGIN_FORM_PATH = "/web/guest/en/websys/webArch/authForm.cgi";
inline constexpr const char* WIM_LOGIN_REDIRECT = "/web/guest/en/websys/webArch/mainFrame.cgi";
inline constexpr const char* WIM_LOGIN_PATH = "/web/guest/en/websys/webArch/login.cgi";
inline constexpr const char* WIM_LOGOUT_PATH = "/web/guest/en/websys/webArch/logout.cgi";
inline constexpr const char* WIM_ADDRESS_DIR = "/web/entry/en/address/";
inline constexpr const char* WIM_ADDRESS_LIST_PATH = "/web/entry/en/address/adrsList.cgi";

// The log-in form body: wimToken, userid_work, userid (Base64), password_work, password
// (Base64), open.
HttpFields wim_login_fields(std::string_view token, std::string_view user, std::string_view password);

// Whether the answer to the log-in post means the device accepted it: a 302 that stays on
// `origin` and does not lead back to the form (authform, login.cgi), or a 200 page that does not
// mention them.
bool is_wim_login_accepted(const HttpResponse& response, std::string_view origin);

}  // namespace quorvan
