#pragma once

namespace quelzo::domain_kernel {

// A position in the unit of whoever builds it (the desktop uses camera pixels), centre at (0, 0).
struct Coordinates {
  double x = 0.0;
  double y = 0.0;

  double distance_from_center() const;
  // The edge counts as inside.
  bool is_in_target(double radius = 50.0) const;
  // Degrees in [-180, 180]; 0 at the origin.
  double angle_from_horizontal() const;

  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

}  // namespace quelzo::domain_kernel
