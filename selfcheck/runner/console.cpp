/*
 * Names errno values and fetches their system messages for OsError's debug form, and implements
 * Console's write, which counts a write as failed when fwrite writes fewer bytes than asked or
 * fflush fails, keeping errno, or EIO when errno is unset.
 */
#include "runner/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runner/assertions.hpp"

namespace zarn_runner {

namespace {

// EACCES and EPERM share one kind; any code not listed, 0 included, gives Uncategorized.
std::string_view error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case EFBIG:
      return "FileTooLarge";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

std::string error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not be in the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OsError& error) {
  return out << "Os { code: " << error.code << ", kind: " << error_kind(error.code)
             << ", message: " << debug_form(error_message(error.code)) << " }";
}

void Console::write(std::string_view text) {
  if (failed()) return;
  // Cleared so that a failure which sets no errno is still seen: a short write with errno still 0
  // records EIO.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
  if (written && std::fflush(stream_) == 0) return;
  error_ = OsError{errno != 0 ? errno : EIO};
}

// isatty gives 1 only for a terminal, so any other result, an error included, reads as false.
bool Console::is_terminal() const { return ::isatty(::fileno(stream_)) == 1; }

}  // namespace zarn_runner
