#pragma once

#include <string_view>

namespace vf::sys {

// Writes all of `data` to `fd`, in as many writes as the kernel takes, again
// after a signal interrupted one. 0 when everything was written, else the
// errno of the write that failed (EIO for one that wrote nothing); what was
// written before the failure stays written.
int WriteAll(int fd, std::string_view data);

}  // namespace vf::sys
