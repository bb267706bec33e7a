#pragma once
// A stand-in for the backend executable: a script that records how it was started (arguments, working directory,
// the launcher's variables), can write a flood of output first, and then answers GET /api/status with 200 on
// QUELZO_HTTP_PORT, all interfaces.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quelzo/launcher/process.hpp"

namespace quelzo::launcher::testing {

inline const char* FAKE_BACKEND_SCRIPT = R"PY(#!/usr/bin/env python3
import http.server, json, os, sys, time
names = ["CAMERA_INDEX", "QUELZO_BACKEND_CAMERA_INDEX", "QUELZO_BACKEND_BUILD_ENV", "QUELZO_BACKEND_BUNDLE_DIR"]
with open(os.environ["FAKE_BACKEND_RECORD"], "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": {n: os.environ.get(n) for n in names}}, f)
noise = int(os.environ.get("FAKE_BACKEND_NOISE", "0"))
if noise:
    sys.stdout.write("o" * noise); sys.stdout.flush()
    sys.stderr.write("e" * noise); sys.stderr.flush()
time.sleep(float(os.environ.get("FAKE_BACKEND_DELAY", "0")))
class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"status": "ok"}'
        self.send_response(200 if self.path == "/api/status" else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", int(os.environ["QUELZO_HTTP_PORT"])), Status).serve_forever()
)PY";

// An HTTP and a WebSocket port for a backend, free now and below the range the system hands out to outgoing
// connections, so that no client socket of a test running beside this one takes either before the launcher checks
// them.
inline std::pair<int, int> backend_ports() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  int http = 0;
  int ws = 0;
  while (http == 0 || port_in_use(http)) http = pick(random);
  while (ws == 0 || ws == http || port_in_use(ws)) ws = pick(random);
  return {http, ws};
}

// Writes the script as an executable file `name` in `dir`.
inline std::filesystem::path write_fake_backend(const std::filesystem::path& dir, const std::string& name = "quelzo") {
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  std::ofstream(file) << FAKE_BACKEND_SCRIPT;
  ::chmod(file.c_str(), 0755);
  return file;
}

// What the fake backend recorded; null until it did.
inline nlohmann::json read_record(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

}  // namespace quelzo::launcher::testing
