/*
 * Checks the target path, collects the content in memory, writes it to a temporary file in the
 * same directory and renames that over the target. Because `fill` runs before any file is created,
 * an exception from it leaves nothing on disk. After mkstemp the failure branches remove the
 * temporary file before they throw through fail.
 */
#include "support/file_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/errors.hpp"

namespace korvel_cli {

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  // A bare "out.csv" has no parent path, so it belongs to "."; "data/out.csv" gives "data".
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw RuntimeFailure("cannot write " + path.string() + ": " + why, ErrorKind::File);
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next call sends the
    // remaining 6 from offset 4.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same call is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string output_path_problem(const std::filesystem::path& path) {
  if (path.empty()) return "the path is empty";
  struct stat st {};
  // lstat reports a symbolic link as the link itself, where stat would report its target and let
  // the link pass as a regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return "";
    return "it is " + kind_of(st.st_mode) + ", not a regular file (refused; it is left as it is)";
  }
  // ENOENT and ENOTDIR may mean a new file or a bad directory, which the checks below tell apart.
  if (errno != ENOENT && errno != ENOTDIR) return std::strerror(errno);
  // A trailing slash names a directory.
  if (!path.has_filename()) return "the path names a directory, not a file";
  const std::filesystem::path dir = directory_of(path);
  struct stat dst {};
  // stat follows links, so the directory itself may be reached through a symbolic link.
  if (::stat(dir.c_str(), &dst) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return "the directory " + dir.string() + " does not exist (directories are not created)";
    }
    return dir.string() + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(dst.st_mode)) return dir.string() + " is not a directory";
  return "";
}

void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(std::ostream&)>& fill) {
  if (const std::string problem = output_path_problem(path); !problem.empty()) fail(path, problem);

  std::ostringstream content;
  fill(content);
  if (!content) fail(path, "the content could not be produced");

  // A new file beside the target (never an existing one: O_EXCL through mkstemp).
  std::string tmp = (directory_of(path) / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X's inside `tmp`, which from here on holds the real name. Sharing the
  // target's directory matters because rename does not work across file systems.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) fail(path, std::strerror(errno));
  // `why` is already a copied string when close and unlink run, so a change of errno cannot alter
  // the message.
  const auto abandon = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(path, why);
  };
  // The permissions of the file it replaces, else those of a new file under the umask.
  struct stat st {};
  mode_t mode = 0;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkstemp creates the file with mode 0600, so the wanted mode has to be set explicitly.
  if (::fchmod(fd, mode) != 0) abandon(std::strerror(errno));
  if (!write_all(fd, content.str())) abandon(std::strerror(errno));
  // Flushes the data to disk before the rename, so that after a crash the name does not point at
  // unwritten content.
  if (::fsync(fd) != 0) abandon(std::strerror(errno));
  // close can still report a write error. The descriptor must not be closed a second time, so this
  // branch does not use abandon.
  if (::close(fd) != 0) {
    // Saved because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    fail(path, std::strerror(e));
  }
  // Checked again just before the rename: something else may have appeared at the path.
  if (const std::string problem = output_path_problem(path); !problem.empty()) {
    ::unlink(tmp.c_str());
    fail(path, problem);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    fail(path, std::strerror(e));
  }
}

}  // namespace korvel_cli
