#pragma once
// The JSON envelope every route group answers with (HTTP 200, success or not).
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelzo::adapters {

using Json = nlohmann::ordered_json;

// {"status": "ok", "message": message, then each key of `extra` at the top level, in its order}.
// `extra` must be a JSON object (or null for none).
Json success_response(std::string_view message = "ok", const Json& extra = Json::object());

// {"status": "error", "message": message}.
Json error_response(std::string_view message);

}  // namespace quelzo::adapters
