#include "quelzo/adapters/response_utils.hpp"

#include <stdexcept>

namespace quelzo::adapters {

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

}  // namespace quelzo::adapters
