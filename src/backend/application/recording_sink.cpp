/*
 * Hands out one shared NullRecordingSink, created on the first call and then reused.
 */
#include "quelzo/application/recording_sink.hpp"

namespace quelzo::application {

std::shared_ptr<RecordingSink> null_recording_sink() {
  static const auto sink = std::make_shared<NullRecordingSink>();
  return sink;
}

}  // namespace quelzo::application
