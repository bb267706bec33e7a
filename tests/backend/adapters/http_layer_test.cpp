// The HTTP layer without any product route: declared checks (422), cross-origin rules, size limit, failures,
// envelope, cache headers and the front-end files.
#include <atomic>
#include <filesystem>
#include <fstream>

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
// Server threads may still log when a capture ends, so its sink stays with the logger, switched off.
using support::LogCapture;
using testing::raw_request;
using testing::raw_status;
using testing::ServedApp;

TEST(ResponseEnvelope, KeepsKeysAtTopLevelInOrder) {
  EXPECT_EQ(success_response("Shots cleared").dump(), R"({"status":"ok","message":"Shots cleared"})");
  EXPECT_EQ(success_response("Target radius set", {{"radius", 120}}).dump(),
            R"({"status":"ok","message":"Target radius set","radius":120})");
  EXPECT_EQ(success_response("Target moved", {{"center", {{"x", 1}, {"y", 2}}}, {"a", 1}}).dump(),
            R"({"status":"ok","message":"Target moved","center":{"x":1,"y":2},"a":1})");
  EXPECT_EQ(success_response().dump(), R"({"status":"ok","message":"ok"})");
  EXPECT_EQ(error_response("No frame available").dump(), R"({"status":"error","message":"No frame available"})");
}

// A bare application with a few declared routes that echo what passed their checks.
class RouteChecks : public ::testing::Test {
 protected:
  RouteChecks() : app(CorsPolicy::for_product(5001, 5173, "192.168.1.20")) {
    auto& r = app.router();
    auto echo = [this](const RouteRequest& req) {
      ++handled;
      return Json{{"body", req.body}, {"query", req.query}, {"path", req.path}};
    };
    r.post("/t/object").body(Body::object()).handle(echo);
    r.post("/t/optional").body(Body::optional_object()).handle(echo);
    r.post("/t/fields")
        .body(Body::object()
                  .field(Param::text("name"))
                  .field(Param::integer("count").fallback(1))
                  .field(Param::boolean("flag").optional())
                  .field(Param::text("mode").one_of({"SOLO", "MULTI"}).fallback("SOLO")))
        .handle(echo);
    r.post("/t/plain").handle(echo);
    r.get("/t/page")
        .query(Param::integer("limit").range(1, 200).fallback(20))
        .query(Param::integer("offset").at_least(0).fallback(0))
        .query(Param::boolean("flag").optional())
        .handle(echo);
    r.get("/t/items/{id}").path(Param::integer("id").at_least(1)).handle(echo);
    r.get("/t/named/{name}/shots").handle(echo);
    r.get("/t/boom").handle([](const RouteRequest&) -> Json { throw std::runtime_error("kaboom"); });
  }

  HttpApplication app;
  std::atomic<int> handled{0};
};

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
  };
  ServedApp served(app);
  auto client = served.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : ""));
    const int before = handled;
    auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    const auto body = nlohmann::json::parse(res->body);
    if (c.status == 422) {
      EXPECT_EQ(handled, before) << "the handler ran";
      std::string loc;
      for (const auto& part : body.at("detail").at(0).at("loc")) loc += (loc.empty() ? "" : ".") + part.get<std::string>();
      EXPECT_EQ(loc, c.loc);
      EXPECT_FALSE(body["detail"][0]["msg"].get<std::string>().empty());
    } else {
      EXPECT_EQ(body.at(nlohmann::json::json_pointer(c.echo)).dump(), c.value);
    }
  }
}

TEST_F(RouteChecks, UncaughtFailureAnswers500IsLoggedAndTheServerGoesOn) {
  LogCapture log("adapters.http_api", {.stay_attached = true});
  ServedApp served(app);
  auto client = served.client();
  auto res = client.Get("/t/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(log.contains_text("kaboom"));
  EXPECT_TRUE(log.contains_text("std::runtime_error"));
  EXPECT_TRUE(eventually([&] { return log.contains_text("HTTP 500: GET /t/boom from 127.0.0.1"); }));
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
  EXPECT_TRUE(eventually([&] { return log.count_text("HTTP 422: GET /t/page from 127.0.0.1") == 1u; }));
}

TEST_F(RouteChecks, APostWithoutLengthHasAnEmptyBody) {
  // What `curl -X POST` sends: no Content-Length, no body.
  ServedApp served(app);
  const auto plain = raw_request(served.port(), "POST /t/plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(plain), 200) << plain;
  const auto needs_body = raw_request(served.port(), "POST /t/object HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(needs_body), 422) << needs_body;
}

TEST_F(RouteChecks, BodiesAboveOneMebibyteAnswer413WithoutReachingTheRoute) {
  ServedApp served(app);
  auto client = served.client();
  const std::string too_big(HTTP_PAYLOAD_MAX_BYTES + 1, 'a');
  auto res = client.Post("/t/object", too_big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // At the limit the body is read and judged by the route's own check.
  const std::string at_limit(HTTP_PAYLOAD_MAX_BYTES, 'a');
  auto ok = served.client().Post("/t/object", at_limit, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 422);
  EXPECT_EQ(handled, 0);
}

TEST(CorsPolicyOrigins, AreTheProductsOwnPagesOnly) {
  const auto policy = CorsPolicy::for_product(5001, 5173, "192.168.1.20");
  for (const char* origin : {"http://localhost:5001", "http://127.0.0.1:5001", "http://192.168.1.20:5001",
                             "http://localhost:5173", "http://127.0.0.1:5173", "http://192.168.1.20:5173"})
    EXPECT_TRUE(policy.is_allowed_origin(origin)) << origin;
  for (const char* origin : {"http://evil.example", "http://localhost:8080", "https://localhost:5001",
                             "http://192.168.1.21:5001", "null", ""})
    EXPECT_FALSE(policy.is_allowed_origin(origin)) << origin;
}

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
    EXPECT_EQ(handled, before + (c.status == 200 ? 1 : 0));
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"), c.granted);
    if (c.granted) {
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
  EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type, x-custom");

  auto refused = served.client().Options(
      "/t/object", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(handled, 0);
}

// A front-end folder beside a file that must never be reachable.
class FrontEnd : public ::testing::Test {
 protected:
  FrontEnd() : app(CorsPolicy::for_product(5001, 5173, "")) {
    dist = tmp.path() / "frontend" / "dist";
    write(dist / "index.html", "<html>INDEX</html>");
    write(dist / "assets" / "app.1234.js", "console.log('app')");
    write(dist / "guide" / "index.html", "<html>GUIDE</html>");
    write(dist / "empty" / "note.txt", "note");
    write(tmp.path() / "frontend" / "secret.txt", "SECRET");
    write(tmp.path() / "secret.txt", "SECRET");
    std::error_code ec;
    fs::create_symlink(tmp.path() / "secret.txt", dist / "link.txt", ec);
    app.router().get("/api/ping").handle([](const RouteRequest&) { return success_response("pong"); });
    app.router().post("/api/act").handle([](const RouteRequest&) { return success_response("done"); });
    app.serve_first_frontend({tmp.path() / "missing" / "dist", dist});
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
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
    EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
    if (c.status == 200) EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u);
    EXPECT_EQ(res->body.find("INDEX") != std::string::npos, std::string(c.body) == "INDEX") << "fell back to index";
  }
  auto head = served.client().Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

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
  for (const char* target : {"/../secret.txt", "/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt",
                             "/assets/../../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt",
                             "/%2e%2e%2f%2e%2e%2fsecret.txt", "/guide/..%5c..%5csecret.txt", "/./index.html",
                             "/%00/../secret.txt", "/..", "/%2e%2e"}) {
    SCOPED_TRACE(target);
    const auto answer = raw_request(served.port(), std::string("GET ") + target +
                                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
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
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache") << path;
    EXPECT_EQ(res->get_header_value("Expires"), "0") << path;
  }
  for (const char* path : {"/assets/app.1234.js", "/assets/missing.js"})
    EXPECT_EQ(client.Get(path)->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << path;
  for (const char* path : {"/api/ping", "/guide"}) EXPECT_FALSE(client.Get(path)->has_header("Cache-Control")) << path;
}

TEST(FrontEndMissing, ApiRunsAloneAndTheWarningListsTheFoldersTried) {
  LogCapture log("adapters.http_api", {.stay_attached = true});
  HttpApplication app(CorsPolicy::for_product(5001, 5173, ""));
  app.router().get("/api/ping").handle([](const RouteRequest&) { return success_response("pong"); });
  app.serve_first_frontend({"/nonexistent/one/frontend/dist", "/nonexistent/two/frontend/dist"});
  EXPECT_TRUE(log.contains_text("/nonexistent/one/frontend/dist"));
  EXPECT_TRUE(log.contains_text("/nonexistent/two/frontend/dist"));
  ServedApp served(app);
  EXPECT_EQ(served.client().Get("/api/ping")->status, 200);
  EXPECT_EQ(served.client().Get("/")->status, 404);
}

}  // namespace
}  // namespace quelzo::adapters
