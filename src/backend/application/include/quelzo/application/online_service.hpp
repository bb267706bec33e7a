#pragma once
// The port every call to the online service goes through, and what its answers are told apart by: each failure
// kind has its own message for the user.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelzo::application {

using Params = std::vector<std::pair<std::string, std::string>>;

struct CloudRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string base_url;        // scheme://host[:port][/prefix]
  std::string path;            // from "/", each variable segment made with encode_path_segment
  Params query = {};
  std::map<std::string, std::string> headers = {};
  std::optional<nlohmann::ordered_json> json = std::nullopt;  // sent as application/json
  std::optional<Params> form = std::nullopt;                  // sent as application/x-www-form-urlencoded
  std::chrono::milliseconds timeout{10'000};
};

enum class CloudFailure {
  NONE,                // a 2xx answer
  BAD_STATUS,          // an answer with another status
  TIMEOUT,             // no connection or no answer within the time-out
  CONNECTION_REFUSED,  // nothing listens at the address
  NAME_RESOLUTION,     // the host name does not resolve
  OTHER,               // the connection broke, TLS failed, the URL is unusable, ...
};

struct CloudReply {
  CloudFailure failure = CloudFailure::OTHER;
  int status = 0;          // the HTTP status when an answer came
  std::string body = {};   // the answer's text
  std::string error = {};  // for a transport failure: what went wrong, in English

  bool ok() const { return failure == CloudFailure::NONE; }
  // CONNECTION_REFUSED or NAME_RESOLUTION: the service cannot be reached from here.
  bool connection_failed() const {
    return failure == CloudFailure::CONNECTION_REFUSED || failure == CloudFailure::NAME_RESOLUTION;
  }
  // The body as a JSON object; throws std::runtime_error when it is not one.
  nlohmann::json json_object() const;
};

// Sends one request and never throws: every failure is in the reply.
class OnlineService {
 public:
  virtual ~OnlineService() = default;
  virtual CloudReply send(const CloudRequest& request) = 0;
};

// The value percent-encoded so that it stays one path segment ('/', '?', '#', '%' and every byte outside the
// unreserved set encoded).
std::string encode_path_segment(std::string_view value);

// "/" followed by the segments joined with "/", each encoded.
std::string cloud_path(std::initializer_list<std::string_view> segments);

// The text member `key` of an object; throws std::runtime_error naming the key when it is missing, empty or not a text
// (a number is taken as its text form, as ids may be numbers).
std::string required_text(const nlohmann::json& object, const std::string& key);

}  // namespace quelzo::application
