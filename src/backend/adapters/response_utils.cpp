/*
 * Builds the JSON bodies that routes answer with and turns client values into text short enough to
 * quote in a message. Structured JSON is serialised by client_text only as far as needed, then
 * cut_to limits it by characters rather than bytes. Nothing here keeps state between calls.
 */
#include "quelzo/adapters/response_utils.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace quelzo::adapters {

// Extras are written last, so an extra named status or message replaces the standard one. Null
// adds nothing; an array or a scalar throws.
Json success_response(std::string_view message, const Json& extra) {
  Json body = Json::object();
  body["status"] = "ok";
  body["message"] = message;
  if (extra.is_null()) return body;
  if (!extra.is_object()) throw std::invalid_argument("success_response extras must be a JSON object");
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

Json error_response(std::string_view message) {
  Json body = Json::object();
  body["status"] = "error";
  body["message"] = message;
  return body;
}

namespace {

constexpr std::string_view CUT_MARK = "...";

bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The first `max_chars` characters of UTF-8 text, or fewer ending in the cut mark when it is longer.
std::string cut_to(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t keep = 0;  // bytes of the first max_chars - CUT_MARK.size() characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_character(text[i])) continue;
    // With max_chars 10 and twelve ASCII letters, keep becomes 7 and the eleventh letter triggers
    // the cut: 7 letters plus the mark make 10. Exactly ten letters come back whole. max_chars
    // must be at least 3, or this unsigned subtraction wraps.
    if (chars == max_chars - CUT_MARK.size()) keep = i;
    if (++chars > max_chars) return std::string(text.substr(0, keep)) + std::string(CUT_MARK);
  }
  return std::string(text);
}

// The replace handler substitutes invalid UTF-8; the default one would make dump throw.
std::string scalar_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string client_text(const Json& value) {
  if (value.is_string()) return cut_to(value.get_ref<const std::string&>(), CLIENT_TEXT_MAX_CHARS);
  // Enough bytes for the characters kept, whatever their width and escapes.
  constexpr std::size_t BUDGET = CLIENT_TEXT_MAX_CHARS * 8;
  struct Open {
    Json::const_iterator next;
    Json::const_iterator end;
    bool object;
    bool first;
  };
  std::string out;
  std::vector<Open> open;
  const auto write = [&](const Json& item) {
    if (item.is_object() || item.is_array()) {
      out += item.is_object() ? '{' : '[';
      open.push_back({item.cbegin(), item.cend(), item.is_object(), true});
    } else {
      out += scalar_text(item);
    }
  };
  write(value);
  // The explicit stack keeps deep nesting off the call stack. UTF-8 needs at most 4 bytes a
  // character, so output stopped at the budget still exceeds the character limit and gets the cut
  // mark.
  while (!open.empty() && out.size() < BUDGET) {
    Open& top = open.back();
    if (top.next == top.end) {
      out += top.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    const auto item = top.next++;
    if (top.object) out += scalar_text(Json(item.key())) + ':';
    write(*item);  // may open a level: `top` is not used after this
  }
  return cut_to(out, CLIENT_TEXT_MAX_CHARS);
}

std::optional<std::string> given_text(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string real(double value) {
  std::string text = fmt::format("{}", value);
  // 3.0 is formatted as 3 and needs the suffix; 2.5 and 1e+20 contain other characters and stay as
  // they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace quelzo::adapters
