/*
 * Holds the process-wide state of a fuzz target: a count of accepted inputs and a scratch folder,
 * made on first use, that WriteScratch fills. A failure to create the folder or write a file
 * aborts the process.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>

#include "fuzz/fuzz.h"

namespace tarnvex::fuzz {

namespace {
std::size_t accepted = 0;
}  // namespace

void NoteAccepted() { ++accepted; }
std::size_t AcceptedCount() { return accepted; }

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = "/tmp";
    if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/tarnvex-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the real name is known only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // The exit handler captures nothing and runs after tmpl is gone, so it needs a static copy.
    static const std::string removed = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return tmpl;
  }();
  return dir;
}

std::string WriteScratch(const std::string& name, std::string_view content) {
  const std::string path = ScratchDir() + "/" + name;
  // Private, as the readers of private files demand.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode given to open applies only to a file it creates, so fchmod also covers one that
  // exists.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) std::abort();
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    // A write may take fewer bytes than asked; the loop continues with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) std::abort();
  return path;
}

}  // namespace tarnvex::fuzz
