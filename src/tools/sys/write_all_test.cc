/*
 * Runs WriteAll on real pipes: a 1 MiB text through a pipe asked to hold 4096 bytes while another
 * thread reads it, then the errors of a pipe without a reader and of a bad descriptor.
 */
#include "tools/sys/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "tools/sys/unique_fd.h"

namespace vf::sys {
namespace {

// A pipe of the smallest size takes a large text in many writes.
TEST(WriteAll, WritesEverythingInAsManyWritesAsItTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096);
  std::string text(1 << 20, 'x');
  // Letters at every 4099th byte make a lost, repeated or misplaced chunk change the text compared
  // at the end.
  for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(readEnd.Get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_EQ(WriteAll(writeEnd.Get(), text), 0);
  // Closing the write end gives the reader end of file; before it, join would wait forever.
  writeEnd.Reset();
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(WriteAll, TellsTheErrorOfTheWriteThatFailed) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);
  // SIGPIPE is ignored above, so writing with no reader fails with EPIPE instead of ending the
  // test process.
  EXPECT_EQ(WriteAll(writeEnd.Get(), "lost"), EPIPE);
  EXPECT_EQ(WriteAll(-1, "nowhere"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0) << "nothing to write is no write";
}

}  // namespace
}  // namespace vf::sys
