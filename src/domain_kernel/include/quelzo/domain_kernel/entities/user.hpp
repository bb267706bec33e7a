#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "quelzo/domain_kernel/enums.hpp"
#include "quelzo/domain_kernel/uuid.hpp"

namespace quelzo::domain_kernel {

// Syntax only (local part "@" domain with at least two labels); says nothing about whether the mailbox exists.
bool is_valid_email(std::string_view email);

struct UserOptions {
  std::optional<Uuid> id = std::nullopt;  // absent: a new random id
  UserRole role = UserRole::USER;
};

// A user of the online service.
class User {
 public:
  // Throws ValidationError when email is not a syntactically valid address.
  User(std::string name, std::string email, UserOptions options = {});

  const Uuid& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& email() const { return email_; }
  UserRole role() const { return role_; }

  bool can_create_session() const { return has_at_least(role_, UserRole::SHOOTER); }
  // Coaches and admins supervise users and shooters, never a coach or an admin.
  bool can_supervise(const User& other) const;
  bool is_user() const { return role_ == UserRole::USER; }
  bool is_shooter() const { return has_at_least(role_, UserRole::SHOOTER); }
  bool is_coach() const { return has_at_least(role_, UserRole::COACH); }
  bool is_admin() const { return role_ == UserRole::ADMIN; }

  friend bool operator==(const User&, const User&) = default;

 private:
  Uuid id_;
  std::string name_;
  std::string email_;
  UserRole role_;
};

}  // namespace quelzo::domain_kernel
