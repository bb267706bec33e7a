#pragma once
// The file that keeps the target's place between runs.
#include <filesystem>
#include <optional>

#include "quelzo/application/frame_source.hpp"
#include "quelzo/application/target_config_store.hpp"
#include "quelzo/domain/target.hpp"

namespace quelzo::infrastructure {

// Writes the five keys with two-space indentation, replacing the file. Permission refused: throws
// std::system_error "{filepath}: Permission denied"; any other failure throws std::runtime_error
// "Cannot save configuration to {filepath}". Both are logged first.
void save_target_config(const domain::TargetConfig& config,
                        const std::filesystem::path& filepath = domain::TARGET_CONFIG_FILENAME);

// The target file as the application's store: save_target_config into one file.
class TargetConfigFile final : public application::TargetConfigStore {
 public:
  explicit TargetConfigFile(std::filesystem::path filepath = domain::TARGET_CONFIG_FILENAME)
      : filepath_(std::move(filepath)) {}
  void save(const domain::TargetConfig& config) override { save_target_config(config, filepath_); }

 private:
  std::filesystem::path filepath_;
};

// The stored configuration, or absent when the file is missing or refused (the reason is logged).
// Fractional centre and radius values are truncated toward zero.
std::optional<domain::TargetConfig> load_target_config(const std::filesystem::path& filepath = domain::TARGET_CONFIG_FILENAME);

// Start-up: the stored configuration, else a default built from one camera frame (not written to the file).
// Throws TargetStartupError when neither exists (already logged); the entry point then exits with status 1.
domain::TargetConfig load_or_create_target_config(application::FrameProvider& camera,
                                          const std::filesystem::path& filepath = domain::TARGET_CONFIG_FILENAME);

}  // namespace quelzo::infrastructure
