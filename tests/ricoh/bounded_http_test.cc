/*
 * Exercises the device HTTP client against a scripted server on a private address, together with
 * its helpers for redirects, text decoding and form encoding. In the network tests a lambda plays
 * the device for each connection, while the test sends a request through an HttpSession and checks
 * the response, the error type or the raw request that the server recorded. The size tests tie a
 * limit on body bytes to a bound on elapsed time, and the time tests separate the overall deadline
 * from the socket timeout. The redirect and text tests are tables of cases that need no network.
 */
#include "core/device/bounded_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/device/http_text.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using namespace std::chrono_literals;

// Must be the address that the tests pass to QUORVAN_REQUIRE_PRIVATE_NETWORK, and BASE must name
// it too. BASE has no port, so the servers listen on 80.
constexpr const char* DEVICE = "192.168.77.10";
constexpr const char* BASE = "http://192.168.77.10";

// The headers argument must end each line with CRLF, because the next header is appended directly.
// Content-Length is not added; a caller that wants it passes it along.
std::string answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// Opened in binary mode because the gzip files must arrive byte for byte. A missing file yields an
// empty string, not an error.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(QUORVAN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Looks once more after the time is up, so a condition that became true during the last sleep
// still counts.
bool wait_until(const std::function<bool()>& condition, double seconds = 5.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// Leaves the method at its default, which goes out as GET.
HttpRequest get(const std::string& path) {
  HttpRequest request;
  request.url = std::string(BASE) + path;
  return request;
}

// ---- size and header limits ---------------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::string head;           // header lines sent before the blank line
  std::size_t body_bytes;     // bytes of body sent after the head (the script then closes)
  bool endless;               // keep sending after body_bytes until the client goes away
  const char* error;          // expected BoundedHttpError message, or nullptr for success
  std::size_t expected_body;  // body size on success
};

// Lets GoogleTest show the case by name instead of dumping the bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class BoundedHttpSizeTest : public testing::TestWithParam<SizeCase> {};

// The server sends the head and then the body in blocks, and stops as soon as a send fails. That
// is the sole way out for an endless body, so the client has to break the connection once the
// limit is passed.
TEST_P(BoundedHttpSizeTest, EnforcesCapAndContentLength) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  const SizeCase& c = GetParam();
  std::atomic<std::size_t> sent{0};
  ScriptedHttpServer server(DEVICE, 80, [&](ScriptedConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\n" + c.head + "Connection: close\r\n\r\n")) return;
    bool chunked = c.head.find("chunked") != std::string::npos;
    // A chunk starts with its size in hexadecimal: 1000 stands for the 4096 bytes that follow. The
    // closing zero chunk is never sent, since the chunked case is endless.
    std::string block = chunked ? "1000\r\n" + std::string(4096, 'x') + "\r\n" : std::string(4096, 'x');
    std::size_t remaining = c.body_bytes;
    while (remaining > 0 || c.endless) {
      // The last block is cut to what remains: 1048577 bytes go out as 256 blocks of 4096 and one
      // single byte.
      std::size_t n = c.endless ? block.size() : std::min(remaining, block.size());
      if (!connection.send(std::string_view(block).substr(0, n))) return;
      sent += n;
      if (!c.endless) remaining -= n;
    }
  });
  HttpSession session(false);
  auto started = std::chrono::steady_clock::now();
  if (c.error) {
    try {
      bounded_request(session, get("/page"), 5.0, Deadline::after(10));
      FAIL() << "no error";
    } catch (const BoundedHttpError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  } else {
    HttpResponse response = bounded_request(session, get("/page"), 5.0, Deadline::after(10));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), c.expected_body);
  }
  // The request may take 5 seconds, so ending in under 4 shows that the size limit stopped an
  // endless body and not a timeout.
  EXPECT_LT(seconds_since(started), 4.0) << "limit found late";
}

// The default limit is 1048576 bytes, and the cases sit on it and one above it. LengthOneOverCap
// sends no body at all, so the announced length alone must be enough for the refusal. A
// Content-Length that is empty, negative or not a number is an error of its own, even when the
// body is small.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedHttpSizeTest,
    testing::Values(
        SizeCase{"LengthAtCap", "Content-Length: 1048576\r\n", 1048576, false, nullptr, 1048576},
        SizeCase{"LengthOneOverCap", "Content-Length: 1048577\r\n", 0, false,
                 "Device response exceeded the permitted size.", 0},
        SizeCase{"LengthNotANumber", "Content-Length: abc\r\n", 3, false,
                 "Device response has an invalid Content-Length.", 0},
        SizeCase{"LengthNegative", "Content-Length: -1\r\n", 0, false,
                 "Device response has an invalid Content-Length.", 0},
        SizeCase{"LengthEmpty", "Content-Length: \r\n", 10, false,
                 "Device response has an invalid Content-Length.", 0},
        SizeCase{"NoLengthBodyAtCap", "", 1048576, false, nullptr, 1048576},
        SizeCase{"NoLengthBodyOneOver", "", 1048577, false, "Device response exceeded the permitted size.", 0},
        SizeCase{"EndlessBody", "", 0, true, "Device response exceeded the permitted size.", 0},
        SizeCase{"EndlessChunkedBody", "Transfer-Encoding: chunked\r\n", 0, true,
                 "Device response exceeded the permitted size.", 0}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Content-Length gives the compressed size, which says nothing about the unpacked one. The limit
// therefore has to be applied to the decoded bytes: 1048576 zeros still pass, and the other file
// must be refused.
TEST(BoundedHttp, CapCountsBodyAfterContentDecoding) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [&](ScriptedConnection& connection) {
    std::string file = connection.request().find("/over") != std::string::npos ? "zeros_1048577.gz" : "zeros_1048576.gz";
    std::string body = read_data(file);
    connection.send(answer(200, "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body));
  });
  HttpSession session(false);
  HttpResponse fits = bounded_request(session, get("/fits"), 5.0, Deadline::after(10));
  EXPECT_EQ(fits.body, std::string(1048576, '\0'));
  EXPECT_THROW(bounded_request(session, get("/over"), 5.0, Deadline::after(10)), BoundedHttpError);
}

// No server is set up, so the argument has to be refused before a connection matters.
TEST(BoundedHttp, MaximumBytesMustBePositive) {
  HttpSession session(false);
  try {
    bounded_request(session, get("/"), 1.0, Deadline::after(1), 0);
    FAIL() << "accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "maximum_bytes must be positive");
  }
}

// ---- time limits --------------------------------------------------------------------------------

TEST(BoundedHttp, SlowBodyEndsAtTheDeadlineAndFreesTheWorker) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [](ScriptedConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // One byte every 50 ms would need over 80 minutes for 100000 bytes. No single gap comes near
    // the 5 second timeout, so only the overall deadline of 0.5 seconds can end the transfer.
    while (connection.send("x") && connection.pause(0.05)) {
    }
  });
  HttpSession session(false);
  auto started = std::chrono::steady_clock::now();
  try {
    bounded_request(session, get("/slow"), 5.0, Deadline::after(0.5));
    FAIL() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Device HTTP operation timed out.");
  }
  double waited = seconds_since(started);
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 0.5 + 0.025 + 0.1);  // margin for a loaded machine
  // The caller gets its error at the deadline, while the transfer behind it may need a moment
  // longer to stop. A worker that stayed occupied would be missing for later requests.
  EXPECT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 0; }, 2.0))
      << "the abandoned transfer kept its worker";
}

TEST(BoundedHttp, SilentDeviceHitsTheSocketTimeout) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [](ScriptedConnection& connection) { connection.pause(10); });
  HttpSession session(false);
  auto started = std::chrono::steady_clock::now();
  // Without an overall deadline, the 0.3 second timeout is all that can end the wait; the device
  // stays silent for 10 seconds.
  EXPECT_THROW(bounded_request(session, get("/"), 0.3, std::nullopt), HttpSocketTimeoutError);
  EXPECT_LT(seconds_since(started), 1.5);
}

TEST(BoundedHttp, RefusedConnectionIsAConnectionError) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  HttpSession session(false);
  // The address exists but nothing listens on port 80, so the connection is refused at once, well
  // before either time limit.
  EXPECT_THROW(bounded_request(session, get("/"), 2.0, Deadline::after(5)), HttpConnectionError);
}

TEST(BoundedHttp, BodyCutShortIsAClientError) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [](ScriptedConnection& connection) {
    // Announces 500 bytes, sends 13 and closes. The short body must not be handed over as a
    // complete response.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nonly a little");
  });
  HttpSession session(false);
  EXPECT_THROW(bounded_request(session, get("/"), 2.0, Deadline::after(5)), HttpClientError);
}

// ---- what goes on the wire -------------------------------------------------------------------------

TEST(BoundedHttp, SendsHeadersInOrderFormBodyAndKeepsCookiesWithoutRedirecting) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [](ScriptedConnection& connection) {
    // The first answer sets a cookie and points elsewhere. The second request then shows whether
    // the cookie was kept and the redirect left alone.
    if (connection.request().starts_with("GET /start"))
      connection.send(answer(302, "Set-Cookie: session=abc123; Path=/\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n", ""));
    else
      connection.send(answer(200, "Content-Type: text/plain\r\nContent-Length: 2\r\n", "ok"));
  });
  HttpSession session(false);
  HttpResponse first = bounded_request(session, get("/start"), 2.0, Deadline::after(5));
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("location"), "/elsewhere");
  // The response keeps the URL that was requested, not the redirect target.
  EXPECT_EQ(first.url, std::string(BASE) + "/start");

  HttpRequest post;
  post.method = "POST";
  post.url = std::string(BASE) + "/form.cgi";
  post.query = {{"wimToken", "123"}, {"mode", "A B"}};
  post.headers = {{"Connection", "close"}, {"X-Requested-With", "XMLHttpRequest"}, {"Accept", "text/plain, */*"}};
  // The repeated tag must be sent twice and in place, so the fields cannot be held in a map. The
  // other values test the encoding: "=" becomes %3D, a blank becomes "+", and the umlaut becomes
  // its two UTF-8 bytes, %C3%A4.
  post.form = HttpFields{{"user", "YWRtaW4="}, {"tag", "1"}, {"tag", "1"}, {"name", "Scan Folder/ä"}};
  HttpResponse second = bounded_request(session, post, 2.0, Deadline::after(5));
  EXPECT_EQ(second.text(), "ok");

  auto requests = server.requests();
  // Stops the test before requests[1] is read from a list that is too short.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.size(), 2u) << "the redirect must not be followed";
  const std::string& sent = requests[1];
  EXPECT_TRUE(sent.starts_with("POST /form.cgi?wimToken=123&mode=A+B HTTP/1.1\r\n")) << sent;
  auto at = [&](const char* text) { return sent.find(text); };
  ASSERT_NE(at("Connection: close\r\n"), std::string::npos) << sent;
  EXPECT_LT(at("Connection: close"), at("X-Requested-With: XMLHttpRequest"));
  EXPECT_LT(at("X-Requested-With: XMLHttpRequest"), at("Accept: text/plain, */*"));
  EXPECT_NE(at("Cookie: session=abc123"), std::string::npos) << sent;
  EXPECT_NE(at("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  // The body is the last thing in the request, so comparing the end also proves that nothing
  // follows the final field.
  EXPECT_TRUE(sent.ends_with("\r\n\r\nuser=YWRtaW4%3D&tag=1&tag=1&name=Scan+Folder%2F%C3%A4")) << sent;
  EXPECT_EQ(session.cookie_pairs(), std::vector<std::string>{"session=abc123"});

  // Closing drops the cookies and makes the session unusable; a later request fails instead of
  // opening a new connection.
  session.close();
  EXPECT_TRUE(session.cookie_pairs().empty());
  EXPECT_THROW(bounded_request(session, get("/"), 2.0, Deadline::after(5)), HttpClientError);
}

TEST(BoundedHttp, StreamsMultipartUploadAndBodyPieces) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  std::string download(200000, 'd');
  ScriptedHttpServer server(DEVICE, 80, [&](ScriptedConnection& connection) {
    connection.send(answer(200, "Content-Length: " + std::to_string(download.size()) + "\r\n", download));
  });
  TempDir dir;
  // The two control bytes at the end show that the file is sent as binary data.
  auto file = dir.write("book.udf", "BINARY\x01\x02");
  HttpRequest upload;
  upload.method = "POST";
  upload.url = std::string(BASE) + "/up";
  upload.multipart = HttpMultipart{{{"wimToken", "9"}, {"wayTo", ""}}, {{"restoreFile", "book.udf", file}}};
  std::vector<std::size_t> pieces;
  std::string received;
  bool head_seen_first = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](const HttpResponse& head) {
    // True only if the head arrives before the first piece of the body, since received is still
    // empty then.
    head_seen_first = received.empty() && head.status == 200;
  };
  handlers.on_body = [&](std::string_view piece) {
    pieces.push_back(piece.size());
    received.append(piece);
  };
  HttpSession session(false);
  HttpResponse response = bounded_stream(session, upload, 2.0, Deadline::after(5),
                                         1 << 20, handlers);
  EXPECT_TRUE(head_seen_first);
  // The body went to the handler piece by piece and must not be collected in the response a second
  // time.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(received, download);
  for (std::size_t size : pieces) {
    EXPECT_GT(size, 0u);
    // No piece may exceed the chunk size, so the 200000 bytes have to arrive in portions that a
    // handler can rely on.
    EXPECT_LE(size, DEVICE_HTTP_CHUNK_BYTES);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0];
  EXPECT_NE(sent.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(sent.find("name=\"wimToken\"\r\n\r\n9\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("name=\"restoreFile\"; filename=\"book.udf\"\r\nContent-Type: application/octet-stream\r\n\r\nBINARY\x01\x02"),
            std::string::npos)
      << sent;
  // With "Expect: 100-continue" a client holds back the body until the server agrees, which the
  // scripted server does not do here.
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
}

TEST(BoundedHttp, StreamHandlerErrorReachesCaller) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer server(DEVICE, 80, [&](ScriptedConnection& connection) {
    connection.send(answer(404, "Content-Length: 5\r\n", "nope!"));
  });
  HttpSession session(false);
  bool body_seen = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [](const HttpResponse& head) {
    // The type is unrelated to the HTTP errors, so the catch below shows that a handler's
    // exception reaches the caller unchanged.
    if (head.status != 200) throw std::domain_error("status " + std::to_string(head.status));
  };
  handlers.on_body = [&](std::string_view) { body_seen = true; };
  try {
    bounded_stream(session, get("/x"), 2.0, Deadline::after(5), 100, handlers);
    FAIL() << "no error";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "status 404");
  }
  // Throwing from on_head has to end the transfer before on_body gets the five bytes of the error
  // page.
  EXPECT_FALSE(body_seen);
}

// ---- redirects ----------------------------------------------------------------------------------

struct RedirectCase {
  const char* name;
  long status;
  const char* location;  // nullptr: no Location header
  const char* origin;
  const char* expected;  // nullptr: nothing
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class SameOriginRedirectTest : public testing::TestWithParam<RedirectCase> {};

// Works on a hand-made response without a connection. The response's URL is the base for relative
// targets, while the origin argument decides which targets are accepted.
TEST_P(SameOriginRedirectTest, Decides) {
  const RedirectCase& c = GetParam();
  HttpResponse response;
  response.status = c.status;
  response.url = "http://192.168.77.10/web/guest/en/websys/webArch/login.cgi";
  if (c.location) response.headers.emplace_back("Location", c.location);
  auto target = same_origin_redirect_url(response, c.origin);
  if (c.expected) {
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, c.expected);
  } else {
    EXPECT_FALSE(target.has_value()) << *target;
  }
}

// "mainFrame.cgi?a=1" is resolved against the directory of login.cgi, and blanks around a location
// are ignored. Port 80 written out equals the http default and stays in the result. Scheme and
// host are compared without regard to case, but the host keeps its spelling. A user name in the
// target or the origin rules the redirect out, as does a port above 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameOriginRedirectTest,
    testing::Values(
        RedirectCase{"RelativeResolved", 302, "  /web/guest/en/websys/webArch/mainFrame.cgi ", "http://192.168.77.10",
                     "http://192.168.77.10/web/guest/en/websys/webArch/mainFrame.cgi"},
        RedirectCase{"RelativeToDirectory", 302, "mainFrame.cgi?a=1", "http://192.168.77.10",
                     "http://192.168.77.10/web/guest/en/websys/webArch/mainFrame.cgi?a=1"},
        RedirectCase{"ExplicitPort80", 301, "http://192.168.77.10:80/x", "http://192.168.77.10", "http://192.168.77.10:80/x"},
        RedirectCase{"CaseOfSchemeAndHost", 303, "HTTP://Printer.Local/x", "http://printer.local", "http://Printer.Local/x"},
        RedirectCase{"OtherScheme", 302, "https://192.168.77.10/x", "http://192.168.77.10", nullptr},
        RedirectCase{"OtherHost", 302, "http://192.168.77.11/x", "http://192.168.77.10", nullptr},
        RedirectCase{"OtherPort", 302, "http://192.168.77.10:8080/x", "http://192.168.77.10", nullptr},
        RedirectCase{"UserName", 302, "http://admin@192.168.77.10/x", "http://192.168.77.10", nullptr},
        RedirectCase{"OriginWithUser", 302, "/x", "http://admin:pw@192.168.77.10", nullptr},
        RedirectCase{"OriginNotHttp", 302, "/x", "ftp://192.168.77.10", nullptr},
        RedirectCase{"BadPort", 302, "http://192.168.77.10:99999/x", "http://192.168.77.10", nullptr},
        RedirectCase{"NotARedirect", 200, "/x", "http://192.168.77.10", nullptr},
        RedirectCase{"NoLocation", 302, nullptr, "http://192.168.77.10", nullptr},
        RedirectCase{"BlankLocation", 302, "   ", "http://192.168.77.10", nullptr}),
    [](const testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

// ---- text decoding ------------------------------------------------------------------------------

struct TextCase {
  const char* name;
  const char* content_type;
  std::string body;
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class HttpTextTest : public testing::TestWithParam<TextCase> {};

// Whatever the charset of the input, the expected text is UTF-8.
TEST_P(HttpTextTest, DecodesByCharset) {
  EXPECT_EQ(decode_http_text(GetParam().body, GetParam().content_type), GetParam().expected);
}

// Without a charset, text types are read as Latin-1: the byte E9 becomes C3 A9, and UTF-8 bytes
// come out doubled, C3 A9 as C3 83 C2 A9. JSON defaults to UTF-8. A byte that cannot be decoded
// turns into the replacement character EF BF BD. The literals "a\xFF" and "b" are kept apart
// because the hex escape would otherwise take in the b.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTextTest,
    testing::Values(TextCase{"Utf8Named", "text/html; charset=UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
                    TextCase{"QuotedCharset", "text/html; Charset=\"utf-8\"", "\xC3\xA9", "\xC3\xA9"},
                    TextCase{"TextDefaultsToLatin1", "text/html", "caf\xE9", "caf\xC3\xA9"},
                    TextCase{"Utf8BytesReadAsLatin1", "text/plain", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
                    TextCase{"JsonDefaultsToUtf8", "application/json", "[\"\xC3\xA9\"]", "[\"\xC3\xA9\"]"},
                    TextCase{"UndecodableReplaced", "text/plain; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                    TextCase{"ShiftJis", "text/html; charset=Shift_JIS", "\x83\x65\x83\x58\x83\x67",
                             "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
                    TextCase{"UnknownCharsetFallsBackToUtf8", "text/html; charset=no-such-set", "\xC3\xA9", "\xC3\xA9"},
                    TextCase{"NoTypeAscii", "", "[14]", "[14]"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(HttpForm, EncodesLikeABrowser) {
  // A blank turns into "+", so a real plus sign must be sent as %2B. A field with an empty value
  // keeps its name and equals sign.
  EXPECT_EQ(form_urlencode({{"a b", "x+y=z&"}, {"empty", ""}, {"u", "\xC3\xBC~-._"}}),
            "a+b=x%2By%3Dz%26&empty=&u=%C3%BC~-._");
  // Unlike form encoding, this writes a blank as %20, and it also encodes the slash, so the result
  // stays a single path segment.
  EXPECT_EQ(percent_encode("dir/name file.udf"), "dir%2Fname%20file.udf");
}

}  // namespace
}  // namespace quorvan
