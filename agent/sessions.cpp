#include <agent/sessions.h>

namespace bkp {

Status session_status(Control& control, std::vector<SessionStatus>* out) {
  std::vector<struct session_list> entries;
  if (Status s = control.list(&entries); !s.ok()) return s;
  out->clear();
  for (const auto& e : entries) {
    SessionStatus st;
    st.entry = e;
    // A session stopped meanwhile answers nothing more; it is reported with what the list said.
    control.device_path(e.id, &st.device_path);
    control.backing_file(e.id, &st.backing_file);
    control.session_error(e.id, &st.error);
    out->push_back(std::move(st));
  }
  return Status::success();
}

}  // namespace bkp
