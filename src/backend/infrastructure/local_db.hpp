#pragma once
#include <filesystem>

namespace quelzo::infrastructure {

// The per-user data directory (`quelzo` under XDG_DATA_HOME, or ~/.local/share), created with its parents.
// Throws std::filesystem::filesystem_error naming the path when it cannot be created.
std::filesystem::path get_data_dir();

}  // namespace quelzo::infrastructure
