#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "tools/logger/logger.h"
#include "tools/sys/unique_fd.h"

namespace vf::logger {

// Log file sink that survives the file being removed or moved away: each
// write first checks the path and re-creates the file (and its directory)
// when it is gone. Check, re-open and write happen under one lock.
class FileWriter : public Sink {
 public:
  absl::StatusOr<std::size_t> Write(const void* data, std::size_t size);
  void Write(std::string_view line) override;
  const std::string& Path() const { return filePath_; }

 private:
  friend absl::StatusOr<std::shared_ptr<FileWriter>> NewFileWriter(const std::string& path);
  FileWriter(sys::UniqueFd fd, std::string path)
      : file_(std::move(fd)), filePath_(std::move(path)) {}

  std::mutex mu_;
  sys::UniqueFd file_;  // guarded by mu_
  const std::string filePath_;
};

absl::StatusOr<std::shared_ptr<FileWriter>> NewFileWriter(const std::string& path);

// Writes "<time> <sink> sink write error: <error>" to standard error: a sink
// that fails loses the entry, but the failure is not silent.
void reportWriteError(std::string_view sink, std::string_view error);

// Creates the directory of `path` (mode 0777 less the umask, parents included) when absent
// and opens the file for appending (created 0644).
absl::StatusOr<sys::UniqueFd> getOrCreateFileIfNotExists(const std::string& path);

}  // namespace vf::logger
