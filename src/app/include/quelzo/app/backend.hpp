#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quelzo::backend {

// Runs the backend in this process until it is told to stop. A signal or POST /api/shutdown ends the process with
// status 0; a start that fails throws (or ends the process with status 1 where the camera or target say so). The
// result is the exit status when the HTTP port cannot be bound.
int main();

// CAMERA_INDEX as a camera index: absent when unset or empty; fails with "invalid literal for CAMERA_INDEX: '<v>'"
// when it is not a whole number.
std::optional<int> preferred_camera_index(const std::optional<std::string>& value);

}  // namespace quelzo::backend
