/*
 * Appends log lines to a file at a fixed path, creating the file and its parent directories as
 * needed. NewFileWriter opens the file once. Each Write first stats the path under the writer's
 * lock and reopens the file through getOrCreateFileIfNotExists when the path no longer exists, so
 * later lines go to a new file at the same path.
 */
#include "tools/logger/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tools/sys/errno_status.h"
#include "tools/sys/write_all.h"

namespace vf::logger {

absl::StatusOr<sys::UniqueFd> getOrCreateFileIfNotExists(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // Only a missing directory is created. Any other stat failure, such as a permission error,
      // is returned as is.
      if (errno != ENOENT) return sys::ErrnoStatus("stat " + dir.string());
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      // Mode 0777 less the process umask, like mkdir(2).
      if (ec) return absl::UnknownError("mkdir " + dir.string() + ": " + ec.message());
    }
  }
  // O_APPEND puts every write at the current end even when other processes write the same file.
  // The mode 0644 is further reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sys::ErrnoStatus("open " + path);
  return sys::UniqueFd(fd);
}

absl::StatusOr<std::shared_ptr<FileWriter>> NewFileWriter(const std::string& path) {
  auto fd = getOrCreateFileIfNotExists(path);
  if (!fd.ok()) return fd.status();
  return std::shared_ptr<FileWriter>(new FileWriter(std::move(*fd), path));
}

absl::StatusOr<std::size_t> FileWriter::Write(const void* data, std::size_t size) {
  std::lock_guard lock(mu_);
  struct stat st {};
  // Any stat failure, not only a missing file, triggers the reopen. If the reopen fails, the line
  // is not written and the old descriptor is kept.
  if (::stat(filePath_.c_str(), &st) != 0) {
    auto fd = getOrCreateFileIfNotExists(filePath_);
    if (!fd.ok()) return fd.status();
    file_ = std::move(*fd);
  }
  // WriteAll returns 0 or an errno value. On success the full size is reported.
  if (int err = sys::WriteAll(file_.Get(), {static_cast<const char*>(data), size}); err != 0) {
    return sys::ErrnoStatus("write " + filePath_, err);
  }
  return size;
}

void FileWriter::Write(std::string_view line) {
  auto r = Write(line.data(), line.size());
  if (!r.ok()) reportWriteError("file", r.status().ToString());
}

}  // namespace vf::logger
