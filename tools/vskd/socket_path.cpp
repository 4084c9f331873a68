/*
 * Picks the default listening path from the environment, treating a variable set to nothing as
 * unset.
 */
#include "socket_path.h"

#include <unistd.h>

namespace vskd {

std::string default_socket() {
  if (const char* s = std::getenv("VSKD_SOCKET"); s && *s) return s;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d) + "/vskd.sock";
  return "/tmp/vskd-" + std::to_string(::getuid()) + ".sock";
}

}  // namespace vskd
