#pragma once
// The daemon's control socket: a Unix socket of mode 0600 where each client sends one JSON
// object per line and gets events and then one reply per request, a JSON object per line each.
// One thread per client; a request that fails to parse gets an error reply and the connection
// stays usable. A handler that answered by itself returns null.
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vskd {

class ControlServer {
 public:
  using Emit = std::function<bool(const nlohmann::json&)>;
  using Handler = std::function<nlohmann::json(const nlohmann::json&, const Emit&)>;

  explicit ControlServer(Handler handler) : handler_(std::move(handler)) {}
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer() { stop(); }

  // Empty on success. Refuses a path where another daemon answers; a stale socket is replaced.
  std::string listen(const std::string& path);
  // Closes the socket, cuts every client off and joins their threads. `before_join` runs once
  // the clients are cut off, to wake requests that wait (a follow of the changes).
  void stop(const std::function<void()>& before_join = nullptr);

 private:
  struct Client {
    int fd;
    std::thread thread;
    bool done = false;
  };
  void accept_loop();
  void serve(Client* client);
  void reap_finished();

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex lock_;
  std::list<Client> clients_;
  bool stopping_ = false;
};

}  // namespace vskd
