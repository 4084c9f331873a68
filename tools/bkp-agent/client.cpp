/*
 * Sends a request to vskd as one line of JSON over a Unix stream socket and reads lines back until
 * one is a reply and not an event. connect() has to succeed before call(), which may then be used
 * repeatedly on the same connection. Bytes that arrive beyond a newline stay in pending_ for the
 * next read. Failures are returned as text, with an empty string for success.
 */
#include "client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

namespace bkpagent {

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Client::connect(const std::string& control_path, double wait_seconds) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating null must fit: with the 108 bytes Linux
  // gives sun_path, the longest path is 107.
  if (control_path.size() >= sizeof addr.sun_path) return "socket path too long: " + control_path;
  std::memcpy(addr.sun_path, control_path.c_str(), control_path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first, since the clock and string calls that follow may change it.
    const int err = errno;
    // With a wait of 0 the deadline has passed by the first failure, so there is one attempt.
    // Errors other than these two end the loop at once.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return "cannot reach vskd at " + control_path + ": " + std::strerror(err) +
             " (is vskd running? --socket or VSKD_SOCKET name its socket)";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

bool Client::read_line(std::string* line) {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Client::call(const nlohmann::json& request,
                         const std::function<bool(const nlohmann::json&)>& on_event,
                         nlohmann::json* reply) {
  const std::string text = request.dump() + "\n";
  for (std::size_t off = 0; off < text.size();) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that would
    // end the process. send may take only part of the text, so the loop goes on from off.
    ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot send to vskd: ") + std::strerror(errno);
    off += static_cast<std::size_t>(n);
  }
  for (std::string line; read_line(&line);) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "vskd sent a line that is not JSON: " + line;
    if (j.contains("event")) {
      // Hanging up counts as success but leaves *reply untouched.
      if (on_event && !on_event(j)) return {};
      continue;
    }
    *reply = std::move(j);
    return {};
  }
  return "vskd closed the connection before replying (did it stop?)";
}

}  // namespace bkpagent
