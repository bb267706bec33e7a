/*
 * Turns service answers into checked JSON values and builds request paths. Every segment is
 * percent-encoded before the slashes are added, so a slash inside a value cannot split the path;
 * the lookups throw std::runtime_error when the wanted data is absent.
 */
#include "quelzo/application/online_service.hpp"

#include <stdexcept>

#include "quelzo/application/bounded_json.hpp"

namespace quelzo::application {

nlohmann::json CloudReply::json_object() const {
  auto parsed = parse_bounded_json(body);
  if (!parsed.value.is_object()) throw std::runtime_error("the answer is not a JSON object");
  return std::move(parsed.value);
}

std::string encode_path_segment(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // char may be signed; the cast keeps bytes from 0x80 up positive for the shift below.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // High nibble first: a space, 0x20, becomes %20.
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  // "." and ".." would still be read as steps up or down the path.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string cloud_path(std::initializer_list<std::string_view> segments) {
  std::string path;
  for (const auto segment : segments) path += "/" + encode_path_segment(segment);
  return path;
}

std::string required_text(const nlohmann::json& object, const std::string& key) {
  const auto it = object.find(key);
  if (it != object.end()) {
    // An empty string counts as missing, while an integer such as 42 comes back as "42".
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
  }
  throw std::runtime_error("the answer has no '" + key + "'");
}

}  // namespace quelzo::application
