/*
 * Builds a club around its owner's id, generating the club's own id when none is given.
 */
#include "quelzo/domain_kernel/entities/club.hpp"

#include <utility>

namespace quelzo::domain_kernel {

Club::Club(std::string name, Uuid owner_id, std::optional<Uuid> id)
    : id_(id ? *id : Uuid::generate()), name_(std::move(name)), owner_id_(owner_id) {}

}  // namespace quelzo::domain_kernel
