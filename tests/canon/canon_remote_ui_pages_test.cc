/*
 * Feeds short pieces of HTML, file names and addresses to the functions that interpret Canon
 * Remote UI pages, and compares what they extract. No device or network takes part. Many tables
 * fix an order of preference, such as a login link before a form or a file name before its
 * content, so the near misses in them matter as much as the matches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/canon/canon_errors.h"
#include "core/canon/canon_remote_ui_pages.h"
#include "core/canon/canon_url.h"

namespace quorvan {
namespace {

TEST(CanonPageTests, RecogniseRemoteUiLoginLimitSessionAndAddressLists) {
  struct Case {
    const char* text;
    bool remote_ui, login_limit, usable;
  };
  // Being a Remote UI page and being a usable session are separate answers: a bare title gives
  // only the first. The limit page also contains "Remote UI" and "Portal" yet must not count as
  // usable. The UserType marker needs its exact case and a quoted value, so UserType: 2 does not
  // pass.
  const std::vector<Case> cases = {
      {"<title>Remote UI</title>", true, false, false},
      {"<p>imageCLASS MF644Cdw</p>", true, false, false},
      {"<p>CANON</p>", true, false, false},
      {"<p>It works</p>", false, false, false},
      {"Remote UI: Portal", true, false, true},
      {"remote ui address book", true, false, true},
      {"Remote UI Portal: maximum number of users ... Login", true, true, false},
      {"maximum number of users reached", false, false, false},
      {"var x = {\"UserType\" : \"2\"};", false, false, true},
      {"UserType:\"2\"", false, false, true},
      {"usertype:\"2\"", false, false, false},
      {"UserType: 2", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_remote_ui(c.text), c.remote_ui) << c.text;
    EXPECT_EQ(is_login_limit_page(c.text), c.login_limit) << c.text;
    EXPECT_EQ(is_session_usable(c.text), c.usable) << c.text;
  }
}

TEST(CanonPageTests, LoginRejectionAndAddressListsPage) {
  // Status and wording both count. A 401 is a rejection whatever the page says, a 200 is one when
  // the text reports a failure, and an empty 302 is not.
  EXPECT_FALSE(is_login_rejected(200, "Welcome"));
  EXPECT_FALSE(is_login_rejected(302, ""));
  EXPECT_TRUE(is_login_rejected(401, "Welcome"));
  EXPECT_TRUE(is_login_rejected(200, "Login Failed."));
  EXPECT_TRUE(is_login_rejected(200, "The PIN is Incorrect"));
  EXPECT_TRUE(is_login_rejected(200, "Authentication Error"));
  // A 404 that carries the full heading is still accepted as the address lists page, but a 500
  // with the same heading is not. The words "Address Lists" alone are too little.
  EXPECT_TRUE(is_address_lists_page(404, "<h2>Import/Export Address Lists</h2>"));
  EXPECT_FALSE(is_address_lists_page(500, "<h2>Import/Export Address Lists</h2>"));
  EXPECT_FALSE(is_address_lists_page(200, "Address Lists"));
}

TEST(CanonPageLinks, LinksCarryTheirTextPiecesAndMatchEveryTerm) {
  // Four anchors give three links, because the one without an href is left out. The text of the
  // second is spread over a span and a bold tag, and its trimmed pieces must be joined by one
  // space.
  const std::string html =
      "<html><body><a href='/a'>Home</a>\n"
      "<a href=\"/abook/export\"><span> Export </span>\n<b>Address Book</b></a>"
      "<A HREF=\"/abook/import?x=1\">Import Address Book</A><a name='anchor'>no href</a></body></html>";
  std::vector<HtmlLink> links = html_links(html);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1].href, "/abook/export");
  EXPECT_EQ(links[1].text, "Export Address Book");
  // All the terms must match, regardless of case, which keeps the export and import links apart
  // although both mention the address book.
  EXPECT_EQ(find_link(links, {"export", "address"}), "/abook/export");
  EXPECT_EQ(find_link(links, {"import", "address"}), "/abook/import?x=1");
  EXPECT_EQ(find_link(links, {"import", "fax"}), std::nullopt);
  // The link text is only "Go", so both terms have to be found in the href.
  EXPECT_EQ(find_link(html_links("<a href='/rps/export.cgi?t=address'>Go</a>"), {"export", "address"}),
            "/rps/export.cgi?t=address");
}

TEST(CanonPageLinks, LoginAddressFromLinkThenFormAction) {
  // A link whose text says Login wins over a form, even when the form's action would match too.
  EXPECT_EQ(login_reference("<a href='/x'>Login</a><form action='/auth.cgi'></form>"), "/x");
  // Without a login link the forms are searched. The first one, /search, is passed over and the
  // second is taken for its action.
  EXPECT_EQ(login_reference("<a href='/x'>Home</a><form action='/search'></form><form action='/checkLogin.cgi'>"),
            "/checkLogin.cgi");
  EXPECT_EQ(login_reference("<form action='/AUTH/do'></form>"), "/AUTH/do");
  EXPECT_EQ(login_reference("<p>nothing</p>"), std::nullopt);
}

TEST(CanonPageScan, MetaRefreshTarget) {
  struct Case {
    const char* html;
    std::optional<std::string> target;
  };
  // The second case needs the space after url= dropped and the value cut at the next semicolon. In
  // the fourth, the viewport tag must not lend its url to a refresh that holds only a delay of 5.
  // The fifth shows that an unrelated meta tag does not end the search.
  const std::vector<Case> cases = {
      {"<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=/portal_top.html\">", "/portal_top.html"},
      {"<meta http-equiv='refresh' content='1;url= http://192.168.77.99/ ;x'>", "http://192.168.77.99/"},
      {"<meta http-equiv=refresh content=0;URL=/rps/>", "/rps/"},
      {"<meta name=\"viewport\" content=\"url=/no\"><meta http-equiv=\"refresh\" content=\"5\">", std::nullopt},
      {"<meta charset=utf-8><meta http-equiv=\"refresh\" content=\"0;url=/second\">", "/second"},
      {"<p>no meta</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_refresh_target(c.html), c.target) << c.html;
}

TEST(CanonPageScan, HiddenTokenInEitherQuoteStyle) {
  EXPECT_EQ(hidden_token("<INPUT type=hidden name='Token' value=\"abc123\">"), "abc123");
  EXPECT_EQ(hidden_token("<input value='v2' name=\"TOKEN\" type=\"hidden\">"), "v2");
  // A token field without a value gives the same empty string as a page without a token, so
  // callers cannot tell the two apart.
  EXPECT_EQ(hidden_token("<input name=\"Token\">"), "");
  // The name must match as a whole: TokenX is passed over and the later field is read.
  EXPECT_EQ(hidden_token("<input name=\"TokenX\" value=\"no\"><input name='token' value='yes'>"), "yes");
  EXPECT_EQ(hidden_token("<p>none</p>"), "");
}

TEST(CanonPageScan, AddressListsLinkInItsThreeForms) {
  struct Case {
    const char* html;
    std::optional<std::string> link;
  };
  // The forms are a menu entry labelled exactly Address Lists, a menu entry whose address is
  // asubinex.cgi with AMOD, and that address in any quoted string. "Import Address Lists" is not
  // an exact label, so it counts only through its address, and /y/other.cgi yields nothing.
  const std::vector<Case> cases = {
      {"new menu_obj(\"Address Book\", \"/a.cgi\"); new menu_obj(\n \"Address Lists\" ,\n \"/rps/asubinex.cgi?AMOD=2\")",
       "/rps/asubinex.cgi?AMOD=2"},
      {"menu_obj('address lists', '/x/lists.cgi')", "/x/lists.cgi"},
      {"menu_obj(\"Import Address Lists\", \"/y/asubinex.cgi?AMOD=1\")", "/y/asubinex.cgi?AMOD=1"},
      {"menu_obj(\"Import Address Lists\", \"/y/other.cgi\")", std::nullopt},
      {"var u = \"x\"; go(\"/z/ASUBINEX.CGI?amod=2&t=1\");", "/z/ASUBINEX.CGI?amod=2&t=1"},
      {"<p>asubinex.cgi?AMOD=2 unquoted</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address_lists_reference(c.html), c.link) << c.html;
}

TEST(CanonModelName, CandidatesInOrder) {
  struct Case {
    const char* html;
    const char* model;
  };
  // A title is used only if it looks like a model, so "Portal" and "Top" give way to the body.
  // Line breaks in a title are folded into single spaces, while a name found in the body keeps its
  // double space. The device name label needs its colon directly after it, and a value such as
  // "Printer" is not taken as a model.
  const std::vector<Case> cases = {
      {"<title>\n  Remote UI:\n Portal: iR-ADV C5535 </title>", "Remote UI: Portal: iR-ADV C5535"},
      {"<title>Portal</title><td>imageRUNNER ADVANCE C3530 III</td>", "imageRUNNER ADVANCE C3530 III"},
      {"<title>Top</title><p>IMAGECLASS MF745Cdw\n", "IMAGECLASS MF745Cdw"},
      {"<title>Top</title><p>by Canon  i-SENSYS MF443dw</p>", "Canon  i-SENSYS MF443dw"},
      {"<p>Device Name: iR C3025 </p>", "iR C3025"},
      {"<p>Device Name : iR C3025</p>", "Unknown Canon model"},
      {"<title>MF 644</title>", "MF 644"},
      {"<title>Welcome</title><p>Device Name: Printer</p>", "Unknown Canon model"},
      {"", "Unknown Canon model"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_canon_model_name(c.html), c.model) << c.html;
  // The title is 6 + 300 = 306 characters long and has to be cut to 120.
  std::string long_title = "<title>Canon " + std::string(300, 'x') + "</title>";
  EXPECT_EQ(detect_canon_model_name(long_title).size(), 120u);
}

TEST(CanonAddressListId, FromTheEntrysAddressList) {
  struct Case {
    const char* list;
    const char* id;
  };
  // The second argument, 7, is the answer when the name leads nowhere. One-touch names give 11 and
  // the admin list 12, while plain numbers are seen to pass at 3 and 12. 0, 13 and 100 fall back
  // to 7, so "List 100" must not be read as 1 or 10.
  const std::vector<Case> cases = {{"One-Touch", "11"}, {" one touch buttons ", "11"}, {"Admin list", "12"},
                                   {"List 3", "3"},     {"Address List 12", "12"},      {"List 13", "7"},
                                   {"List 0", "7"},     {"", "7"},                      {"List 100", "7"}};
  for (const auto& c : cases) EXPECT_EQ(canon_address_list_id(c.list, "7"), c.id) << c.list;
}

TEST(CanonFiles, FormatFromNameThenContent) {
  struct Case {
    const char* filename;
    const char* content;
    const char* format;
  };
  // The extension decides first: contacts.vcf is vcf although its content has a comma. Only a name
  // without a known extension is judged by content, and there a vCard is not recognised and gives
  // an empty format.
  const std::vector<Case> cases = {
      {"abook.CSV", "", "csv"},          {"abook.ldif", "", "ldif"},        {"contacts.vcf", "a,b", "vcf"},
      {"address_book", "cn,url\n", "csv"}, {"export", "DN: cn=x\n", "ldif"}, {"export", "ObjectClass: top", "ldif"},
      {"export", "BEGIN:VCARD", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_address_book_format(c.filename, c.content), c.format) << c.filename;
}

TEST(CanonFiles, BackupAndExportNames) {
  // In std::tm years count from 1900 and months from 0, so month 11 is December and the stamp
  // reads 20261204_090507.
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 4;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 7;
  EXPECT_EQ(canon_backup_filename("192.168.77.10", time, "abook.csv"), "canon_192.168.77.10_20261204_090507_abook.csv");
  // Spaces and slashes in the host become underscores while dots stay, so the result remains one
  // file name and cannot name another directory.
  EXPECT_EQ(canon_backup_filename("my printer/../x", time, "a.csv"), "canon_my_printer_.._x_20261204_090507_a.csv");

  // Directories in the name sent by the device are dropped, leaving only abook.ldif.
  EXPECT_EQ(canon_export_filename("attachment; filename=\"../../etc/abook.ldif\"", "http://h/x"), "abook.ldif");
  EXPECT_EQ(canon_export_filename("attachment; filename=list.csv", "http://h/x"), "list.csv");
  // Without a header the last part of the URL path is used and its query is cut off. When that
  // part is "export" or empty, the fixed name address_book.bin is used.
  EXPECT_EQ(canon_export_filename(std::nullopt, "http://h/rps/export.csv?x=1"), "export.csv");
  EXPECT_EQ(canon_export_filename("inline", "http://h/rps/export"), "address_book.bin");
  EXPECT_EQ(canon_export_filename(std::nullopt, "http://h/"), "address_book.bin");
}

TEST(CanonUrl, OriginRules) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
    const char* host;
    int port;
  };
  // Scheme and host are matched in lower case, and a missing port becomes 80 or 443 by scheme. A
  // relative address has no scheme and fails on that ground. Port 99999 lies above the limit of
  // 65535.
  const std::vector<Case> cases = {
      {"http://192.168.77.10/", "", "192.168.77.10", 80},
      {"HTTPS://Printer.Local/rps/", "", "printer.local", 443},
      {"http://192.168.77.10:8080/x", "", "192.168.77.10", 8080},
      {"ftp://192.168.77.10/", "Canon request URL scheme is not permitted.", "", 0},
      {"javascript:alert(1)", "Canon request URL scheme is not permitted.", "", 0},
      {"/relative", "Canon request URL scheme is not permitted.", "", 0},
      {"http://admin:pw@192.168.77.10/", "Canon request URL credentials are not permitted.", "", 0},
      {"http://:8080/path", "Canon request URL host is missing.", "", 0},
      {"http://192.168.77.10:99999/", "Canon request URL is invalid.", "", 0},
      {"http://192.168.77.10:abc/", "Canon request URL is invalid.", "", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    CanonOrigin origin;
    try {
      origin = canon_url_origin(c.url);
    } catch (const CanonOriginError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.url;
    // Host and port are compared only for accepted addresses, since a refused one leaves origin
    // unset.
    if (!*c.error) {
      EXPECT_EQ(origin.host, c.host) << c.url;
      EXPECT_EQ(origin.port, c.port) << c.url;
    }
  }
  // A relative name replaces the last path segment and the query, and a leading slash replaces the
  // whole path. An absolute address replaces the host too, so resolving alone does not keep a
  // request on the same device.
  EXPECT_EQ(resolve_canon_url("http://h/rps/asubinex.cgi?AMOD=2", "cimport.cgi"), "http://h/rps/cimport.cgi");
  EXPECT_EQ(resolve_canon_url("http://h/rps/x", "/login"), "http://h/login");
  EXPECT_EQ(resolve_canon_url("http://h/", "http://other/"), "http://other/");
}

}  // namespace
}  // namespace quorvan
