/*
 * Finds the bright pixels of 8-bit frames by discarding whole rows on their largest raw byte
 * before any grey conversion is made. Rows that pass are converted in bands of neighbours and cut
 * into horizontal runs above the threshold, and the runs can then be merged into the bounding
 * boxes of connected spots. A row can also be held against limits built earlier from a reference
 * image, which tells whether it may have brightened. Both sides of that comparison must agree on
 * chunk size and stride, and the grouping relies on runs sorted by row, left to right.
 */
#include "quelzo/domain/detection/frame_scan.hpp"

#include <algorithm>
#include <numeric>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quelzo::domain::detection {
namespace {

// Runs over every byte of nearly every frame. Aligned to a cache line so that its loop never straddles a fetch
// boundary, which would halve its speed whenever unrelated changes to this library move the code.
[[gnu::aligned(64)]] unsigned row_max(const uchar* p, int n) {
  int i = 0;
  unsigned best = 0;
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  if (n >= lanes) {
    // Four running maxima, so that each step need not wait for the one before.
    cv::v_uint8 m0 = cv::vx_setzero_u8(), m1 = m0, m2 = m0, m3 = m0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
      m0 = cv::v_max(m0, cv::vx_load(p + i));
      m1 = cv::v_max(m1, cv::vx_load(p + i + lanes));
      m2 = cv::v_max(m2, cv::vx_load(p + i + 2 * lanes));
      m3 = cv::v_max(m3, cv::vx_load(p + i + 3 * lanes));
    }
    for (; i + lanes <= n; i += lanes) m0 = cv::v_max(m0, cv::vx_load(p + i));
    best = cv::v_reduce_max(cv::v_max(cv::v_max(m0, m1), cv::v_max(m2, m3)));
  }
#endif
  // Takes the bytes left after the last whole vector, or the entire row when it is shorter than
  // one vector or the build has no SIMD.
  for (; i < n; ++i) best = std::max<unsigned>(best, p[i]);
  return best;
}

// A chunk's limit is repeated over a whole vector, so that the scan loads it as it loads the bytes.
#if CV_SIMD
constexpr int LIMIT_STRIDE = cv::v_uint8::nlanes;
// The scan and the making of limits both walk a chunk in whole vectors; a remainder would make the
// last load read into the next chunk.
static_assert(RISE_LIMIT_CHUNK_BYTES % LIMIT_STRIDE == 0);
#else
constexpr int LIMIT_STRIDE = 1;
#endif

// row_max, and whether a whole chunk of the row holds a byte above the chunk's limit.
[[gnu::aligned(64)]] unsigned row_max_over(const uchar* p, int n, const uchar* limits, bool& over) {
  int i = 0;
  int c = 0;
  unsigned best = 0;
  over = false;
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  cv::v_uint8 m = cv::vx_setzero_u8();
  cv::v_uint8 excess = m;
  for (; i + RISE_LIMIT_CHUNK_BYTES <= n; i += RISE_LIMIT_CHUNK_BYTES, ++c) {
    // Two maxima side by side, so that each step need not wait for the one before.
    cv::v_uint8 top0 = cv::vx_load(p + i);
    cv::v_uint8 top1 = cv::vx_load(p + i + lanes);
#pragma GCC unroll 8
    for (int k = 2 * lanes; k < RISE_LIMIT_CHUNK_BYTES; k += 2 * lanes) {
      top0 = cv::v_max(top0, cv::vx_load(p + i + k));
      top1 = cv::v_max(top1, cv::vx_load(p + i + k + lanes));
    }
    const cv::v_uint8 top = cv::v_max(top0, top1);
    m = cv::v_max(m, top);
    // A top byte of 200 against a limit of 190 leaves 10, one of 180 leaves 0. OR-ing keeps any
    // non-zero lane until the single test after the loop.
    excess = excess | (top - cv::vx_load(limits + c * LIMIT_STRIDE));  // unsigned subtraction stops at zero
  }
  best = cv::v_reduce_max(m);
  over = cv::v_reduce_max(excess) > 0;
#endif
  // Does the whole chunks when there is no SIMD; with it, the loop above has already taken them.
  // The inner loop advances i, so only c is stepped here.
  for (; i + RISE_LIMIT_CHUNK_BYTES <= n; ++c) {
    unsigned top = 0;
    for (const int end = i + RISE_LIMIT_CHUNK_BYTES; i < end; ++i) top = std::max<unsigned>(top, p[i]);
    best = std::max(best, top);
    over = over || top > limits[c * LIMIT_STRIDE];
  }
  // Bytes past the last whole chunk have no limit: they count towards the maximum but cannot set
  // over.
  for (; i < n; ++i) best = std::max<unsigned>(best, p[i]);
  return best;
}

// Appends the runs of one grey row above the threshold. Whole blocks at or below it are stepped over at once.
void append_row_runs(const uchar* grey, int cols, int y, int threshold, std::vector<BrightRun>& runs) {
  int x = 0;
  int start = -1;
  const auto bright = [&](int i) { return grey[i] > threshold; };
#if CV_SIMD
  constexpr int lanes = cv::v_uint8::nlanes;
  const cv::v_uint8 limit = cv::vx_setall_u8(static_cast<uchar>(threshold));
#endif
  while (x < cols) {
#if CV_SIMD
    // A block may be skipped only while no run is open; an open run has to be closed at its exact
    // column.
    if (start < 0 && x + lanes <= cols && !cv::v_check_any(cv::vx_load(grey + x) > limit)) {
      x += lanes;
      continue;
    }
#endif
    if (bright(x)) {
      if (start < 0) start = x;
    } else if (start >= 0) {
      runs.push_back({y, start, x - 1});
      start = -1;
    }
    ++x;
  }
  if (start >= 0) runs.push_back({y, start, cols - 1});
}

}  // namespace

bool is_usable_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.dims != 2 || frame.depth() != CV_8U) return false;
  const int channels = frame.channels();
  return channels == 1 || channels == 3 || channels == 4;
}

BrightRows find_bright_rows(const cv::Mat& frame, int threshold) {
  BrightRows out;
  if (!is_usable_frame(frame)) return out;
  // Every byte exceeds a negative threshold, and the comparison below is unsigned, where -1 would
  // turn into a huge value.
  if (threshold < 0) return {0, frame.rows - 1};
  if (threshold >= 255) return out;
  const int row_bytes = frame.cols * frame.channels();
  const auto bright = [&](int y) { return row_max(frame.ptr<uchar>(y), row_bytes) > static_cast<unsigned>(threshold); };
  for (int y = 0; y < frame.rows; ++y) {
    if (bright(y)) {
      out.first = y;
      break;
    }
  }
  if (out.first < 0) return out;
  for (int y = frame.rows - 1; y >= out.first; --y) {
    if (bright(y)) {
      out.last = y;
      break;
    }
  }
  return out;
}

void find_bright_runs(const cv::Mat& frame, int threshold, std::vector<BrightRun>& runs, cv::Mat& buffer,
                      const ChunkLimits* limits) {
  runs.clear();
  if (!is_usable_frame(frame)) return;
  const int row_bytes = frame.cols * frame.channels();
  // Limits count only if their shape is the one make_rise_limits gives for a frame of this size;
  // others would be read out of bounds or against the wrong chunks.
  const bool limited = limits != nullptr && limits->limits.type() == CV_8U && limits->limits.rows == frame.rows &&
                       limits->limits.cols == std::max(1, row_bytes / RISE_LIMIT_CHUNK_BYTES) * LIMIT_STRIDE;
  // With limits that cannot be used, each row is reported as over, so that a rise is not ruled out
  // unchecked.
  if (limits != nullptr) limits->over.assign(frame.rows, limited ? 0 : 1);
  // No byte exceeds 255, so there are no runs to find, yet with usable limits the rows must still
  // be scanned to fill over.
  if (threshold >= 255 && !limited) return;
  // The raw bytes give a cheap bound: grey is a weighted mean of the colour channels and cannot
  // exceed the largest of them. A row that passes may still yield no run.
  const auto bright = [&](int y) {
    const uchar* row = frame.ptr<uchar>(y);
    if (limited) {
      bool over = false;
      const unsigned top = row_max_over(row, row_bytes, limits->limits.ptr<uchar>(y), over);
      limits->over[y] = over ? 1 : 0;
      return threshold < 0 || top > static_cast<unsigned>(threshold);
    }
    return threshold < 0 || row_max(row, row_bytes) > static_cast<unsigned>(threshold);
  };
  // Consecutive rows with a bright byte are converted together.
  for (int y = 0; y < frame.rows;) {
    if (!bright(y)) {
      ++y;
      continue;
    }
    int last = y;
    while (last + 1 < frame.rows && bright(last + 1)) ++last;
    const cv::Mat grey = grey_of_rows(frame, y, last, buffer);
    for (int r = 0; r < grey.rows; ++r) append_row_runs(grey.ptr<uchar>(r), grey.cols, y + r, threshold, runs);
    y = last + 1;
  }
}

// Sets each chunk's limit to its darkest reference byte plus rise, so 40 and 30 give 70. A byte
// that rose by more than rise over its own reference must exceed that limit. The reverse does not
// hold: in an uneven chunk an unchanged bright byte can exceed it too.
void make_rise_limits(const cv::Mat& reference, int rise, cv::Mat& limits) {
  const int bytes = reference.cols * reference.channels();
  const int chunks = bytes / RISE_LIMIT_CHUNK_BYTES;
  // At least one stride wide even when a row is shorter than a chunk. The values then stay
  // unwritten, and row_max_over reads none of them.
  limits.create(reference.rows, std::max(1, chunks) * LIMIT_STRIDE, CV_8U);
  for (int y = 0; y < reference.rows; ++y) {
    const uchar* row = reference.ptr<uchar>(y);
    uchar* out = limits.ptr<uchar>(y);
    for (int c = 0; c < chunks; ++c) {
      const uchar* chunk = row + c * RISE_LIMIT_CHUNK_BYTES;
      int least = 255;
      int i = 0;
#if CV_SIMD
      cv::v_uint8 low = cv::vx_load(chunk);
      for (i = cv::v_uint8::nlanes; i < RISE_LIMIT_CHUNK_BYTES; i += cv::v_uint8::nlanes)
        low = cv::v_min(low, cv::vx_load(chunk + i));
      least = static_cast<int>(cv::v_reduce_min(low));
#endif
      for (; i < RISE_LIMIT_CHUNK_BYTES; ++i) least = std::min<int>(least, chunk[i]);
      std::fill_n(out + c * LIMIT_STRIDE, LIMIT_STRIDE, static_cast<uchar>(std::min(255, least + rise)));
    }
  }
}

// Joins runs of adjacent rows with a union-find and returns one box per connected group, in the
// order of each group's first run.
std::vector<cv::Rect> group_boxes(const std::vector<BrightRun>& runs) {
  std::vector<int> parent(runs.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&parent](int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // The extra 1 makes diagonal neighbours count: a run over columns 3 to 5 touches one starting at
  // 6 in the next row, but not one starting at 7.
  const auto touch = [](const BrightRun& a, const BrightRun& b) { return a.x0 <= b.x1 + 1 && b.x0 <= a.x1 + 1; };
  std::size_t above_begin = 0;
  std::size_t above_end = 0;
  for (std::size_t begin = 0; begin < runs.size();) {
    const int y = runs[begin].y;
    std::size_t end = begin;
    while (end < runs.size() && runs[end].y == y) ++end;
    if (above_end > above_begin && runs[above_begin].y == y - 1) {
      std::size_t first_above = above_begin;
      for (std::size_t k = begin; k < end; ++k) {
        // Runs above that end left of this one's reach cannot reach the runs right of it either.
        while (first_above < above_end && runs[first_above].x1 + 1 < runs[k].x0) ++first_above;
        // first_above stays on a run that touches, because a wide run above may reach several runs
        // below.
        for (std::size_t a = first_above; a < above_end && touch(runs[a], runs[k]); ++a)
          parent[root(static_cast<int>(k))] = root(static_cast<int>(a));
      }
    }
    above_begin = begin;
    above_end = end;
    begin = end;
  }
  std::vector<cv::Rect> boxes;
  std::vector<int> box_of(runs.size(), -1);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const int r = root(static_cast<int>(i));
    const cv::Rect run(runs[i].x0, runs[i].y, runs[i].x1 - runs[i].x0 + 1, 1);
    if (box_of[r] < 0) {
      box_of[r] = static_cast<int>(boxes.size());
      boxes.push_back(run);
    } else {
      boxes[box_of[r]] |= run;
    }
  }
  return boxes;
}

// For a one-channel frame the result is a view of the frame's own pixels; otherwise it shares
// buffer, and the next conversion into that buffer may overwrite it.
cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last, cv::Mat& buffer) {
  const cv::Mat band = frame.rowRange(first, last + 1);
  if (band.channels() == 1) return band;
  cv::cvtColor(band, buffer, band.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return buffer;
}

cv::Mat grey_of_rows(const cv::Mat& frame, int first, int last) {
  cv::Mat grey;
  return grey_of_rows(frame, first, last, grey);
}

}  // namespace quelzo::domain::detection
