/*
 * Maps request paths to files under one root folder and answers with their contents. serve() asks
 * resolve() for a real path inside the root, reads that file whole into memory and labels it by
 * its extension through media_type_for(). A path that resolve() rejects and a file that cannot be
 * opened both end in the same 404.
 */
#include "quelzo/adapters/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace quelzo::adapters {
namespace fs = std::filesystem;

std::optional<fs::path> find_frontend_dir(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable candidate from throwing; it counts as
    // no directory and the next is tried.
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

std::string media_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".webmanifest", "application/manifest+json"}, {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
  };
  std::string ext = file.extension().string();
  // Lower-casing lets ".PNG" match ".png". The unsigned char parameter matters, as tolower is
  // undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// resolve() compares canonical paths lexically against root_, so root_ must be canonical too.
StaticFiles::StaticFiles(fs::path root) : root_(fs::weakly_canonical(std::move(root))) {}

std::optional<fs::path> StaticFiles::resolve(const std::string& request_path) const {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  if (request_path.find('\\') != std::string::npos || request_path.find('\0') != std::string::npos)
    return std::nullopt;

  fs::path candidate = root_;
  std::size_t start = 1;
  while (start <= request_path.size()) {
    // Without a further slash, find returns npos and min clamps it to the length. "/css//app.css"
    // gives "css", an empty segment that is skipped, and "app.css"; "/" gives one empty segment
    // and leaves the root.
    const auto end = std::min(request_path.find('/', start), request_path.size());
    const std::string segment = request_path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) candidate /= segment;
    start = end + 1;
  }

  std::error_code ec;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  // A link inside the folder must not lead out of it.
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  const auto rel = real.lexically_relative(root_);
  // With root /srv/www, a link to /srv/other/a.txt gives "../other/a.txt" and is rejected.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return real;
}

void StaticFiles::serve(const HttpRequest& req, HttpResponse& res) const {
  const auto file = resolve(req.path);
  if (!file) {
    res.status = 404;
    res.set_content("Not Found", "text/plain; charset=utf-8");
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    res.status = 404;
    res.set_content("Not Found", "text/plain; charset=utf-8");
    return;
  }
  std::ostringstream content;
  // An empty file sets failbit on content here, but str() is still empty and the answer stays 200.
  content << in.rdbuf();
  res.status = 200;
  res.set_content(content.str(), media_type_for(*file));
}

}  // namespace quelzo::adapters
