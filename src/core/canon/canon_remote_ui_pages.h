#pragma once

// Reading Canon Remote UI pages: page tests, links and forms, the meta refresh, the hidden
// token, the imageRUNNER address-lists link, model detection, address-list ids, file names and
// formats. Pure functions over page text.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr const char* UNKNOWN_CANON_MODEL = "Unknown Canon model";

// Page tests.
bool looks_like_remote_ui(std::string_view text);
bool is_login_limit_page(std::string_view text);
bool is_session_usable(std::string_view text);
bool is_login_rejected(long status, std::string_view text);
bool is_address_lists_page(long status, std::string_view text);

// An "a" element: its href and its text pieces joined by spaces, trimmed.
struct HtmlLink {
  std::string href;
  std::string text;
};

// Every "a" element with an href, in document order (HTML parser).
std::vector<HtmlLink> html_links(std::string_view html);
// Every form's action attribute, in document order (HTML parser).
std::vector<std::string> html_form_actions(std::string_view html);
// The text of the first title element, or empty (HTML parser).
std::string html_title(std::string_view html);

// The href of the first link whose href, a space and its text, lower-cased, contain every term.
std::optional<std::string> find_link(const std::vector<HtmlLink>& links, const std::vector<std::string_view>& terms);

// The target of the first meta tag that mentions "refresh" and whose content holds "url=":
// the text after "url=" up to the first ";", trimmed. Unresolved.
std::optional<std::string> meta_refresh_target(std::string_view html);

// The login address on a page: the first link mentioning "login", else the first form action
// containing "login" or "auth"; unresolved. nullopt when neither.
std::optional<std::string> login_reference(std::string_view html);

// The value of the hidden input named Token, empty when there is none.
std::string hidden_token(std::string_view html);

// The imageRUNNER address-lists link in a page (menu_obj entries or a quoted
// asubinex.cgi?AMOD=2 address); unresolved.
std::optional<std::string> address_lists_reference(std::string_view html);

// The model name shown on a page, at most 120 characters, or UNKNOWN_CANON_MODEL.
std::string detect_canon_model_name(std::string_view html);

// The imageRUNNER address-list id for an entry's address list: "11" for One-Touch, "12" for
// Admin, a number 1 to 12, else `last_id`.
std::string canon_address_list_id(std::string_view address_list, std::string_view last_id);

// "csv", "ldif", another extension, or "" when neither the file name nor the content tells.
std::string detect_address_book_format(std::string_view filename, std::string_view content);

// "canon_{host}_{YYYYMMDD_HHMMSS}_{filename}" with the host's unsafe characters replaced.
std::string canon_backup_filename(std::string_view host, const std::tm& local_time, std::string_view filename);

// The export's file name: the Content-Disposition filename's base name, else the URL path's last
// segment when it holds a dot, else "address_book.bin".
std::string canon_export_filename(const std::optional<std::string>& content_disposition, std::string_view url);

}  // namespace quorvan
