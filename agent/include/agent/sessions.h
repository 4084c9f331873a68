#pragma once
// What an agent can tell about the running sessions: the list entries with each session's
// origin path, backing file and error text.
#include <string>
#include <vector>

#include <agent/control.h>

namespace bkp {

struct SessionStatus {
  struct session_list entry;
  std::string device_path;
  std::string backing_file;
  std::string error;  // empty while the session is sound
};

Status session_status(Control& control, std::vector<SessionStatus>* out);

}  // namespace bkp
