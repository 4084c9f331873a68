/*
 * Builds failure results: strerror's text ends the message only when an errno was given.
 */
#include <agent/status.h>

#include <cerrno>
#include <cstring>

namespace bkp {

Status Status::failure(int err, std::string message) {
  Status s;
  s.err = err ? err : EIO;
  s.message = std::move(message);
  if (err) s.message += std::string(": ") + std::strerror(err);
  return s;
}

}  // namespace bkp
