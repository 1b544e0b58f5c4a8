/*
 * Loops write until the view is empty, retrying on EINTR and reporting a write of zero bytes as
 * EIO so the loop cannot go round forever.
 */
#include "tools/sys/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vf::sys {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace vf::sys
