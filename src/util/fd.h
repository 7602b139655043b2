// Descriptors: one owner type and one whole-buffer write for every area that works on raw descriptors.
//
// `UniqueFd` closes the descriptor it holds when it goes out of scope (or is reset or assigned over);
// it moves and never copies. `write_all` writes every byte, continuing after interrupted and partial
// writes. Neither throws; both are safe from any thread on descriptors the caller owns.
#pragma once

#include <string_view>
#include <utility>

namespace quillark {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor returned.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`. Answers 0, or the errno value of the failed write (ENOSPC when a
// write took no byte).
int write_all(int fd, std::string_view bytes);

}  // namespace quillark
