/*
 * Speaks line-delimited JSON over a Unix stream socket. listen() claims the path and starts the
 * acceptor thread, which gives each connection a thread running serve(); that thread cuts the
 * input into lines, passes them to the handler and sends the replies. A finished client is joined
 * when the next connection arrives, or else by stop(). While the acceptor runs, lock_ guards the
 * client list, the done flags and stopping_.
 */
#include "control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vskd {
namespace {

// Bounds what is left once complete lines are taken out: 65536 bytes may wait for their newline,
// one more ends the connection.
constexpr std::size_t kMaxLine = 1 << 16;

// send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error return instead of a SIGPIPE.
bool send_all(int fd, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool address_of(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL.
  if (path.size() >= sizeof addr->sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string ControlServer::listen(const std::string& path) {
  sockaddr_un addr;
  std::string error;
  if (!address_of(path, &addr, &error)) return error;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is no socket";
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket file outlives the process that bound it, so only a connection shows that a daemon
    // still listens.
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return "another vskd already serves " + path;
    ::unlink(path.c_str());  // stale: its daemon is gone
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  // Created without access for others: a client can start and stop sessions.
  mode_t old = ::umask(077);
  int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return "cannot bind " + path + ": " + std::strerror(bind_errno);
  ::chmod(path.c_str(), 0600);
  if (::listen(listen_fd_, 16) != 0) return std::string("listen: ") + std::strerror(errno);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  path_ = path;
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void ControlServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap_finished();
    std::lock_guard g(lock_);
    // stop() may have run through clients_ since the accept; a client added now would miss its
    // shutdown and could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // List nodes stay put, even when spliced, so the thread can keep this pointer. It starts under
    // lock_, which serve() needs to set done, so the entry cannot be reaped before its thread
    // member is assigned.
    Client& c = clients_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, client = &c] { serve(client); });
  }
}

void ControlServer::reap_finished() {
  std::list<Client> finished;
  {
    std::lock_guard g(lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // Taken first, because after the splice the iterator walks the other list.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
  }
  for (Client& c : finished) {
    c.thread.join();
    ::close(c.fd);
  }
}

void ControlServer::serve(Client* client) {
  const int fd = client->fd;
  // Texts from the machine (paths, error texts) need not be UTF-8: replaced, never thrown on.
  Emit emit = [fd](const nlohmann::json& j) {
    return send_all(fd, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  };
  std::string pending;
  char buf[4096];
  for (bool open = true; open;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // One recv may bring several requests or a part of one: after two lines and a half, both lines
    // are answered here and the half stays in pending.
    for (std::size_t nl; open && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      nlohmann::json reply;
      // With false, bad input yields a discarded value; an exception leaving this thread would end
      // the process.
      nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_discarded())
        reply = {{"ok", false}, {"errno", EINVAL}, {"error", "malformed request: not a JSON object"}};
      else
        reply = handler_(request, emit);
      if (!reply.is_null()) open = emit(reply);
    }
    if (pending.size() > kMaxLine) {
      emit({{"ok", false}, {"errno", E2BIG}, {"error", "request line too long"}});
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is only shut down here and closed after the join, so its number cannot be
  // reused while stop() may still call shutdown() on it.
  std::lock_guard g(lock_);
  client->done = true;
}

void ControlServer::stop(const std::function<void()>& before_join) {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard g(lock_);
    stopping_ = true;
    for (Client& c : clients_) ::shutdown(c.fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (before_join) before_join();
  // No lock_ here: serve() takes it on its way out, so holding it across join() would deadlock.
  // The acceptor is already joined, so the list no longer changes.
  for (Client& c : clients_) {
    c.thread.join();
    ::close(c.fd);
  }
  clients_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vskd
