/*
 * Turns a Manifest into "key=value" lines and back, and stores that text through the agent's file
 * helpers. Reading first gathers the lines in a map, so their order does not matter and unknown
 * keys are ignored; then each field is fetched by its key. A key added to to_text() needs its
 * counterpart in from_text().
 */
#include <agent/manifest.h>

#include <cerrno>
#include <cinttypes>
#include <map>
#include <sstream>

#include <agent/files.h>

namespace bkp {
namespace {

template <typename T>
bool parse(const std::map<std::string, std::string>& kv, const char* key, T* out) {
  auto it = kv.find(key);
  if (it == kv.end()) return false;
  std::istringstream in(it->second);
  in >> *out;
  // An empty value, or a number too large for the field's type, sets the fail state and so counts
  // as malformed.
  return !in.fail();
}

// Copies the value whole, where >> would stop at the first blank. An empty value passes, which the
// parent of a full backup relies on.
bool parse_text(const std::map<std::string, std::string>& kv, const char* key, std::string* out) {
  auto it = kv.find(key);
  if (it == kv.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

std::string Manifest::to_text() const {
  std::ostringstream o;
  o << "kind=" << kind << "\norigin=" << origin << "\nmajor=" << major << "\nminor=" << minor
    << "\nsize=" << size << "\nblock_size=" << block_size << "\nsnapshot_time=" << snapshot_time
    << "\nsession_id=" << session_id << "\nsec_get_freez=" << sec_get_freez
    << "\nnsec_get_freez=" << nsec_get_freez << "\nsec_froze=" << sec_froze
    << "\nnsec_froze=" << nsec_froze << "\nimage=" << image << "\nparent=" << parent
    << "\nsequence=" << sequence << "\nchanged_sectors=" << changed_sectors
    << "\nchecksum=" << checksum << "\nanchor=" << anchor << "\n";
  return o.str();
}

bool Manifest::from_text(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' splits, so "image=/b/a=1.img" gives the value "/b/a=1.img". When a key is
    // repeated, the last line wins.
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The chain stops at the first bad key with the earlier fields already overwritten, so the
  // manifest is usable only when this returns true.
  return parse_text(kv, "kind", &kind) && parse_text(kv, "origin", &origin) &&
         parse(kv, "major", &major) && parse(kv, "minor", &minor) && parse(kv, "size", &size) &&
         parse(kv, "block_size", &block_size) && parse(kv, "snapshot_time", &snapshot_time) &&
         parse(kv, "session_id", &session_id) && parse(kv, "sec_get_freez", &sec_get_freez) &&
         parse(kv, "nsec_get_freez", &nsec_get_freez) && parse(kv, "sec_froze", &sec_froze) &&
         parse(kv, "nsec_froze", &nsec_froze) && parse_text(kv, "image", &image) &&
         parse_text(kv, "parent", &parent) && parse(kv, "sequence", &sequence) &&
         parse(kv, "changed_sectors", &changed_sectors) && parse(kv, "checksum", &checksum) &&
         parse_text(kv, "anchor", &anchor) &&
         (kind == "full" || kind == "incremental");
}

std::string manifest_path_of(const std::string& image) {
  return image + ".manifest";
}

Status save_manifest(task_struct* process, const std::string& path, const Manifest& m) {
  return write_text(process, path, m.to_text());
}

Status load_manifest(task_struct* process, const std::string& path, Manifest* m) {
  std::string text;
  if (Status s = read_text(process, path, &text); !s.ok()) return s;
  if (!m->from_text(text)) return Status::failure(EINVAL, "malformed manifest " + path);
  return Status::success();
}

}  // namespace bkp
