// Output files checked before any work and written whole through a temporary file and a rename.
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nembra_host {
namespace {

std::string failure(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// A new empty file beside `path` (same folder, so the rename never crosses file systems), open
// for writing; -1 with errno set when the folder does not take one.
int create_beside(const std::string& path, std::string& temp) {
  std::vector<char> name(path.begin(), path.end());
  for (char c : std::string(".tmp-XXXXXX")) name.push_back(c);
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) temp = name.data();
  return fd;
}

}  // namespace

bool prepare_output_path(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "an empty output path";
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    error = "cannot write " + path + ": " + (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
    return false;
  }
  std::string temp;
  const int fd = create_beside(path, temp);
  if (fd < 0) {
    error = failure("cannot write", path, errno);
    return false;
  }
  close(fd);
  unlink(temp.c_str());
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = failure("cannot remove the earlier", path, errno);
    return false;
  }
  return true;
}

bool write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& write, std::string& error) {
  std::string temp;
  const int fd = create_beside(path, temp);
  if (fd < 0) {
    error = failure("cannot write", path, errno);
    return false;
  }
  // The permissions fopen would give a new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    error = failure("cannot write", path, errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  errno = 0;
  const bool written = write(f) && std::fflush(f) == 0 && std::ferror(f) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  const int close_errno = errno;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = !written ? write_errno : !closed ? close_errno : errno;
    error = err != 0 ? failure("cannot write", path, err) : "cannot write " + path;
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace nembra_host
