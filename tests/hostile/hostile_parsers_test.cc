// Every parser of outside bytes, fed adversarial input at its byte cap on a thread with a small
// stack: a recursive or backtracking reader overflows the stack and crashes the test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/canon/canon_address_book_entry.h"
#include "core/canon/canon_ldif_address_book.h"
#include "core/canon/canon_model_profiles.h"
#include "core/canon/canon_remote_ui_pages.h"
#include "core/device/http_text.h"
#include "core/machine_center/machine_center_client.h"
#include "core/pantum/pantum_address_book.h"
#include "core/pantum/pantum_health.h"
#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "core/provisioning/ipp_everywhere_probe.h"
#include "core/provisioning/script_contract.h"
#include "core/provisioning/script_error.h"
#include "core/ricoh/ricoh_wim_pages.h"
#include "core/scanner/printer_identity.h"
#include "core/settings.h"
#include "core/json_nesting.h"
#include "core/strict_json.h"
#include "core/updates/update_manifest.h"
#include "hostile/small_stack.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::run_on_small_stack;

// Builds the large inputs. The space is reserved once, so megabytes of short pieces do not cause
// repeated copying; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out.append(piece);
  return out;
}

// A complete document nested `levels` deep: arrays, objects or both alternating.
std::string nested_json(std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
  // The brackets balance, so depth is the only thing wrong with the text: two levels give [[0]],
  // and with `{"k":` and `}` they give {"k":{"k":0}}.
  return repeat(open, levels) + "0" + repeat(close, levels);
}

std::string deep_mixed_json(std::size_t levels) {
  // One repetition opens an object and an array, hence the halving: 4 levels give
  // {"a":[{"a":[0]}]}. An odd number is rounded down.
  return repeat(R"({"a":[)", levels / 2) + "0" + repeat("]}", levels / 2);
}

// Standard Base64 of `bytes`, for pages that carry Base64 text.
std::string base64(std::string_view bytes) { return base64_encode(bytes); }

// What the call threw, or "" when it returned.
std::string thrown_message(const std::function<void()>& call) {
  // An empty result can also come from an exception with an empty message; the callers compare
  // with non-empty texts, so a call that returns fails them.
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

struct Case {
  const char* name;
  std::function<void()> check;
};

// Runs the checks one by one, with the case's name attached to failures. A failed ASSERT inside a
// check leaves that lambda alone, and the cases after it still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_small_stack(c.check);
  }
}

// Tests both sides of the limit, at MAX_JSON_NESTING and one level more, and then depths far
// beyond it. Accepted values are also written out again, because a recursive writer would need as
// much stack as a recursive reader.
TEST(HostileJson, NestingIsRefusedAtAnyDepthBeyondTheLimitAndAcceptedUpToIt) {
  struct Depth {
    std::string text;
    bool accepted;
  };
  const std::vector<Depth> depths = {
      {nested_json(MAX_JSON_NESTING), true},
      {nested_json(MAX_JSON_NESTING, R"({"k":)", "}"), true},
      {nested_json(MAX_JSON_NESTING + 1), false},
      {nested_json(MAX_JSON_NESTING + 1, R"({"k":)", "}"), false},
      {nested_json(100000), false},
      {nested_json(100000, R"({"k":)", "}"), false},
      {deep_mixed_json(100000), false},
      {repeat("[", 2 * 1024 * 1024), false},  // unterminated, at the version list's cap
  };
  for (const Depth& depth : depths) {
    // Names the case by its first 16 characters and its size, as the whole text can be megabytes
    // long.
    SCOPED_TRACE(depth.text.substr(0, 16) + "... " + std::to_string(depth.text.size()) + " bytes");
    run_on_small_stack([&] {
      // The limit must hold whether or not repeated keys are allowed.
      for (bool repeated_keys : {false, true}) {
        if (depth.accepted) {
          Json value = read_strict_json(depth.text, repeated_keys);
          // What is written at the greatest accepted depth must be readable again, so the writer
          // may not add a level of its own.
          EXPECT_EQ(read_strict_json(write_compact_json(value)), value);
          EXPECT_NO_THROW(write_state_json(value));
        } else {
          try {
            read_strict_json(depth.text, repeated_keys);
            ADD_FAILURE() << "accepted";
          } catch (const JsonReadError& error) {
            // Too much depth is reported as ordinary invalid JSON and not as a separate kind of
            // failure.
            EXPECT_EQ(error.failure(), JsonReadFailure::invalid_json);
          }
        }
      }
      // The loose reader is held to the same limit as the strict one.
      if (depth.accepted)
        EXPECT_NO_THROW(read_loose_json(depth.text));
      else
        EXPECT_THROW(read_loose_json(depth.text), JsonReadError);
    });
  }
}

// Each reader of outside JSON turns a document nested too deeply into its own invalid-answer
// message.
TEST(HostileJson, EveryReaderMapsTooDeepToItsInvalidAnswer) {
  // 100,000 brackets on each side of the 0 make 200,001 bytes. Readers with a smaller cap get the
  // text cut down to it below, so that they do not refuse it for its size.
  const std::string deep = nested_json(100000);
  const std::string deep_object = nested_json(60000, R"({"a":)", "}");
  TempDir dir;
  // The settings reader takes a path, so its document goes through a real file: 10,000 levels of
  // six bytes and the 0, or 60,001 bytes.
  std::filesystem::path settings_file = dir.write("settings.json", nested_json(10000, R"({"a":)", "}"));
  struct Reader {
    const char* name;
    std::function<void()> call;
    // The exact text the caller must see; a message from the JSON reader that leaks through would
    // differ.
    std::string message;
  };
  const std::vector<Reader> readers = {
      {"service request", [&] { decode_request(deep.substr(0, MAX_REQUEST_BYTES), "https://mc.example"); },
       "invalid_json"},
      {"service request object",
       [&] { decode_request(nested_json(10000, R"({"a":)", "}"), "https://mc.example"); }, "invalid_json"},
      {"service response", [&] { decode_response(deep.substr(0, MAX_RESPONSE_BYTES)); }, "invalid_json"},
      {"update manifest", [&] { decode_manifest_json(deep); }, "Authenticated manifest JSON is malformed."},
      {"signature envelope", [&] { verify_and_decode_manifest("{}", nested_json(4000)); },
       "Signature envelope is malformed."},
      {"script result", [&] { parse_script_result("ListDrivers", deep_object.substr(0, MAX_SCRIPT_OUTPUT_BYTES)); },
       "Embedded script returned an invalid result."},
      {"settings file", [&] { load_settings(settings_file, false); }, "Settings file is not valid JSON."},
      {"pantum address book",
       [&] {
         // The nesting is hidden inside Base64, so it appears only after decoding. Each repetition
         // opens an object and an array, so 30,000 of them are 60,000 levels.
         parse_pantum_address_book("SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" +
                                   base64(nested_json(30000, "{\"a\":[", "]}")) + "')");
       },
       "Pantum address book is not a JSON list"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    // The comparison fails both for a reader that accepts the document, since the message is then
    // empty, and for one that lets a different error out.
    run_on_small_stack([&] { EXPECT_EQ(thrown_message(reader.call), reader.message); });
  }
}

// Malformed status pages give an empty result, whereas a malformed address book throws
// PantumAddressBookError. Sizes are derived from the cap so that scanning costs show.
TEST(HostileDevicePages, PantumPagesAtTheirCap) {
  const std::size_t cap = MAX_PANTUM_PAGE_BYTES;
  run_cases({
      {"one long quoted run",
       [&] {
         // The prefix takes 32 characters, so subtracting 40 keeps the page 8 bytes under the cap.
         // The quote is never closed, so there is no field to return.
         std::string page = "SN.DATA.omProductName = new OM('" + std::string(cap - 40, 'A');
         EXPECT_TRUE(parse_pantum_status_fields(page).empty());
       }},
      {"a field of 100,000 Base64 characters",
       [&] {
         // "QUFB" is Base64 for "AAA": 25,000 copies are 100,000 characters and decode to 75,000
         // letters. A valid field of this length must be read in full.
         std::string page = "SN.DATA.omProductName = new OM('" + repeat("QUFB", 25000) + "')";
         auto fields = parse_pantum_status_fields(page);
         ASSERT_EQ(fields.size(), 1u);
         EXPECT_EQ(fields["omProductName"], std::string(75000, 'A'));
       }},
      {"thousands of near-fields",
       [&] {
         // Each piece starts like a real field but has no closing parenthesis after its quoted
         // text. A reader that searched to the end of the page from every start would take
         // quadratic time.
         std::string page = repeat("SN.DATA.omProductName = new OM('QUFB' SN.DATA.x=new  OM(", cap / 60);
         EXPECT_TRUE(parse_pantum_status_fields(page).empty());
       }},
      {"white space runs",
       [&] {
         // Blanks fill the gap between the name and the equals sign, and no value follows, so a
         // pattern that retries every split of the run would be very slow.
         std::string page = "SN.DATA.omProductName" + std::string(cap - 40, ' ') + "=";
         EXPECT_TRUE(parse_pantum_status_fields(page).empty());
       }},
      {"language file of open pairs",
       [&] { EXPECT_TRUE(parse_pantum_status_texts(repeat("['", cap / 2)).empty()); }},
      {"language file of long texts",
       [&] {
         // One pair is 217 characters, so dividing by 220 stays under the cap. The pairs are
         // closed properly, yet the result must be empty: texts of 200 characters are not taken
         // up.
         auto texts = parse_pantum_status_texts(repeat("['" + std::string(200, 'x') + "', 0x00000001],", cap / 220));
         EXPECT_TRUE(texts.empty());
       }},
      {"address book with deep Base64 brackets",
       [&] {
         // The bracket count is based on the address book's own limit, so it is the decoded text
         // that comes close to it; the Base64 form is about a third longer.
         EXPECT_THROW(parse_pantum_address_book("SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" +
                                                base64(std::string(MAX_PANTUM_ADDRESS_BOOK_BYTES - 2, '[')) + "')"),
                      PantumAddressBookError);
       }},
      {"address book without its end",
       [&] {
         // The Base64 text has no closing quote, so the reader must run to the end of the page and
         // then throw instead of using what it has.
         EXPECT_THROW(
             parse_pantum_address_book("SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" + std::string(cap, 'Q')),
             PantumAddressBookError);
       }},
  });
}

// Searches that find nothing return an empty or false result, while the array and entry list
// readers throw ValueError. Several cases place a real match after the filler, to show that the
// reader gets that far.
TEST(HostileDevicePages, RicohPagesAtTheirCap) {
  const std::size_t cap = MAX_DEVICE_TEXT_BYTES;
  run_cases({
      {"50,000-byte Content-Disposition",
       [] {
         // The limit is on the page and not on the name: all 50,000 characters must come back
         // uncut.
         auto name = content_disposition_filename("attachment; filename=\"" + std::string(50000, 'a') + "\"");
         ASSERT_TRUE(name);
         EXPECT_EQ(name->size(), 50000u);
       }},
      {"Content-Disposition of repeated filename= without a value",
       [] { EXPECT_FALSE(content_disposition_filename(repeat("filename=\";", 100000))); }},
      {"restore failure in a megabyte of near misses",
       [&] {
         // The phrase is 30 characters long and shares its beginning with the real message, so the
         // text is filled with partial matches.
         std::string text = repeat("failed to restore the address ", cap / 30);
         EXPECT_FALSE(find_restore_failure(text));
         // The message is found behind all the near misses. It is returned with a capital letter
         // although the page has it in lower case.
         EXPECT_EQ(find_restore_failure(text + "failed to restore address book."), "Failed to restore address book.");
       }},
      {"array literal nested 100,000 levels",
       [] { EXPECT_THROW(read_array_literal(std::string(100000, '[') + std::string(100000, ']')), ValueError); }},
      {"entry list nested to the cap", [&] { EXPECT_THROW(read_entry_list(std::string(cap, '[')), ValueError); }},
      {"array literal with a huge exponent", [] { EXPECT_THROW(read_array_literal("[1e999999]"), ValueError); }},
      {"step answer nested 100,000 levels", [] { EXPECT_FALSE(is_step_accepted(nested_json(100000))); }},
      {"confirmation nested 100,000 levels",
       [] { EXPECT_FALSE(is_confirmation_accepted(nested_json(100000), "00001", "Scan")); }},
      {"tags nested to the cap",
       [&] {
         // The tag is 11 characters long, so cap / 11 copies fill the page. None is closed, and
         // the scanner must list them one by one without recursing into them.
         auto tags = scan_html_tags(repeat("<div a='1'>", cap / 11));
         EXPECT_EQ(tags.size(), cap / 11);
       }},
      {"one tag with endless attributes",
       [&] {
         // An attribute takes 6 characters; leaving out two copies makes room for the 8 characters
         // of "<input " and ">". However many attributes there are, the result is a single tag.
         auto tags = scan_html_tags("<input " + repeat("a=\"b\" ", cap / 6 - 2) + ">");
         ASSERT_EQ(tags.size(), 1u);
       }},
      {"unterminated attribute and comment",
       [&] {
         // The input ends inside a quoted value here and inside a comment in the next line. What
         // is returned is left open; the scanner must just stop at the end without throwing.
         EXPECT_NO_THROW(scan_html_tags("<input value=\"" + std::string(cap, 'x')));
         EXPECT_NO_THROW(scan_html_tags("<!--" + repeat("<a>", cap / 3)));
       }},
      {"entities to the cap",
       [&] {
         EXPECT_EQ(decode_html_entities(repeat("&amp;", cap / 5)), std::string(cap / 5, '&'));
         // "&#" without digits is not an entity and must be passed through unchanged, not dropped.
         EXPECT_EQ(decode_html_entities(repeat("&#", cap / 2)), repeat("&#", cap / 2));
       }},
      {"entry index markers to the cap",
       [&] {
         // The markers have no number, so no index is in use and the first one, 00001, is free.
         EXPECT_EQ(next_free_entry_index(repeat("entryIndex", cap / 10)), "00001");
         // Only the last marker is followed by a number. The answer is 00042 plus one, still
         // padded to five digits; one marker is left out to make room for those digits.
         EXPECT_EQ(next_free_entry_index(repeat("entryIndex=", cap / 11 - 1) + "00042"), "00043");
       }},
      {"visible text of open scripts",
       [&] { EXPECT_EQ(visible_page_text(repeat("<script>", cap / 8)), ""); }},
      {"download name in an endless call",
       [&] { EXPECT_FALSE(find_download_file_name("DownloadFile('" + std::string(cap, '/'))); }},
      {"page token among endless inputs",
       [&] { EXPECT_FALSE(find_wim_token(repeat("<input name=\"wimToken\">", cap / 24))); }},
  });
}

TEST(HostileDevicePages, CanonPagesAtTheirCap) {
  const std::size_t cap = 1048576;
  // The entry to be added in the LDIF case further down; the escaped path reads \\pc\share.
  CanonAddressBookEntry entry;
  entry.display_name = "Scan";
  entry.smb_path = "\\\\pc\\share";
  entry.username = "scan";
  run_cases({
      {"links in elements nested to the cap",
       [&] {
         // The elements are opened and never closed, so a reader that built a tree would go one
         // level deeper with each. A piece has 17 characters, so cap / 18 copies fit.
         auto links = html_links(repeat("<div><a href=\"x\">", cap / 18));
         EXPECT_FALSE(links.empty());
       }},
      {"form actions nested to the cap",
       [&] { EXPECT_FALSE(html_form_actions(repeat("<form action=\"login\"><b>", cap / 25)).empty()); }},
      {"title after a megabyte of nesting",
       [&] { EXPECT_NO_THROW(html_title(repeat("<span>", cap / 6 - 10) + "<title>t</title>")); }},
      {"model name in a megabyte",
       [&] {
         // With no model on the page the answer is the fixed unknown value and not an empty
         // string. The next line repeats a likely name and only asks that the reader copes with
         // it.
         EXPECT_EQ(detect_canon_model_name(repeat("<td>", cap / 4)), UNKNOWN_CANON_MODEL);
         EXPECT_NO_THROW(detect_canon_model_name(repeat("imageRUNNER ", cap / 12)));
       }},
      {"meta refresh and token",
       [&] {
         // These tags are never closed, so there is no target, token or reference to find. A
         // missing token is an empty string, while the other two give a result that tests as
         // false.
         EXPECT_FALSE(meta_refresh_target(repeat("<meta http-equiv=\"refresh\" ", cap / 28)));
         EXPECT_EQ(hidden_token(repeat("<input type=\"hidden\" name=\"Token\" ", cap / 35)), "");
         EXPECT_FALSE(address_lists_reference(repeat("menu_obj(", cap / 9)));
       }},
      {"model profile over a long model name",
       [&] { EXPECT_NO_THROW(select_canon_profile(repeat("iR-ADV ", 100000))); }},
      {"export name from a long Content-Disposition",
       [&] {
         std::string header = "attachment; filename=\"" + std::string(50000, 'a') + "\"";
         // The name comes from the header, in full, and not from the "/x" passed along with it.
         EXPECT_EQ(canon_export_filename(header, "/x"), std::string(50000, 'a'));
       }},
      {"LDIF export of a megabyte of continuations",
       [&] { EXPECT_NO_THROW(append_canon_ldif_address_book(repeat("dn: x\n ", cap / 8), entry)); }},
      {"format from content",
       [&] { EXPECT_NO_THROW(detect_address_book_format("", repeat("dn:", cap / 3))); }},
  });
}

TEST(HostileDevicePages, IdentityIppAndTextAtTheirCap) {
  run_cases({
      {"model from a long description",
       [] {
         // The constant is used as a number of copies, so this text is six times as long as its
         // value.
         EXPECT_FALSE(model_from_text(repeat("abcd-x", MAX_WEB_TITLE_BYTES)));
         // The model stands behind 50,000 characters of hyphenated words that resemble model
         // names, and is returned without the blanks around it.
         EXPECT_EQ(model_from_text(repeat("abcd-", 10000) + " MP 2555 "), "MP 2555");
         // The brand is found at the very end and in lower case, and comes back in its usual
         // spelling.
         EXPECT_EQ(brand_from_text(std::string(MAX_WEB_TITLE_BYTES, 'r') + " ricoh"), "Ricoh");
       }},
      {"IPP response of endless attribute groups",
       [] {
         // The length 8 is needed because the header contains zero bytes; without it the string
         // would end after the first byte. It holds IPP version 2.0, status 0 and request id 1.
         std::string body("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
         // The bytes 1, 2 and 4 open attribute groups and 3 ends the attributes, so the end tag
         // already occurs in the first repetition with data behind it. Such a body is refused. The
         // 9 stands for the header and the final tag.
         body += repeat(std::string("\x01\x02\x03\x04", 4), (MAX_IPP_RESPONSE_BYTES - 9) / 4);
         body += '\x03';
         EXPECT_FALSE(parse_ipp_response(body));
       }},
      {"IPP response of one group with many values",
       [] {
         // The ninth byte opens the printer group that holds the single attribute.
         std::string body("\x02\x00\x00\x00\x00\x00\x00\x01\x04", 9);
         // Tag 0x44, a name length of zero and one byte of value. The zero length adds the value
         // to the attribute before it, so all copies gather under "a".
         std::string value("\x44\x00\x00\x00\x01x", 6);  // additional value of a keyword
         // The first value carries the name. The literal is split before "a" because a hex escape
         // takes in all hex digits that follow, and "\x01a" would be read as one escape.
         body += std::string("\x44\x00\x01", 3) + "a" + std::string("\x00\x01", 2) + "x";
         // Fills the body up to the cap less one byte, which is kept for the end tag.
         body += repeat(value, (MAX_IPP_RESPONSE_BYTES - body.size() - 1) / value.size());
         body += '\x03';
         auto attributes = parse_ipp_response(body);
         ASSERT_TRUE(attributes);
         EXPECT_GT((*attributes)["a"].size(), 10000u);
       }},
      {"HTTP head with a megabyte header line",
       [] {
         // The long line is valid and must be kept whole. It is looked up as "x-long", so header
         // names are compared without regard to case.
         auto head = parse_http_response_head("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1048576, 'a'));
         ASSERT_TRUE(head);
         EXPECT_EQ(head->header("x-long")->size(), 1048576u);
         // A line that starts with the colon has no header name, and that makes the whole head
         // invalid.
         EXPECT_FALSE(parse_http_response_head("HTTP/1.1 200 OK\r\n" + repeat(":\r\n", 100000)));
       }},
      {"charset decoding of a megabyte",
       [] {
         // The same byte is repeated under four charsets, one of them unknown. Bytes that do not
         // fit the charset may not empty the result: some text must come back in each case.
         for (const char* type : {"text/html; charset=shift_jis", "text/html; charset=utf-16",
                                  "text/html; charset=iso-2022-jp", "text/html; charset=x-unknown"})
           EXPECT_FALSE(decode_http_text(std::string(MAX_DEVICE_TEXT_BYTES, '\x82'), type).empty()) << type;
       }},
  });
}

}  // namespace
}  // namespace quorvan
