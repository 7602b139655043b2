// A one-at-a-time guard over an atomic flag: the first holder sets it and clears it when it goes out of
// scope; a holder that finds it already set holds nothing and is expected to refuse its work. Lock-free;
// safe from any thread.
#pragma once

#include <atomic>

namespace quillark {

class BusySlot {
 public:
  explicit BusySlot(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
  ~BusySlot() {
    if (held_) busy_.store(false);
  }
  BusySlot(const BusySlot&) = delete;
  BusySlot& operator=(const BusySlot&) = delete;

  bool held() const { return held_; }

 private:
  std::atomic<bool>& busy_;
  bool held_;
};

}  // namespace quillark
