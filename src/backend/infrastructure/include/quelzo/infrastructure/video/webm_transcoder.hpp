#pragma once
// Round videos as browsers play them: VP8 in WebM, written through FFmpeg's libraries from the lossless original as
// fast as the encoder's real-time mode goes, with a key frame (and a new cluster) every second so that a player can
// start on the first second and seek to any. A round at 210 frames per second keeps one frame in three (70 a
// second, more than a screen shows) and every frame a shot was reported on; the frames left out of an intra-only
// original are never decoded, which is most of the work.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quelzo/application/round_playback.hpp"

namespace quelzo::infrastructure {

inline constexpr double WEBM_MAX_FPS = 70.0;

// The application's RoundTranscoder. Runs at the priority of video work, on the calling thread and decoder threads
// of its own. Throws std::runtime_error saying why, naming the source by its file name only.
void transcode_round_video(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::vector<std::int64_t>& keep_frames, application::TranscodeProgress& progress);

}  // namespace quelzo::infrastructure
