#pragma once
// Cheap scans of a frame's raw bytes, used to skip work on frames (or rows) that cannot hold a bright spot.
// A grey value never exceeds the largest channel of its pixel, so a row whose bytes are all at or below a threshold
// has no grey value above it either.
#include <vector>

#include <opencv2/core/mat.hpp>

namespace quelzo::domain::detection {

// True for the frames the detector works on: non-empty, 8-bit, with 1, 3 or 4 channels.
bool is_usable_frame(const cv::Mat& frame);

// First and last row holding a byte strictly above the threshold; first = -1 when there is none.
struct BrightRows {
  int first = -1;
  int last = -1;
  bool any() const { return first >= 0; }
};
BrightRows find_bright_rows(const cv::Mat& frame, int threshold);

// A run of pixels of one row whose grey value is strictly above a threshold: columns x0 to x1, both included.
struct BrightRun {
  int y = 0;
  int x0 = 0;
  int x1 = 0;
};
// The background model's first look at a frame rides on this scan, which reads every byte anyway: each whole chunk
// of this many bytes of a row has a limit (its least background byte plus the rise threshold), and a chunk whose
// bytes are all at or below its limit holds no rise.
inline constexpr int RISE_LIMIT_CHUNK_BYTES = 128;
// The limits of `reference` (a usable frame) for each whole chunk of its rows, its least byte plus `rise`
// (saturated), into `limits` in the layout find_bright_runs reads.
void make_rise_limits(const cv::Mat& reference, int rise, cv::Mat& limits);
struct ChunkLimits {
  const cv::Mat& limits;     // from make_rise_limits
  std::vector<uchar>& over;  // set to one entry per row: 1 when a chunk of it holds a byte above its limit
};

// Every such run of a usable frame, row by row and left to right, into `runs`. Only the rows holding a byte above
// the threshold are converted to grey (into `buffer`), so a frame with a few bright specks costs little more than
// one look at its bytes. With `limits` (made from a frame of this one's shape; any other marks every row over),
// each row's chunks are also held against their limits.
void find_bright_runs(const cv::Mat& frame, int threshold, std::vector<BrightRun>& runs, cv::Mat& buffer,
                      const ChunkLimits* limits = nullptr);

// The bounding boxes of the groups of runs that touch, also corner to corner (the 8-connected parts of the mask
// the runs make), in no particular order. `runs` as find_bright_runs orders them.
std::vector<cv::Rect> group_boxes(const std::vector<BrightRun>& runs);

// The grey image of rows [first, last] of a usable frame (a view of the frame when it is already grey).
cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last);
// The same, converted into `buffer` (reused when its size fits) and returned as a header on it or on the frame.
cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last, cv::Mat& buffer);

}  // namespace quelzo::domain::detection
