#pragma once
// The control socket as bkp-agent speaks to it: one JSON request per line, then event lines
// (progress, changes) and one reply line.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace bkpagent {

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Empty on success, else why vskd cannot be reached. Retries for `wait_seconds` while the
  // socket is missing or refuses, as it does until a vskd just started has booted.
  std::string connect(const std::string& control_path, double wait_seconds = 0);
  // Sends `request` and hands each event to `on_event` (which returns false to hang up) until
  // the reply comes. Empty on success with the reply in *reply, else what went wrong on the way.
  std::string call(const nlohmann::json& request,
                   const std::function<bool(const nlohmann::json&)>& on_event,
                   nlohmann::json* reply);

 private:
  bool read_line(std::string* line);
  int fd_ = -1;
  std::string pending_;
};

}  // namespace bkpagent
