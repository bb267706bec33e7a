#pragma once
// JSON text from outside (request bodies, the online service's answers) parsed with a bound on its nesting: the
// parser keeps its levels on a stack of its own, and nothing deeper than the bound is ever built, walked or written
// back, so no recursion over a hostile value can run out of stack.
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelzo::application {

inline constexpr int JSON_MAX_DEPTH = 64;  // levels of arrays and objects, the outermost included

enum class JsonTextFault { NONE, INVALID, TOO_DEEP };

template <class JsonT>
struct BoundedJson {
  JsonT value;  // null unless fault is NONE
  JsonTextFault fault = JsonTextFault::NONE;
};

template <class JsonT = nlohmann::json>
BoundedJson<JsonT> parse_bounded_json(std::string_view text, int max_depth = JSON_MAX_DEPTH) {
  bool too_deep = false;
  const typename JsonT::parser_callback_t limit_depth = [&](int depth, typename JsonT::parse_event_t event, JsonT&) {
    const bool opens = event == JsonT::parse_event_t::object_start || event == JsonT::parse_event_t::array_start;
    if (opens && depth >= max_depth) too_deep = true;
    return !too_deep;
  };
  JsonT parsed = JsonT::parse(text, limit_depth, /*allow_exceptions=*/false);
  if (too_deep) return {JsonT(), JsonTextFault::TOO_DEEP};
  if (parsed.is_discarded()) return {JsonT(), JsonTextFault::INVALID};
  return {std::move(parsed), JsonTextFault::NONE};
}

}  // namespace quelzo::application
