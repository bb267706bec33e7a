#pragma once
// The JSON envelope every route group answers with (HTTP 200, success or not), and how a client's value reads in
// its messages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelzo::adapters {

using Json = nlohmann::ordered_json;

// {"status": "ok", "message": message, then each key of `extra` at the top level, in its order}.
// `extra` must be a JSON object (or null for none).
Json success_response(std::string_view message = "ok", const Json& extra = Json::object());

// {"status": "error", "message": message}.
Json error_response(std::string_view message);

inline constexpr std::size_t CLIENT_TEXT_MAX_CHARS = 200;

// How a value a client sent reads in a message: a text as it is, anything else as its compact JSON text; longer
// than CLIENT_TEXT_MAX_CHARS characters, cut to that many, the last three being "...". The value is walked without
// recursion and only as far as the cut, so neither its depth nor its size matters.
std::string client_text(const Json& value);

// A value or JSON null.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The field's text when it is present, a string and not empty.
std::optional<std::string> given_text(const Json& body, const char* name);

// The field's value when it is present and not null.
template <typename T>
std::optional<T> given(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// A number as log lines show a real one: always with a decimal part ("2.0", "-0.5").
std::string real(double value);

}  // namespace quelzo::adapters
