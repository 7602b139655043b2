/*
 * Checks that UniqueFd closes its descriptor when ownership ends and not before, by asking the
 * kernel about the raw number, and that write_all returns 0 or the errno value, even for a buffer
 * larger than a pipe holds.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillark {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverOnMoveAndRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd a(raw);
    a = UniqueFd(other);  // the first one is closed by the assignment
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(a.release(), other);
  }
  // A released descriptor outlives its former owner, so the test closes it by hand.
  EXPECT_TRUE(is_open(other));
  ::close(other);
}

// A pipe takes at most its buffer per write, so a large buffer arrives only if partial writes go on.
TEST(WriteAll, WritesEveryByteThroughPartialWritesAndReportsTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_EQ(write_all(write_end.get(), sent), 0);
  // Closing the write end is what gives the reader its end of file; a join before it would wait
  // for ever.
  write_end.reset();
  reader.join();
  EXPECT_EQ(received, sent);

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(write_all(full.get(), "x"), ENOSPC);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  // With nothing to write, the bad descriptor goes unnoticed.
  EXPECT_EQ(write_all(-1, ""), 0);
}

}  // namespace
}  // namespace quillark
