// The HTTP layer without any product route: declared checks (422), cross-origin and Host rules, size and depth
// limits, slow clients, failures, log lines, envelope, cache headers and the front-end files.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "quelzo/adapters/http_app.hpp"
#include "quelzo/adapters/response_utils.hpp"
#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelzo::adapters {
namespace {
namespace fs = std::filesystem;
using testing::eventually;
using testing::raw_header_lines;
using testing::RawConnection;
using namespace std::chrono_literals;
// Server threads may still log when a capture ends, so its sink stays with the logger, switched off.
using support::LogCapture;
using testing::raw_request;
using testing::raw_status;
using testing::ServedApp;

// Extra fields are merged in after status and message instead of being nested. "center" stays
// ahead of "a", which shows that the caller's order is kept and not sorted.
TEST(ResponseEnvelope, KeepsKeysAtTopLevelInOrder) {
  EXPECT_EQ(success_response("Shots cleared").dump(), R"({"status":"ok","message":"Shots cleared"})");
  EXPECT_EQ(success_response("Target radius set", {{"radius", 120}}).dump(),
            R"({"status":"ok","message":"Target radius set","radius":120})");
  EXPECT_EQ(success_response("Target moved", {{"center", {{"x", 1}, {"y", 2}}}, {"a", 1}}).dump(),
            R"({"status":"ok","message":"Target moved","center":{"x":1,"y":2},"a":1})");
  EXPECT_EQ(success_response().dump(), R"({"status":"ok","message":"ok"})");
  EXPECT_EQ(error_response("No frame available").dump(), R"({"status":"error","message":"No frame available"})");
}

// `levels` arrays inside each other around `inner`.
std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
  // Two levels around "1" give "[[1]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ClientText, ReadsAsTheValueCutTo200Characters) {
  std::string sevens = "[";
  // The opening bracket and 98 pairs of "7," make 1 + 196 = 197 characters, the part of a cut text
  // that comes before the dots.
  for (int i = 0; i < 98; ++i) sevens += "7,";
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "\xc3\xa9";  // é
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // Text at the top level comes without quotes, but text inside a container keeps them. Exactly
  // 200 characters pass whole; anything longer keeps 197 and gets "...", which makes 200 again.
  // The two-byte row shows that characters are counted and not bytes: 197 of them take 394 bytes,
  // and none is split.
  const Case cases[] = {
      {"text", "diagonal", "diagonal"},
      {"number", 5, "5"},
      {"null", nullptr, "null"},
      {"nested", Json::parse(R"({"a": [1, "b", {"c": null}], "d": true})"), R"({"a":[1,"b",{"c":null}],"d":true})"},
      {"200 characters", std::string(200, 'x'), std::string(200, 'x')},
      {"long text", std::string(500, 'x'), std::string(197, 'x') + "..."},
      {"long array", Json(std::vector<int>(300, 7)), sevens + "..."},
      {"two-byte characters", two_byte, two_byte.substr(0, 197 * 2) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_text(c.value), c.text);
  }
}

TEST(ClientText, WalksOnlyAsFarAsTheCutWhateverTheDepth) {
  // Deep enough to overflow the stack of a recursive rendering.
  Json deep = Json::parse(nested_arrays(200'000, "1"), nullptr, true, false);
  const std::string text = client_text(deep);
  // The 1 lies behind 200,000 opening brackets, so the kept part holds brackets only.
  EXPECT_EQ(text, std::string(197, '[') + "...");
}

// A bare application with a few declared routes that echo what passed their checks.
class RouteChecks : public ::testing::Test {
 protected:
  // The two ports and the address decide which origins are allowed. They do not have to match the
  // listening port, since ServedApp picks a free one.
  RouteChecks() : app(CorsPolicy::for_product(5001, 5173, "192.168.1.20")) {
    auto& r = app.router();
    // The count tells a test whether a request got past its checks. Only routes that use this
    // lambda add to it. It captures the fixture's pointer, so the fixture must outlive the server
    // that calls it.
    auto echo = [this](const RouteRequest& req) {
      ++handled;
      return Json{{"body", req.body}, {"query", req.query}, {"path", req.path}};
    };
    r.post("/t/object").body(Body::object()).handle(echo);
    r.post("/t/optional").body(Body::optional_object()).handle(echo);
    // One field for each kind of declaration: required, with a fallback, optional, and limited to
    // listed values.
    r.post("/t/fields")
        .body(Body::object()
                  .field(Param::text("name"))
                  .field(Param::integer("count").fallback(1))
                  .field(Param::boolean("flag").optional())
                  .field(Param::text("mode").one_of({"SOLO", "MULTI"}).fallback("SOLO")))
        .handle(echo);
    // Nothing is declared about the body here, so the handler sees an empty object whatever was
    // sent.
    r.post("/t/plain").handle(echo);
    r.get("/t/page")
        .query(Param::integer("limit").range(1, 200).fallback(20))
        .query(Param::integer("offset").at_least(0).fallback(0))
        .query(Param::boolean("flag").optional())
        .handle(echo);
    r.get("/t/items/{id}").path(Param::integer("id").at_least(1)).handle(echo);
    // The name has no declared check and reaches the handler as text.
    r.get("/t/named/{name}/shots").handle(echo);
    // The return type has to be written out, because a lambda that only throws would be deduced to
    // return void.
    r.get("/t/boom").handle([](const RouteRequest&) -> Json { throw std::runtime_error("kaboom"); });
    // Puts a client's own text into an exception message, which is how that text gets into the log
    // in the control character test.
    r.post("/t/refuse").body(Body::object().field(Param::text("name"))).handle([](const RouteRequest& req) -> Json {
      throw std::invalid_argument("cannot take " + client_text(req.body["name"]));
    });
  }

  HttpApplication app;
  // Atomic because handlers run outside the test's thread, which reads the count between requests.
  std::atomic<int> handled{0};
};

// A 422 row fills loc and leaves echo and value null; a 200 row does the opposite. The body is
// null for GET rows.
struct CheckCase {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* loc;   // joined with '.', for 422
  const char* echo;  // JSON pointer into the echo and its expected dump, for 200
  const char* value;
};

TEST_F(RouteChecks, RefusesInputThatFailsItsDeclarationBeforeTheHandler) {
  // The pairs of rows mark the borders. 2.0 counts as the integer 2, but 2.5 and the text "2" are
  // refused. A null optional field stays null, while an absent query flag is left out of the echo.
  // A limit passes at 200 and fails at 0 and 201. The path is split before it is decoded, so
  // "a%2Fb" stays one segment and arrives as "a/b", and an encoded letter in a fixed segment still
  // matches its route.
  const CheckCase cases[] = {
      {"POST", "/t/object", "", 422, "body", nullptr, nullptr},
      {"POST", "/t/object", "not json", 422, "body", nullptr, nullptr},
      {"POST", "/t/object", "[1, 2]", 422, "body", nullptr, nullptr},
      {"POST", "/t/object", "\"text\"", 422, "body", nullptr, nullptr},
      {"POST", "/t/object", "{\"a\": 1}", 200, nullptr, "/body/a", "1"},
      {"POST", "/t/optional", "", 200, nullptr, "/body", "{}"},
      {"POST", "/t/optional", "null", 422, "body", nullptr, nullptr},
      {"POST", "/t/fields", "{}", 422, "body.name", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": 5}", 422, "body.name", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": \"a\"}", 200, nullptr, "/body/count", "1"},
      {"POST", "/t/fields", "{\"name\": \"a\", \"count\": 2.0}", 200, nullptr, "/body/count", "2"},
      {"POST", "/t/fields", "{\"name\": \"a\", \"count\": 2.5}", 422, "body.count", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": \"a\", \"count\": \"2\"}", 422, "body.count", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": \"a\", \"flag\": \"yes\"}", 422, "body.flag", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": \"a\", \"flag\": null}", 200, nullptr, "/body/flag", "null"},
      {"POST", "/t/fields", "{\"name\": \"a\", \"mode\": \"DUO\"}", 422, "body.mode", nullptr, nullptr},
      {"POST", "/t/fields", "{\"name\": \"a\"}", 200, nullptr, "/body/mode", "\"SOLO\""},
      {"POST", "/t/plain", "garbage that is never read", 200, nullptr, "/body", "{}"},
      {"GET", "/t/page", nullptr, 200, nullptr, "/query", "{\"limit\":20,\"offset\":0}"},
      {"GET", "/t/page?limit=abc", nullptr, 422, "query.limit", nullptr, nullptr},
      {"GET", "/t/page?limit=1.5", nullptr, 422, "query.limit", nullptr, nullptr},
      {"GET", "/t/page?limit=0", nullptr, 422, "query.limit", nullptr, nullptr},
      {"GET", "/t/page?limit=201", nullptr, 422, "query.limit", nullptr, nullptr},
      {"GET", "/t/page?limit=99999999999999999999", nullptr, 422, "query.limit", nullptr, nullptr},
      {"GET", "/t/page?limit=200&offset=5", nullptr, 200, nullptr, "/query", "{\"limit\":200,\"offset\":5}"},
      {"GET", "/t/page?offset=-1", nullptr, 422, "query.offset", nullptr, nullptr},
      {"GET", "/t/page?flag=maybe", nullptr, 422, "query.flag", nullptr, nullptr},
      {"GET", "/t/page?flag=false", nullptr, 200, nullptr, "/query/flag", "false"},
      {"GET", "/t/items/abc", nullptr, 422, "path.id", nullptr, nullptr},
      {"GET", "/t/items/0", nullptr, 422, "path.id", nullptr, nullptr},
      {"GET", "/t/items/7", nullptr, 200, nullptr, "/path/id", "7"},
      {"GET", "/t/named/a%20b/shots", nullptr, 200, nullptr, "/path/name", "\"a b\""},
      {"GET", "/t/named/a%2Fb/shots", nullptr, 200, nullptr, "/path/name", "\"a/b\""},
      {"GET", "/t/%6Eamed/x/shots", nullptr, 200, nullptr, "/path/name", "\"x\""},
  };
  ServedApp served(app);
  auto client = served.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : ""));
    const int before = handled;
    // A POST row needs a body, if only an empty one, since a null pointer cannot be turned into a
    // string.
    auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    // Stops the test on a wrong status, because the checks below read a body whose shape depends
    // on it.
    ASSERT_EQ(res->status, c.status) << res->body;
    // This JSON type sorts its keys, so an expected dump has to list them alphabetically.
    const auto body = nlohmann::json::parse(res->body);
    if (c.status == 422) {
      EXPECT_EQ(handled, before) << "the handler ran";
      std::string loc;
      // Joins the parts with dots, so ["body", "count"] reads "body.count". Each part has to be
      // text, or get would throw.
      for (const auto& part : body.at("detail").at(0).at("loc")) loc += (loc.empty() ? "" : ".") + part.get<std::string>();
      EXPECT_EQ(loc, c.loc);
      EXPECT_FALSE(body["detail"][0]["msg"].get<std::string>().empty());
    } else {
      EXPECT_EQ(body.at(nlohmann::json::json_pointer(c.echo)).dump(), c.value);
    }
  }
}

TEST_F(RouteChecks, UncaughtFailureAnswers500IsLoggedAndTheServerGoesOn) {
  // Declared before the server, so it is destroyed only after the server has stopped.
  LogCapture log("adapters.http_api", {.stay_attached = true});
  ServedApp served(app);
  auto client = served.client();
  auto res = client.Get("/t/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // Checked without waiting, so the failure has to be logged by the time the client has its
  // answer. The line with the status may come later and is polled for.
  EXPECT_TRUE(log.contains_text("kaboom"));
  EXPECT_TRUE(log.contains_text("std::runtime_error"));
  EXPECT_TRUE(eventually([&] { return log.contains_text("HTTP 500: GET /t/boom from 127.0.0.1"); }));
  // An ordinary request after the failure shows that the exception did not end the serving thread.
  auto next = client.Post("/t/object", "{}", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(RouteChecks, RefusedAnswersAreLoggedAsWarningsAndRequestsAtDebug) {
  LogCapture log("adapters.http_api", {.stay_attached = true});
  ServedApp served(app);
  auto client = served.client();
  ASSERT_TRUE(client.Get("/t/page?limit=0"));
  ASSERT_TRUE(client.Get("/t/page"));
  EXPECT_TRUE(log.contains_text("HTTP GET /t/page from 127.0.0.1"));
  // One refused request gives exactly one such line, and the line names the path without its
  // query.
  EXPECT_TRUE(eventually([&] { return log.count_text("HTTP 422: GET /t/page from 127.0.0.1") == 1u; }));
}

TEST_F(RouteChecks, APostWithoutLengthHasAnEmptyBody) {
  // What `curl -X POST` sends: no Content-Length, no body.
  ServedApp served(app);
  // Written by hand because a client library would add a Content-Length. "Connection: close" lets
  // raw_request return as soon as the answer is complete instead of after its two seconds.
  const auto plain = raw_request(served.port(), "POST /t/plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(plain), 200) << plain;
  // The missing body counts as empty, which an object route refuses at once instead of waiting for
  // bytes that never come.
  const auto needs_body = raw_request(served.port(), "POST /t/object HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(needs_body), 422) << needs_body;
}

TEST_F(RouteChecks, BodiesAboveOneMebibyteAnswer413WithoutReachingTheRoute) {
  ServedApp served(app);
  auto client = served.client();
  // One byte over is the smallest body that has to be refused for its size.
  const std::string too_big(HTTP_PAYLOAD_MAX_BYTES + 1, 'a');
  auto res = client.Post("/t/object", too_big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // At the limit the body is read and judged by the route's own check.
  const std::string at_limit(HTTP_PAYLOAD_MAX_BYTES, 'a');
  // A new client, so that this request does not depend on the connection that was answered with
  // 413.
  auto ok = served.client().Post("/t/object", at_limit, "application/json");
  ASSERT_TRUE(ok);
  // A run of letters is not JSON, so 422 instead of 413 shows that the body passed the size limit
  // and reached the route's check.
  EXPECT_EQ(ok->status, 422);
  EXPECT_EQ(handled, 0);
}

// 63 arrays inside the object make 64 levels and pass; 64 arrays make 65 and are refused. The
// broken row drops one opening bracket, so its brackets no longer match, and it has to be refused
// in the same way.
TEST_F(RouteChecks, BodiesNestedDeeperThan64LevelsAreRefusedBeforeTheHandler) {
  ServedApp served(app);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The object itself is the first level.
  const Case cases[] = {
      {"64 levels", R"({"a": )" + nested_arrays(63) + "}", 200},
      {"65 levels", R"({"a": )" + nested_arrays(64) + "}", 422},
      {"60,000 levels in a field", R"({"a": )" + nested_arrays(60'000) + "}", 422},
      {"60,000 levels and broken", R"({"a": )" + nested_arrays(60'000).substr(1) + "}", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    auto res = served.client().Post("/t/object", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 422) {
      EXPECT_EQ(handled, before);
      const auto detail = nlohmann::json::parse(res->body).at("detail").at(0);
      // The location is the body as a whole and not the field "a", since the refusal comes before
      // fields are looked at.
      EXPECT_EQ(detail.at("loc"), nlohmann::json::array({"body"}));
    }
  }
  // Objects count towards the depth just as arrays do.
  std::string objects;  // 65 levels of objects
  for (int i = 0; i < 65; ++i) objects += R"({"a":)";
  objects += "1" + std::string(65, '}');
  auto res = served.client().Post("/t/object", objects, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // The type sets this refusal apart from a syntax error, which is also a 422.
  EXPECT_EQ(nlohmann::json::parse(res->body)["detail"][0]["type"], "json_too_deep");
  // Shows that the server still answers after the deep bodies.
  EXPECT_EQ(served.client().Get("/t/page")->status, 200);
}

TEST_F(RouteChecks, ABodyIsRefusedWith413AsSoonAsItPassesTheLimitWhateverItsTransferForm) {
  ServedApp served(app);
  const std::string head = "POST /t/object HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  {  // chunks beyond the limit, and no last chunk: the answer cannot wait for the end
    RawConnection c(served.port());
    c.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    // Spaces are allowed around JSON, so only the size can be the reason for the refusal.
    const std::string chunk(64 * 1024, ' ');
    // The size line is hexadecimal: 10000 is 65,536 bytes. Because the loop still runs when sent
    // equals the limit, it goes one chunk past it, 17 chunks for a limit of 1 MiB. It ends early
    // when a send fails, as the server may already have answered and closed.
    for (std::size_t sent = 0; sent <= HTTP_PAYLOAD_MAX_BYTES && c.send("10000\r\n" + chunk + "\r\n"); sent += chunk.size()) {
    }
    EXPECT_EQ(raw_status(c.read_until_closed(10s)), 413);
  }
  {  // a length beyond the limit: answered at the head
    RawConnection c(served.port());
    // Announces 2 MiB and sends none of it, so the answer can only come from the header.
    c.send(head + "Content-Length: 2097152\r\n\r\n");
    EXPECT_EQ(raw_status(c.read_until_closed(10s)), 413);
  }
  {  // chunks within the limit are read and checked like any body
    // The JSON text is cut in two chunks of four bytes, which have to be joined to {"a": 7} before
    // parsing.
    const auto answer = raw_request(served.port(), head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                                          "4\r\n{\"a\"\r\n4\r\n: 7}\r\n0\r\n\r\n");
    EXPECT_EQ(raw_status(answer), 200) << answer;
    EXPECT_NE(answer.find(R"("body":{"a":7})"), std::string::npos) << answer;
  }
  // Only the last of the three requests reached the handler.
  EXPECT_EQ(handled, 1);
}

TEST_F(RouteChecks, RequestsNamingAForeignHostAreRefusedBeforeRouting) {
  char name[256] = {};
  // gethostname may leave a cut name without an end. The zeroed buffer and the one byte held back
  // make sure there is one.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ServedApp served(app);
  struct Case {
    std::string host;  // empty: no Host header
    int status;
  };
  // Case, a final dot and a port make no difference. An address literal passes even when it is not
  // the one given to the policy. Names have to match in full, so putting "localhost", an address
  // or the machine's name in front of a foreign domain does not help. A request without a Host
  // header is let through.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(served.port()), 200},
      {"localhost", 200},
      {"LOCALHOST.:5001", 200},
      {"[::1]:5001", 200},
      {"192.168.1.77", 200},
      {name, 200},
      {std::string(name) + ".local:5001", 200},
      {"", 200},
      {"evil.example", 403},
      {"evil.example:5001", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.nip.io", 403},
      {std::string(name) + ".evil.example", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const int before = handled;
    const std::string host_line = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    // A read and a write are both tried, since the rule holds for each; an accepted host therefore
    // adds two to the count.
    for (const char* request : {"GET /t/page HTTP/1.1\r\n", "POST /t/object HTTP/1.1\r\n"}) {
      const auto answer =
          raw_request(served.port(), request + host_line + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
      EXPECT_EQ(raw_status(answer), c.status) << answer;
    }
    EXPECT_EQ(handled, before + (c.status == 200 ? 2 : 0));
  }
}

TEST_F(RouteChecks, ControlCharactersAClientSendsAreEscapedInLogLines) {
  LogCapture log("adapters.http_api", {.stay_attached = true});
  ServedApp served(app);
  // Decoded, this is a line break followed by text that looks like a log line of its own, then a
  // carriage return, a tab and an escape character.
  const std::string forged = "%0a2026-01-01%2000:00:00.000%20-%20backend.main%20-%20INFO%20-%20Shutting%20down...%0d%09%1b";
  raw_request(served.port(), "GET /t/missing" + forged + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The raw string leaves the escapes to the JSON parser, so the name holds a real line break and
  // carriage return when the handler puts it in its exception.
  ASSERT_TRUE(served.client().Post("/t/refuse", R"({"name": "x\nFORGED LINE\r"})", "application/json"));
  EXPECT_TRUE(eventually([&] { return log.contains_text("cannot take x\\nFORGED LINE\\r"); }));
  // The path is logged decoded, so spaces appear as spaces, while the control characters are
  // written as visible escapes.
  EXPECT_TRUE(eventually(
      [&] { return log.contains_text("HTTP 404: GET /t/missing\\n2026-01-01 00:00:00.000 - backend.main - INFO - Shutting down...\\r\\t\\x1b"); }));
  // Looks at each captured line, because one raw line break anywhere would split an entry in two.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find('\r'), std::string::npos) << line.message;
  }
}

TEST(CorsPolicyOrigins, AreTheProductsOwnPagesOnly) {
  const auto policy = CorsPolicy::for_product(5001, 5173, "192.168.1.20");
  // Three host names with each of the two ports make six allowed origins.
  for (const char* origin : {"http://localhost:5001", "http://127.0.0.1:5001", "http://192.168.1.20:5001",
                             "http://localhost:5173", "http://127.0.0.1:5173", "http://192.168.1.20:5173"})
    EXPECT_TRUE(policy.is_allowed_origin(origin)) << origin;
  // Scheme, host and port all have to match: https, another port or a neighbouring address is
  // enough to fail. Browsers send "null" for pages without an origin of their own.
  for (const char* origin : {"http://evil.example", "http://localhost:8080", "https://localhost:5001",
                             "http://192.168.1.21:5001", "null", ""})
    EXPECT_FALSE(policy.is_allowed_origin(origin)) << origin;
}

// Adds nothing to the fixture; it only groups the cross-origin tests under their own name.
class CrossOrigin : public RouteChecks {};

TEST_F(CrossOrigin, StateChangingRequestsFromForeignPagesAreRefusedAndChangeNothing) {
  ServedApp served(app);
  struct Case {
    std::string origin;
    std::string host;  // empty: the client's own
    int status;
    bool granted;  // Access-Control-Allow-Origin echoed
  };
  const Case cases[] = {
      {"", "", 200, false},
      {"http://localhost:5173", "", 200, true},
      {"http://192.168.1.20:5001", "", 200, true},
      {"http://evil.example", "", 403, false},
      {"null", "", 403, false},
      // Same origin: a phone that opened the front end under another address of this machine.
      {"http://10.1.2.3:5001", "10.1.2.3:5001", 200, true},
      // Same origin under a DNS name is what a rebinding page looks like.
      {"http://evil.example:5001", "evil.example:5001", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host);
    const int before = handled;
    httplib::Headers headers;
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.host.empty()) headers.emplace("Host", c.host);
    auto res = served.client().Post("/t/object", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A refused request must not reach the handler: blocking only the answer would still let the
    // change happen.
    EXPECT_EQ(handled, before + (c.status == 200 ? 1 : 0));
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), c.granted);
    if (c.granted) {
      // The origin itself is sent back and not "*", which browsers do not accept together with
      // credentials.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
    }
  }
}

TEST_F(CrossOrigin, ReadsFromForeignPagesGetNoGrant) {
  ServedApp served(app);
  auto res = served.client().Get("/t/page", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The read is carried out, but without this header the browser keeps the answer from the foreign
  // page.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(CrossOrigin, PreflightsAreAnsweredForOwnOriginsOnly) {
  ServedApp served(app);
  auto ok = served.client().Options("/t/object", {{"Origin", "http://localhost:5173"},
                                                  {"Access-Control-Request-Method", "POST"},
                                                  {"Access-Control-Request-Headers", "content-type, x-custom"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Credentials"), "true");
  // The methods are not narrowed to those of the route: /t/object takes only POST, yet DELETE is
  // listed.
  EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
  // The headers the browser asked for are returned as they were sent.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type, x-custom");

  auto refused = served.client().Options(
      "/t/object", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
  // Preflights are answered without running a handler, whether granted or refused.
  EXPECT_EQ(handled, 0);
}

TEST_F(CrossOrigin, EveryAnswerCarriesEachHeaderOnce) {
  ServedApp served(app);
  const std::string own = "Origin: http://localhost:5173\r\n";
  // Covers answers made in different places: preflights granted and refused, a handled request, a
  // failed check and an unknown path. A header added by two of those places would show up twice.
  const std::string requests[] = {
      "OPTIONS /t/object HTTP/1.1\r\n" + own + "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: content-type\r\n",
      "OPTIONS /t/object HTTP/1.1\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n",
      "POST /t/object HTTP/1.1\r\n" + own + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
      "POST /t/object HTTP/1.1\r\n" + own + "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n[",
      "GET /t/page HTTP/1.1\r\n" + own,
      "GET /t/nothing HTTP/1.1\r\n" + own,
      "GET /t/page HTTP/1.1\r\nHost: evil.example\r\n" + own,
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    std::string text = request;
    // Rows with a body already hold the blank line that ends the header. blank + 2 is just past
    // the last header's line end, so the insert lands before the blank line. Other rows get the
    // lines and the blank line appended.
    const auto blank = text.find("\r\n\r\n");
    const std::string extra = "Host: 127.0.0.1\r\nConnection: close\r\n";
    if (blank == std::string::npos)
      text += extra + "\r\n";
    else
      text.insert(blank + 2, text.find("Host:") == std::string::npos ? extra : "Connection: close\r\n");
    const auto answer = raw_request(served.port(), text);
    // Without an answer there would be no header lines, and the loop below would pass having
    // checked nothing.
    ASSERT_GT(raw_status(answer), 0) << answer;
    std::map<std::string, int> seen;
    for (const auto& line : raw_header_lines(answer)) {
      std::string name = line.substr(0, line.find(':'));
      // Header names ignore case, so two spellings of one name have to count as the same. The
      // parameter is unsigned because tolower is undefined for negative values other than EOF.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(++seen[name], 1) << name << " twice in\n" << answer;
    }
  }
}

// A server whose deadlines pass quickly, on one I/O thread: whatever slow clients do, it must go on answering.
class SlowClients : public ::testing::Test {
 protected:
  SlowClients() : app(CorsPolicy::for_product(5001, 5173, ""), limits()) {
    app.router().get("/t/ping").handle([](const RouteRequest&) { return success_response("pong"); });
  }
  static HttpLimits limits() {
    HttpLimits l;
    // With a single thread, one client that blocked it would stop all the others, so the pings
    // below would fail.
    l.io_threads = 1;
    // One second keeps the test short while leaving room for the pings, which run 100 ms apart.
    l.head_timeout = 1s;
    l.keep_alive_timeout = 1s;
    l.read_timeout = 1s;
    return l;
  }
  HttpApplication app;
};

TEST_F(SlowClients, AreClosedAtTheirDeadlinesWhileOthersAreServed) {
  ServedApp served(app);
  // Idle ones, ones that trickle a head, and one that trickles a body.
  std::vector<std::unique_ptr<RawConnection>> idle, trickling;
  // These connect and never send a byte.
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConnection>(served.port()));
  for (int i = 0; i < 50; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(served.port()));
    // A request line without the blank line that would end the header, so the server has to keep
    // waiting.
    trickling.back()->send("GET /t/ping HTTP/1.1\r\n");
  }
  RawConnection slow_body(served.port());
  // One byte of the 100 announced, and nothing more follows.
  slow_body.send("POST /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");

  auto client = served.client();
  // Twice as long as the head deadline.
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get("/t/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Each byte shows activity without completing the header, so a deadline that restarted on
    // every byte would never pass. The result is ignored, because sends fail once the server has
    // closed the connection.
    for (auto& t : trickling) t->send("X");
    std::this_thread::sleep_for(100ms);
  }
  // A head that keeps coming is still cut at its deadline; so are silence and a stalled body.
  bool closed = false;
  for (auto* group : {&idle, &trickling}) {
    for (auto& c : *group) {
      // Twenty seconds is far beyond the one-second deadlines, so closed stays false only if the
      // server did not hang up.
      c->read_until_closed(20s, &closed);
      EXPECT_TRUE(closed);
    }
  }
  // Status 0 means that the connection ended without an answer.
  EXPECT_EQ(raw_status(slow_body.read_until_closed(20s, &closed)), 0);
  EXPECT_TRUE(closed);
  // Polled because the server may release a connection slightly after the client sees it end.
  EXPECT_TRUE(eventually([&] { return app.connection_count() == 0; }));
}

TEST_F(SlowClients, AStopClosesEveryConnectionAtOnce) {
  // Declared outside the block, so the client sockets are still open when the server stops and the
  // closing has to come from the server.
  std::vector<std::unique_ptr<RawConnection>> crowd;
  {
    ServedApp served(app);
    for (int i = 0; i < 20; ++i) {
      crowd.push_back(std::make_unique<RawConnection>(served.port()));
      crowd.back()->send("GET /t/ping HTTP/1.1\r\n");
    }
    // Waits until the server has taken in all twenty; a stop before that would not put the crowd
    // to the test.
    ASSERT_TRUE(eventually([&] { return app.connection_count() == 20; }));
  }
  // Checked without polling: leaving the block stops the server and joins its thread, and by then
  // no connection may be left.
  EXPECT_EQ(app.connection_count(), 0u);
  for (auto& c : crowd) {
    bool closed = false;
    c->read_until_closed(5s, &closed);
    EXPECT_TRUE(closed);
  }
}

// A front-end folder beside a file that must never be reachable.
class FrontEnd : public ::testing::Test {
 protected:
  FrontEnd() : app(CorsPolicy::for_product(5001, 5173, "")) {
    dist = tmp.path() / "frontend" / "dist";
    write(dist / "index.html", "<html>INDEX</html>");
    write(dist / "assets" / "app.1234.js", "console.log('app')");
    write(dist / "guide" / "index.html", "<html>GUIDE</html>");
    // A folder with a file but no index page, to see how a bare folder is answered.
    write(dist / "empty" / "note.txt", "note");
    // The two files marked SECRET lie one and two levels above the served folder, where one or two
    // ".." steps would arrive.
    write(tmp.path() / "frontend" / "secret.txt", "SECRET");
    write(tmp.path() / "secret.txt", "SECRET");
    std::error_code ec;
    // A link inside the folder that leads outside it. If the system cannot create links, the error
    // is ignored, and the 404 expected for this path holds in either case.
    fs::create_symlink(tmp.path() / "secret.txt", dist / "link.txt", ec);
    app.router().get("/api/ping").handle([](const RouteRequest&) { return success_response("pong"); });
    app.router().post("/api/act").handle([](const RouteRequest&) { return success_response("done"); });
    // The first folder was never created, so the second has to be chosen.
    app.serve_first_frontend({tmp.path() / "missing" / "dist", dist});
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // next line runs.
    std::ofstream(file) << text;
  }

  support::TempDir tmp;
  fs::path dist;
  HttpApplication app;
};

TEST_F(FrontEnd, ServesPagesAndFilesWithoutFallback) {
  ServedApp served(app);
  struct Case {
    const char* path;
    int status;
    const char* body;  // substring of the answer's body
    const char* type;  // prefix of Content-Type
  };
  // A folder answers with its index page with or without the final slash, and one without an index
  // gives 404 instead of a listing. A declared route such as /api/ping is answered by its handler.
  const Case cases[] = {
      {"/", 200, "INDEX", "text/html"},
      {"/index.html", 200, "INDEX", "text/html"},
      {"/assets/app.1234.js", 200, "console.log", "text/javascript"},
      {"/guide", 200, "GUIDE", "text/html"},
      {"/guide/", 200, "GUIDE", "text/html"},
      {"/empty/", 404, "", ""},
      {"/empty/note.txt", 200, "note", "text/plain"},
      {"/missing/page", 404, "", ""},
      {"/api/unknown", 404, "", ""},
      {"/api/ping", 200, "pong", "application/json"},
      {"/link.txt", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = served.client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An empty expected text is found in any body, so the 404 rows check nothing here.
    EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
    // Only the start is compared, which leaves room for a charset after the type.
    if (c.status == 200) EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u);
    // The front page's text may appear only where it was asked for; elsewhere an unknown path
    // would have been answered with the index.
    EXPECT_EQ(res->body.find("INDEX") != std::string::npos, std::string(c.body) == "INDEX") << "fell back to index";
  }
  auto head = served.client().Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD gives the status of GET but no content.
  EXPECT_TRUE(head->body.empty());
}

// A path without a declared route can only be read. Writing to /api/unknown therefore gives 405,
// although GET gives 404 there, and the declared POST route goes on working.
TEST_F(FrontEnd, OtherMethodsOnUnclaimedPathsAnswer405) {
  ServedApp served(app);
  auto client = served.client();
  EXPECT_EQ(client.Post("/index.html", "", "text/plain")->status, 405);
  EXPECT_EQ(client.Delete("/api/unknown")->status, 405);
  EXPECT_EQ(client.Put("/guide", "x", "text/plain")->status, 405);
  EXPECT_EQ(client.Post("/api/act", "", "text/plain")->status, 200);
}

TEST_F(FrontEnd, PathTraversalNeverLeavesTheFolder) {
  ServedApp served(app);
  // Sent raw, since a client library could resolve the dots first. The targets mix plain and
  // percent-encoded dots in both cases, encoded slashes and backslashes, and a null byte.
  // "/./index.html" would stay inside the folder and is refused all the same.
  for (const char* target : {"/../secret.txt", "/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt",
                             "/assets/../../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt",
                             "/%2e%2e%2f%2e%2e%2fsecret.txt", "/guide/..%5c..%5csecret.txt", "/./index.html",
                             "/%00/../secret.txt", "/..", "/%2e%2e"}) {
    SCOPED_TRACE(target);
    const auto answer = raw_request(served.port(), std::string("GET ") + target +
                                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Which error is given does not matter, only that the request is refused and the file's text
    // does not appear.
    EXPECT_GE(raw_status(answer), 400);
    EXPECT_EQ(answer.find("SECRET"), std::string::npos);
  }
}

TEST_F(FrontEnd, CacheHeadersFollowThePathWhateverTheStatus) {
  ServedApp served(app);
  auto client = served.client();
  for (const char* path : {"/", "/index.html", "/guide/index.html", "/missing.html"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    // Pages must be fetched anew each time, so that a browser does not keep one that names old
    // assets. The missing page gets the same headers with its 404.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache") << path;
    EXPECT_EQ(res->get_header_value("Expires"), "0") << path;
  }
  // 31536000 seconds are 365 days. The rule looks at the folder in the path, so a missing asset
  // gets it too.
  for (const char* path : {"/assets/app.1234.js", "/assets/missing.js"})
    EXPECT_EQ(client.Get(path)->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << path;
  // /guide sends an HTML page, but its path neither is "/" nor ends in .html, so no cache header
  // is set.
  for (const char* path : {"/api/ping", "/guide"}) EXPECT_FALSE(client.Get(path)->has_header("Cache-Control")) << path;
}

TEST(FrontEndMissing, ApiRunsAloneAndTheWarningListsTheFoldersTried) {
  LogCapture log("adapters.http_api", {.stay_attached = true});
  HttpApplication app(CorsPolicy::for_product(5001, 5173, ""));
  app.router().get("/api/ping").handle([](const RouteRequest&) { return success_response("pong"); });
  app.serve_first_frontend({"/nonexistent/one/frontend/dist", "/nonexistent/two/frontend/dist"});
  // The folders are tried during the call above, so both names are logged before any server runs.
  EXPECT_TRUE(log.contains_text("/nonexistent/one/frontend/dist"));
  EXPECT_TRUE(log.contains_text("/nonexistent/two/frontend/dist"));
  ServedApp served(app);
  EXPECT_EQ(served.client().Get("/api/ping")->status, 200);
  // With no folder to serve, "/" is an unknown path, while the declared route still answers.
  EXPECT_EQ(served.client().Get("/")->status, 404);
}

}  // namespace
}  // namespace quelzo::adapters
