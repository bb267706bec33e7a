/*
 * Checks e-mail addresses by their form alone and builds users, whose constructor refuses an
 * address that fails. is_valid_email splits the address at its last @ and gives each side to its
 * own check. Supervision is decided by comparing role levels.
 */
#include "quelzo/domain_kernel/entities/user.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "quelzo/domain_kernel/errors.hpp"

namespace quelzo::domain_kernel {
namespace {

// These limits count bytes, so an accented letter that takes two bytes in UTF-8 counts twice.
constexpr std::size_t MAX_EMAIL_LENGTH = 254;
constexpr std::size_t MAX_LOCAL_PART_LENGTH = 64;
constexpr std::size_t MAX_LABEL_LENGTH = 63;

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Non-ASCII bytes are let through so that internationalised addresses (UTF-8) are accepted.
bool is_local_char(unsigned char c) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-/=?^_`{|}~";
  return is_ascii_alnum(c) || c >= 0x80 || SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_label_char(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c >= 0x80; }

bool valid_local_part(std::string_view local) {
  if (local.empty() || local.size() > MAX_LOCAL_PART_LENGTH) return false;
  // Dots may only separate non-empty parts: a.b passes, while .a, a. and a..b fail.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  return std::all_of(local.begin(), local.end(), [](char c) { return c == '.' || is_local_char(c); });
}

bool valid_domain(std::string_view domain) {
  std::size_t labels = 0;
  std::string_view last;
  // Takes one label per turn: club.example.org gives club, example and org, leaving labels at 3
  // and last at org. An empty domain, or a leading, trailing or doubled dot, yields an empty label
  // and fails.
  while (true) {
    const auto dot = domain.find('.');
    const auto label = domain.substr(0, dot);
    if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_label_char(c); })) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  // A bare host ("user@localhost") or a numeric top-level label ("a@1.2.3.4") is not a deliverable address.
  const bool numeric_tld = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return labels >= 2 && !numeric_tld;
}

}  // namespace

bool is_valid_email(std::string_view email) {
  if (email.size() > MAX_EMAIL_LENGTH) return false;
  const auto at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  return valid_local_part(email.substr(0, at)) && valid_domain(email.substr(at + 1));
}

// The check in the body reads email_, because email has been moved from by then.
User::User(std::string name, std::string email, UserOptions options)
    : id_(options.id ? *options.id : Uuid::generate()),
      name_(std::move(name)),
      email_(std::move(email)),
      role_(options.role) {
  // The address itself stays out of the message: errors may end up in logs.
  if (!is_valid_email(email_)) throw ValidationError("email is not a valid e-mail address");
}

// COACH is the dividing line on both sides: a coach or an admin supervises users and shooters, but
// an admin does not supervise a coach.
bool User::can_supervise(const User& other) const {
  return has_at_least(role_, UserRole::COACH) && level(other.role_) < level(UserRole::COACH);
}

}  // namespace quelzo::domain_kernel
