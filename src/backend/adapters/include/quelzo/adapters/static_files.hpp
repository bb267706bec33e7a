#pragma once
// The browser front end's files, served at "/" in page mode: "/" and sub-folders answer their index.html, a file
// answers itself, anything else 404 (no fallback to index.html). Nothing outside the folder is ever answered.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quelzo/adapters/http_server.hpp"

namespace quelzo::adapters {

// The first candidate that is a directory.
std::optional<std::filesystem::path> find_frontend_dir(const std::vector<std::filesystem::path>& candidates);

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root);

  // The file a request path names (decoded, as the server hands it over): the file itself, or a folder's
  // index.html. Absent for anything else, including every path with a "." or ".." segment, a backslash or a NUL.
  std::optional<std::filesystem::path> resolve(const std::string& request_path) const;

  // GET/HEAD handler: the file with its media type, or 404.
  void serve(const HttpRequest& req, HttpResponse& res) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;  // canonical
};

// Media type by file extension; "application/octet-stream" when unknown.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace quelzo::adapters
