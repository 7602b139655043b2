// The pace of a transfer: the speed its progress records show and the rule that judges a route slow.
// Shared by the single stream and the segmented run's monitor. Plain values and arithmetic on the
// times and byte counts they are given: no clock reads, no locks, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillark {

using PaceClock = std::chrono::steady_clock;

inline double seconds_of(PaceClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The speed shown in progress records: the bytes since the last sample over the time since it,
// sampled at most once per interval so that it does not jump with every body piece.
class SpeedMeter {
 public:
  explicit SpeedMeter(PaceClock::time_point start) : mark_(start) {}

  // `bytes` counts every byte of the transfer so far.
  void sample(PaceClock::time_point now, std::uint64_t bytes, PaceClock::duration interval) {
    if (now - mark_ < interval) return;
    speed_ = static_cast<double>(bytes - mark_bytes_) / seconds_of(now - mark_);
    mark_bytes_ = bytes;
    mark_ = now;
  }
  double speed() const { return speed_; }

 private:
  PaceClock::time_point mark_;
  std::uint64_t mark_bytes_ = 0;
  double speed_ = 0;
};

// True when a route with a minimum speed has, after its grace time, averaged less than that minimum:
// `bytes` over `elapsed`, both counted from the start of what is judged (a stream, a segmented run).
inline bool below_min_speed(const std::optional<double>& min_speed, std::uint64_t bytes, PaceClock::duration elapsed,
                            PaceClock::duration grace) {
  return min_speed && elapsed > grace && *min_speed > static_cast<double>(bytes) / seconds_of(elapsed);
}

}  // namespace quillark
