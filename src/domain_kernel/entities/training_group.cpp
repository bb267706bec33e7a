/*
 * Builds a training group linked to its club and coach by id, generating its own id if absent.
 */
#include "quelzo/domain_kernel/entities/training_group.hpp"

#include <utility>

namespace quelzo::domain_kernel {

TrainingGroup::TrainingGroup(Uuid club_id, std::string name, Uuid coach_id, std::optional<Uuid> id)
    : id_(id ? *id : Uuid::generate()), club_id_(club_id), name_(std::move(name)), coach_id_(coach_id) {}

}  // namespace quelzo::domain_kernel
