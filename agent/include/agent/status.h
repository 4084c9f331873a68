#pragma once
// What an agent operation answers: success, or the errno of the call that failed and a sentence
// saying what failed (with the session's own error text when the driver gave one).
#include <string>

namespace bkp {

struct Status {
  int err = 0;  // errno of the failed call; 0 on success
  std::string message;

  bool ok() const { return err == 0; }
  static Status success() { return {}; }
  // `err` is taken from errno by the caller; an errno of 0 becomes EIO so a failure never reads
  // as success.
  static Status failure(int err, std::string message);
};

}  // namespace bkp
