/*
 * Reads what the program needs from Remote UI pages: login state, links, tokens, the model name
 * and the address-list page, plus names for exported files. Links, form actions and titles come
 * from the HTML parser library; tag attributes and script calls are found by scanning the text,
 * which also works on broken markup. The scanners search a lower-cased copy and cut results out of
 * the original at the same offsets, so values keep their case. The functions hold no state between
 * calls, and most lookups answer nullopt or an empty value when nothing fits.
 */
#include "core/canon/canon_remote_ui_pages.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "core/canon/ascii_text.h"
#include "core/unicode_text.h"
#include "platform/html_parser_library.h"

namespace quorvan {
namespace {

bool contains(std::string_view text, std::string_view term) { return text.find(term) != std::string_view::npos; }

// Bytes from 0x80 up count as word characters, so a model prefix right after an accented letter is
// not taken for a word start.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || is_ascii_space(c);
}

// ---- HTML parser --------------------------------------------------------------------------

const HtmlParserLibrary& xml() { return html_parser_library(); }

struct DocumentFree {
  void operator()(xmlDoc* document) const { xml().xmlFreeDoc(document); }
};
using HtmlDocument = std::unique_ptr<xmlDoc, DocumentFree>;

// Empty input gives null, and callers test for it. The options let the parser recover from broken
// markup, keep it quiet and forbid network access.
HtmlDocument parse_html(std::string_view html) {
  int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  if (html.empty()) return nullptr;
  return HtmlDocument(xml().htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
}

// Visits elements in document order, a parent before its children.
void walk_elements(xmlNode* node, const std::function<bool(xmlNode*)>& visit) {
  for (; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && !visit(node)) return;
    walk_elements(node->children, visit);
  }
}

// `name` must be lower-case, as the element's name is lowered before the comparison.
bool element_is(xmlNode* node, const char* name) {
  return node->name && ascii_lower(reinterpret_cast<const char*>(node->name)) == name;
}

// An attribute that is present without a value gives an empty string; nullopt means it is absent.
// The library allocates the value, so it is copied before it is released.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
  for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
    if (!attr->name || ascii_lower(reinterpret_cast<const char*>(attr->name)) != name) continue;
    xmlChar* value = xml().xmlNodeListGetString(node->doc, attr->children, 1);
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xml().free_string(value);
    return out;
  }
  return std::nullopt;
}

void collect_text(xmlNode* node, std::vector<std::string>& pieces) {
  for (; node; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      std::string piece = strip_unicode_space(node->content ? reinterpret_cast<const char*>(node->content) : "");
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    collect_text(node->children, pieces);
  }
}

std::string element_text(xmlNode* node) {
  std::vector<std::string> pieces;
  // Starts at the children because collect_text also follows next siblings; started at the element
  // itself, it would take in the text behind it.
  collect_text(node->children, pieces);
  std::string out;
  for (const auto& piece : pieces) out += (out.empty() ? "" : " ") + piece;
  return out;
}

// ---- tag scanning ---------------------------------------------------------------------------

struct TagAttribute {
  std::string name;  // lower-case
  std::string value;
  bool quoted = false;
};

// The attributes of a tag's text (from after the element name up to ">").
std::vector<TagAttribute> tag_attributes(std::string_view tag) {
  std::vector<TagAttribute> attributes;
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < tag.size() && (is_ascii_space(tag[pos]) || tag[pos] == '/')) ++pos;
  };
  while (true) {
    skip_space();
    if (pos >= tag.size()) break;
    std::size_t start = pos;
    while (pos < tag.size() && !is_ascii_space(tag[pos]) && tag[pos] != '=' && tag[pos] != '/') ++pos;
    TagAttribute attribute{ascii_lower(tag.substr(start, pos - start)), "", false};
    // Remembered so that an attribute without "=" gives back the white space it skipped while
    // looking for one.
    std::size_t after_name = pos;
    while (pos < tag.size() && is_ascii_space(tag[pos])) ++pos;
    if (pos < tag.size() && tag[pos] == '=') {
      ++pos;
      while (pos < tag.size() && is_ascii_space(tag[pos])) ++pos;
      if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
        char quote = tag[pos++];
        std::size_t end = tag.find(quote, pos);
        // A missing closing quote lets the value run to the end of the tag text. This also happens
        // when a quoted value contains ">", since scan_tags ends the tag there.
        if (end == std::string_view::npos) end = tag.size();
        attribute.value = std::string(tag.substr(pos, end - pos));
        attribute.quoted = true;
        pos = end < tag.size() ? end + 1 : end;
      } else {
        std::size_t value_start = pos;
        while (pos < tag.size() && !is_ascii_space(tag[pos]) && tag[pos] != '>') ++pos;
        attribute.value = std::string(tag.substr(value_start, pos - value_start));
      }
    } else {
      pos = after_name;
    }
    if (start == pos) ++pos;
    // A stray "=" yields an empty name; its value has been consumed and is dropped with it.
    if (!attribute.name.empty()) attributes.push_back(std::move(attribute));
  }
  return attributes;
}

// Calls `visit` with the text of every tag named `name` (any case), from after the name up to
// the next ">", until it answers false.
void scan_tags(std::string_view html, std::string_view name, const std::function<bool(std::string_view)>& visit) {
  // `name` must be lower-case, since the search runs on the lowered copy.
  std::string lower = ascii_lower(html);
  std::string opening = "<" + std::string(name);
  std::size_t pos = 0;
  while ((pos = lower.find(opening, pos)) != std::string::npos) {
    std::size_t start = pos + opening.size();
    pos = start;
    // The element name has to end here, so a search for "meta" does not stop at a "metadata" tag.
    if (start < lower.size() && !is_ascii_space(lower[start]) && lower[start] != '>' && lower[start] != '/') continue;
    std::size_t end = lower.find('>', start);
    // An unclosed last tag runs to the end of the page.
    if (end == std::string::npos) end = lower.size();
    if (!visit(html.substr(start, end - start))) return;
    // An opening inside this tag's text is not a tag of its own (and scanning it again would
    // make a page of unclosed tags cost the square of its size).
    pos = end;
  }
}

// The first of several attributes with the same name wins.
std::optional<std::string> find_attribute(const std::vector<TagAttribute>& attributes, std::string_view name) {
  for (const auto& attribute : attributes)
    if (attribute.name == name) return attribute.value;
  return std::nullopt;
}

// A quoted JavaScript string at `pos` (after white space); advances past it.
std::optional<std::string> quoted_argument(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
  // On failure `pos` may already stand behind the white space, so callers give up on that call and
  // do not retry. A backslash does not escape a quote: the string ends at the next quote of the
  // same kind.
  if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
  char quote = text[pos];
  std::size_t end = text.find(quote, pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(pos + 1, end - pos - 1));
  pos = end + 1;
  return value;
}

struct MenuEntry {
  std::string label;
  std::string link;
};

// Collects the label and link of calls such as menu_obj("Address Lists", "/list.cgi"). `pos` moves
// just past the word and `at` reads ahead, so a malformed call is skipped without losing the ones
// after it.
std::vector<MenuEntry> menu_entries(std::string_view html) {
  std::vector<MenuEntry> entries;
  std::string lower = ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find("menu_obj", pos)) != std::string::npos) {
    pos += 8;
    std::size_t at = pos;
    while (at < html.size() && is_ascii_space(html[at])) ++at;
    if (at >= html.size() || html[at] != '(') continue;
    ++at;
    auto label = quoted_argument(html, at);
    if (!label) continue;
    while (at < html.size() && is_ascii_space(html[at])) ++at;
    if (at >= html.size() || html[at] != ',') continue;
    ++at;
    auto link = quoted_argument(html, at);
    if (!link) continue;
    entries.push_back({*label, *link});
  }
  return entries;
}

// The first run that starts with `word` (any case) and runs up to "<" or a line end.
std::optional<std::string> text_from_word(std::string_view html, const std::string& lower, std::string_view word) {
  // `lower` must be the lowered copy of the same page, because the position found in it is used to
  // cut `html`. `word` has to be lower-case.
  std::size_t pos = lower.find(word);
  if (pos == std::string::npos) return std::nullopt;
  std::size_t end = html.find_first_of("<\r\n", pos);
  if (end == std::string_view::npos) end = html.size();
  return std::string(html.substr(pos, end - pos));
}

// "Canon" followed by white space and a run of letters, digits, hyphens and white space.
std::optional<std::string> canon_followed_by_model(std::string_view html) {
  std::size_t pos = 0;
  while ((pos = html.find("Canon", pos)) != std::string_view::npos) {
    std::size_t at = pos + 5;
    pos = at;
    // White space must follow directly, so "Canon-like" is passed over and the search goes on.
    if (at >= html.size() || !is_ascii_space(html[at])) continue;
    while (at < html.size() && is_model_char(html[at])) ++at;
    return std::string(html.substr(pos - 5, at - (pos - 5)));
  }
  return std::nullopt;
}

// The run of letters, digits, hyphens and white space after "Device", white space, "Name" and
// a run of other characters.
std::optional<std::string> device_name_value(std::string_view html) {
  std::size_t pos = 0;
  while ((pos = html.find("Device", pos)) != std::string_view::npos) {
    std::size_t at = pos + 6;
    pos = at;
    std::size_t spaces = at;
    while (at < html.size() && is_ascii_space(html[at])) ++at;
    if (at == spaces || html.substr(at, 4) != "Name") continue;
    at += 4;
    std::size_t others = at;
    while (at < html.size() && !is_model_char(html[at])) ++at;
    // At least one separator is needed: "Device Name: MF743" gives " MF743", which
    // detect_canon_model_name trims, while "Device Name MF743" gives nothing.
    if (at == others || at >= html.size()) continue;
    std::size_t start = at;
    while (at < html.size() && is_model_char(html[at])) ++at;
    return std::string(html.substr(start, at - start));
  }
  return std::nullopt;
}

// MF, C or IR (any case) at a word start, an optional hyphen or space, then a digit.
bool has_model_number(std::string_view text) {
  // "iR-ADV C5535" passes through its second word: after "ir" and the hyphen comes a letter, but
  // "c" at a word start is followed by 5. "basic5" fails, as its "c" stands inside a word.
  std::string lower = ascii_lower(text);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (i > 0 && is_word_char(lower[i - 1])) continue;
    for (std::string_view prefix : {"mf", "c", "ir"}) {
      if (lower.compare(i, prefix.size(), prefix) != 0) continue;
      std::size_t at = i + prefix.size();
      if (at < lower.size() && (lower[at] == '-' || lower[at] == ' ')) ++at;
      if (at < lower.size() && is_digit(lower[at])) return true;
    }
  }
  return false;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      // The blank is held back until another character follows, so leading and trailing white
      // space vanish: " A  B " becomes "A B".
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::u32string points = decode_utf8(text);
  // An empty result for non-empty text means it could not be decoded, so the cut is made by bytes
  // instead. Otherwise counting code points keeps a multi-byte character from being split.
  if (points.empty() && !text.empty()) return std::string(text.substr(0, count));
  if (points.size() > count) points.resize(count);
  return encode_utf8(points);
}

}  // namespace

bool looks_like_remote_ui(std::string_view text) {
  std::string lower = ascii_lower(text);
  return contains(lower, "canon") || contains(lower, "remote ui") || contains(lower, "imagerunner") ||
         contains(lower, "imageclass");
}

bool is_login_limit_page(std::string_view text) {
  std::string lower = ascii_lower(text);
  return contains(lower, "maximum number of users") && contains(lower, "login");
}

bool is_session_usable(std::string_view text) {
  // Comes first because a login-limit page may also carry the Remote UI words that would pass the
  // test below.
  if (is_login_limit_page(text)) return false;
  std::string lower = ascii_lower(text);
  if (contains(lower, "remote ui") && (contains(lower, "portal") || contains(lower, "address book"))) return true;
  // UserType: "2", with or without quotes round UserType.
  std::size_t pos = 0;
  // Looks at each mention in turn: UserType: "1" does not settle the answer, and a later UserType:
  // "2" still makes the session usable.
  while ((pos = text.find("UserType", pos)) != std::string_view::npos) {
    std::size_t at = pos + 8;
    pos = at;
    if (at < text.size() && text[at] == '"') ++at;
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') continue;
    ++at;
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    if (text.substr(at, 3) == "\"2\"") return true;
  }
  return false;
}

// A status other than 200 or 302 is a rejection whatever the body says; with those two the wording
// of the page decides.
bool is_login_rejected(long status, std::string_view text) {
  if (status != 200 && status != 302) return true;
  std::string lower = ascii_lower(text);
  return contains(lower, "login failed") || contains(lower, "incorrect") || contains(lower, "authentication error");
}

// Client-error statuses are accepted too, as long as the page carries the expected text.
bool is_address_lists_page(long status, std::string_view text) {
  return status < 500 && contains(ascii_lower(text), "import/export address lists");
}

// Links come in document order, which matters because find_link returns the first match. Anchors
// without an href are left out; one with an empty href is kept.
std::vector<HtmlLink> html_links(std::string_view html) {
  std::vector<HtmlLink> links;
  HtmlDocument document = parse_html(html);
  if (!document) return links;
  walk_elements(xml().xmlDocGetRootElement(document.get()), [&](xmlNode* node) {
    if (element_is(node, "a"))
      if (auto href = attribute(node, "href")) links.push_back({*href, element_text(node)});
    return true;
  });
  return links;
}

std::vector<std::string> html_form_actions(std::string_view html) {
  std::vector<std::string> actions;
  HtmlDocument document = parse_html(html);
  if (!document) return actions;
  walk_elements(xml().xmlDocGetRootElement(document.get()), [&](xmlNode* node) {
    if (element_is(node, "form"))
      if (auto action = attribute(node, "action")) actions.push_back(*action);
    return true;
  });
  return actions;
}

std::string html_title(std::string_view html) {
  std::string title;
  HtmlDocument document = parse_html(html);
  if (!document) return title;
  walk_elements(xml().xmlDocGetRootElement(document.get()), [&](xmlNode* node) {
    if (!element_is(node, "title")) return true;
    xmlChar* content = xml().xmlNodeGetContent(node);
    title = content ? reinterpret_cast<const char*>(content) : "";
    xml().free_string(content);
    return false;
  });
  return title;
}

// Terms must be lower-case. They may be spread over address and text, and an empty term list
// matches the first link.
std::optional<std::string> find_link(const std::vector<HtmlLink>& links, const std::vector<std::string_view>& terms) {
  for (const auto& link : links) {
    // The space keeps a one-word term from matching across the end of the address and the start of
    // the text.
    std::string haystack = to_lower(link.href + " " + link.text);
    bool all = true;
    for (std::string_view term : terms) all = all && contains(haystack, term);
    if (all) return link.href;
  }
  return std::nullopt;
}

std::optional<std::string> meta_refresh_target(std::string_view html) {
  std::optional<std::string> target;
  scan_tags(html, "meta", [&](std::string_view tag) {
    // A cheap test before the attributes are parsed; tags without "refresh" are skipped.
    if (!contains(ascii_lower(tag), "refresh")) return true;
    std::optional<std::string> content = find_attribute(tag_attributes(tag), "content");
    if (!content) return true;
    std::size_t at = ascii_lower(*content).find("url=");
    if (at == std::string::npos) return true;
    // "0; URL=/Login.html" gives "/Login.html": the offset comes from the lowered copy but the
    // text from the original, so the path keeps its case. A further ";" ends the target.
    std::string rest = content->substr(at + 4);
    rest = rest.substr(0, rest.find(';'));
    target = std::string(trim_ascii(rest));
    return false;
  });
  return target;
}

// A link that mentions login is preferred. Form actions are the second choice, and for them "auth"
// is enough as well.
std::optional<std::string> login_reference(std::string_view html) {
  if (auto link = find_link(html_links(html), {"login"})) return link;
  for (const std::string& action : html_form_actions(html)) {
    std::string lower = ascii_lower(action);
    if (contains(lower, "login") || contains(lower, "auth")) return action;
  }
  return std::nullopt;
}

std::string hidden_token(std::string_view html) {
  std::string token;
  scan_tags(html, "input", [&](std::string_view tag) {
    std::vector<TagAttribute> attributes = tag_attributes(tag);
    for (const auto& attribute : attributes) {
      // The name has to be quoted and equal "token" in any case. The first such input ends the
      // scan even if it has no value, so an empty result can mean either no token field or an
      // empty one.
      if (attribute.name != "name" || !attribute.quoted || ascii_lower(attribute.value) != "token") continue;
      token = find_attribute(attributes, "value").value_or("");
      return false;
    }
    return true;
  });
  return token;
}

// Tries the surest evidence first: a menu entry labelled exactly "address lists", then a label
// containing those words with the expected script in its link, and last a quoted address anywhere
// in the page.
std::optional<std::string> address_lists_reference(std::string_view html) {
  std::vector<MenuEntry> entries = menu_entries(html);
  for (const auto& entry : entries)
    if (ascii_lower(entry.label) == "address lists") return entry.link;
  for (const auto& entry : entries)
    if (contains(ascii_lower(entry.label), "address lists") && contains(ascii_lower(entry.link), "asubinex.cgi"))
      return entry.link;
  std::string lower = ascii_lower(html);
  std::size_t pos = 0;
  // The quotes around each mention, found once for the whole page rather than once per mention.
  std::size_t open = std::string::npos;
  std::size_t scanned = 0;
  std::size_t close = 0;
  bool close_known = false;
  while ((pos = lower.find("asubinex.cgi?amod=2", pos)) != std::string::npos) {
    // Searches just the stretch since the previous mention; if it has no quote, the earlier `open`
    // remains the nearest one. For "/x/asubinex.cgi?amod=2&p=1" in quotes, `open` is the quote
    // before "/x" and `close` the one after "p=1", so the whole address is returned.
    std::size_t before = std::string_view(lower).substr(scanned, pos - scanned).rfind('"');
    if (before != std::string_view::npos) open = scanned + before;
    scanned = pos;
    // The closing quote is looked up again only when the known one lies before this mention.
    if (!close_known || (close != std::string::npos && close < pos)) {
      close = lower.find('"', pos);
      close_known = true;
    }
    pos += 1;
    // With no quote after this mention there can be none after a later one.
    if (close == std::string::npos) break;
    if (open == std::string::npos) continue;
    return std::string(html.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

std::string detect_canon_model_name(std::string_view html) {
  std::string lower = ascii_lower(html);
  // In order of preference; the first candidate that passes the plausibility test below is the
  // answer. A title such as "Portal" names no device and fails it, so the page text gets its turn.
  std::vector<std::optional<std::string>> candidates = {
      collapse_whitespace(html_title(html)),
      text_from_word(html, lower, "imagerunner"),
      text_from_word(html, lower, "imageclass"),
      canon_followed_by_model(html),
      device_name_value(html),
  };
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string text(trim_ascii(*candidate));
    if (text.empty()) continue;
    std::string candidate_lower = ascii_lower(text);
    if (contains(candidate_lower, "canon") || contains(candidate_lower, "image") || has_model_number(text))
      return first_code_points(text, 120);
  }
  return UNKNOWN_CANON_MODEL;
}

// Words win over digits, so "One-Touch 2" is 11. Otherwise the first run of digits decides: "List
// 07" gives "7", while "List 15" is out of range and gives `last_id`, as does text without digits.
std::string canon_address_list_id(std::string_view address_list, std::string_view last_id) {
  std::string value = ascii_lower(trim_ascii(address_list));
  if (contains(value, "one") && contains(value, "touch")) return "11";
  if (contains(value, "admin")) return "12";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_digit(value[i])) continue;
    std::size_t end = i;
    while (end < value.size() && is_digit(value[end])) ++end;
    // Two digits at most, which also keeps std::stoi from overflowing on a long run.
    if (end - i <= 2) {
      int number = std::stoi(value.substr(i, end - i));
      if (number >= 1 && number <= 12) return std::to_string(number);
    }
    break;
  }
  return std::string(last_id);
}

std::string detect_address_book_format(std::string_view filename, std::string_view content) {
  std::string name(filename);
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // The file name has priority over the content: "book.CSV" gives "csv". A leading dot, as in
  // ".ldif", or a trailing one does not count as an extension, and the first 256 bytes are
  // examined instead.
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return ascii_lower(name.substr(dot + 1));
  std::string head = ascii_lower(content.substr(0, 256));
  if (contains(head, ",")) return "csv";
  if (contains(head, "dn:") || contains(head, "objectclass:")) return "ldif";
  return "";
}

// Each run of characters outside the allowed set becomes one underscore, so "[fe80::1]" turns into
// "_fe80_1_". `filename` is appended unchanged and must already be a bare name, such as
// canon_export_filename returns.
std::string canon_backup_filename(std::string_view host, const std::tm& local_time, std::string_view filename) {
  std::string safe_host;
  bool in_run = false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '.' || c == '-';
    if (ok) {
      safe_host += c;
      in_run = false;
    } else if (!in_run) {
      safe_host += '_';
      in_run = true;
    }
  }
  char stamp[32];
  // std::tm counts years from 1900 and months from 0. The fixed widths make names with the same
  // host sort by time.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", local_time.tm_year + 1900, local_time.tm_mon + 1,
                local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  return "canon_" + safe_host + "_" + stamp + "_" + std::string(filename);
}

// Prefers the name in the header, then the last path segment of the URL if it contains a dot, then
// a fixed name. Directory parts are cut at either kind of slash and "." and ".." are refused, so
// the result is a plain file name.
std::string canon_export_filename(const std::optional<std::string>& content_disposition, std::string_view url) {
  auto base_name = [](std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  };
  if (content_disposition) {
    std::string lower = ascii_lower(*content_disposition);
    std::size_t pos = 0;
    while ((pos = lower.find("filename", pos)) != std::string::npos) {
      std::size_t at = pos + 8;
      pos = at;
      while (at < lower.size() && is_ascii_space(lower[at])) ++at;
      // Passes over the extended form "filename*=", where "*" follows the word, and goes on to a
      // plain "filename=" behind it.
      if (at >= lower.size() || lower[at] != '=') continue;
      ++at;
      while (at < lower.size() && is_ascii_space(lower[at])) ++at;
      std::string value;
      if (at < lower.size() && lower[at] == '"') {
        std::size_t end = content_disposition->find('"', at + 1);
        value = content_disposition->substr(at + 1, (end == std::string::npos ? lower.size() : end) - at - 1);
      } else {
        std::size_t end = content_disposition->find(';', at);
        value = std::string(trim_ascii(std::string_view(*content_disposition).substr(
            at, (end == std::string::npos ? lower.size() : end) - at)));
      }
      std::string name = base_name(value);
      if (!name.empty() && name != "." && name != "..") return name;
      // The first plain "filename=" settles the header's part; if its value is unusable, the URL
      // is tried next.
      break;
    }
  }
  std::string path(url.substr(0, url.find_first_of("?#")));
  std::size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    // Scheme and host are removed, since a host name with dots would otherwise pass for a file
    // name when the URL has no path.
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  std::string last = base_name(path);
  if (last.find('.') != std::string::npos && last != "." && last != "..") return last;
  return "address_book.bin";
}

}  // namespace quorvan
