// Temporary file, full write, rename.
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mixfit_cli {
namespace {

[[noreturn]] void fail(const std::string &path, const char *what, int err) {
  throw OutputError(path + ": " + what + ": " + std::strerror(err));
}

// Removes the temporary file and reports why the write failed.
[[noreturn]] void discard(const char *temp, const std::string &path, const char *what, int err) {
  ::unlink(temp);
  fail(path, what, err);
}

bool write_all(int fd, const std::string &content) {
  const char *p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// mkstemp creates the file readable by its owner only. A file replaced
// keeps its mode, so that one kept private stays so; a new one gets the mode
// the current umask gives.
void set_mode(int fd, const std::string &path) {
  struct stat replaced {};
  if (::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    ::fchmod(fd, replaced.st_mode & 07777);
    return;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

}  // namespace

void write_file_atomically(const std::string &path, const std::string &content) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail(path, "cannot create a file beside it", errno);
  set_mode(fd, path);
  if (!write_all(fd, content)) {
    const int err = errno;
    ::close(fd);
    discard(temp.data(), path, "cannot write", err);
  }
  if (::close(fd) != 0) discard(temp.data(), path, "cannot write", errno);
  if (::rename(temp.data(), path.c_str()) != 0)
    discard(temp.data(), path, "cannot rename into place", errno);
}

}  // namespace mixfit_cli
