#pragma once
// Where vskd listens unless told otherwise; bkp-agent looks in the same places.
#include <cstdlib>
#include <string>

namespace vskd {

// $VSKD_SOCKET, else $XDG_RUNTIME_DIR/vskd.sock, else /tmp/vskd-<uid>.sock.
std::string default_socket();
// The control socket beside an NBD socket: "<socket>.ctl".
inline std::string control_socket_of(const std::string& nbd_socket) { return nbd_socket + ".ctl"; }

}  // namespace vskd
