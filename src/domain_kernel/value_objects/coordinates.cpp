/*
 * Measures a position's distance and angle from the centre.
 */
#include "quelzo/domain_kernel/value_objects/coordinates.hpp"

#include <cmath>
#include <numbers>

namespace quelzo::domain_kernel {

double Coordinates::distance_from_center() const { return std::sqrt(x * x + y * y); }

bool Coordinates::is_in_target(double radius) const { return distance_from_center() <= radius; }

// atan2 takes y first and copes with x = 0: (0, 1) gives 90.
double Coordinates::angle_from_horizontal() const { return std::atan2(y, x) * 180.0 / std::numbers::pi; }

}  // namespace quelzo::domain_kernel
