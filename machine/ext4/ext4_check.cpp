// The checker of ext4 images: e2fsck's verdict and a comparison of the files an image holds with
// the files its writers had completed.
#include <machine/ext4_image.h>

#include <algorithm>
#include <sstream>

#include "ext4/ext2fs_volume.h"
#include "ext4/host_program.h"

namespace sim {
namespace {

// Matches whole path components: "/w1/f3" is under "/w1" but "/w10/f3" is not, because the
// character after the prefix has to be a slash. The root "/" already ends in its slash and skips
// that test. A root is not under itself, and the strict size comparison also keeps
// path[root.size()] in range.
bool under(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root == "/" || path[root.size()] == '/');
}

std::string difference(const std::vector<std::uint8_t>& got,
                       const std::vector<std::uint8_t>& want) {
  // When one content is a prefix of the other, i stops at the shorter length: 3 equal bytes
  // against an expected 5 give "first difference at byte 3".
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream s;
  s << got.size() << " bytes, expected " << want.size() << ", first difference at byte " << i;
  return s.str();
}

}  // namespace

FsckResult run_e2fsck(const std::string& host_path) {
  FsckResult r;
  // -f checks even a file system marked clean, and -n opens the image read-only and answers no to
  // every repair. A program that could not be run leaves exit_code at -1, which also counts as not
  // clean.
  r.exit_code = ext4::run_host_program({"e2fsck", "-fn", host_path}, &r.output);
  return r;
}

std::vector<std::string> compare_files(const std::string& host_path, const Ext4Files& expected) {
  std::vector<std::string> out;
  int err = 0;
  auto volume = ext4::Ext2Volume::open_image(host_path, &err);
  if (!volume) return {"cannot open the image: " + std::to_string(err)};
  std::map<std::string, bool> found;  // path -> is a directory
  for (auto& root : expected.roots) {
    std::map<std::string, bool> tree;
    err = volume->tree(root, &tree);
    if (err) {
      out.push_back("missing directory " + root + " (" + std::to_string(err) + ")");
      continue;
    }
    // tree() lists only what lies below the root, so the root is added here. It therefore has to
    // be in expected.dirs as well, or the next loop calls it unexpected.
    found[root] = true;
    found.insert(tree.begin(), tree.end());
  }
  // A path of the wrong kind yields two messages here: a directory in place of a file is both
  // "unexpected directory" and "is a directory, expected a file".
  for (auto& [path, is_dir] : found) {
    const bool as_dir = expected.dirs.count(path) > 0;
    const bool as_file = expected.files.count(path) > 0;
    if (is_dir && !as_dir) out.push_back("unexpected directory " + path);
    if (!is_dir && !as_file) out.push_back("unexpected file " + path);
    if (is_dir && as_file) out.push_back(path + " is a directory, expected a file");
    if (!is_dir && as_dir) out.push_back(path + " is a file, expected a directory");
  }
  for (auto& dir : expected.dirs)
    if (!found.count(dir)) out.push_back("missing directory " + dir);
  for (auto& [path, want] : expected.files) {
    std::vector<std::uint8_t> got;
    err = volume->read(path, &got);
    if (err) {
      // "missing file" is concluded only for a path under some root that the walk did not find. A
      // path that was found, or that no root covers, gets the read error instead, since the walk
      // says nothing about its absence.
      if (found.count(path) || std::none_of(expected.roots.begin(), expected.roots.end(),
                                            [&](auto& r) { return under(path, r); }))
        out.push_back("cannot read " + path + ": " + std::to_string(err));
      else
        out.push_back("missing file " + path);
      continue;
    }
    if (got != want) out.push_back(path + " differs: " + difference(got, want));
  }
  return out;
}

std::string ImageVerdict::summary() const {
  std::ostringstream s;
  s << "e2fsck " << (fsck.exit_code == 0 ? "clean" : "exit " + std::to_string(fsck.exit_code));
  if (mismatches.empty()) {
    s << ", files identical";
  } else {
    s << ", " << mismatches.size() << " file mismatches, first: " << mismatches.front();
  }
  return s.str();
}

ImageVerdict check_image(const std::string& host_path, const Ext4Files& expected) {
  // Braced initialisers run left to right, so e2fsck has finished before the library opens the
  // image.
  return {run_e2fsck(host_path), compare_files(host_path, expected)};
}

std::optional<std::uint64_t> image_file_block(const std::string& host_path,
                                              const std::string& file, std::uint64_t index) {
  int err = 0;
  auto volume = ext4::Ext2Volume::open_image(host_path, &err);
  std::uint64_t blk = 0;
  // A hole (block 0), a failed look-up and an image that does not open all give nullopt.
  if (!volume || volume->file_block(file, index, &blk) || blk == 0) return std::nullopt;
  return blk;
}

std::optional<std::uint64_t> image_block_bitmap(const std::string& host_path, unsigned group) {
  int err = 0;
  auto volume = ext4::Ext2Volume::open_image(host_path, &err);
  std::uint64_t blk = 0;
  if (!volume || volume->block_bitmap_block(group, &blk)) return std::nullopt;
  return blk;
}

unsigned image_block_size(const std::string& host_path) {
  int err = 0;
  auto volume = ext4::Ext2Volume::open_image(host_path, &err);
  return volume ? volume->block_size() : 0;
}

}  // namespace sim
