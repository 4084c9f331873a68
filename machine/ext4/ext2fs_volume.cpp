// Ext2Volume over libext2fs: path look-ups, the file operations as the kernel's ext4 leaves them
// on disk (extents, link counts, inode and block accounting), reads and checker look-ups.
#include "ext4/ext2fs_volume.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "ext4/ext2fs_io_manager.h"

namespace sim::ext4 {

// `fs` is null once the volume is closed. The other methods use it unchecked, so after close()
// only close() and the destructor may run.
struct Ext2Volume::State {
  ext2_filsys fs = nullptr;
  bool writable = false;
};

namespace {

// Maps library codes to -errno. The library's own codes lie far above 4096, so a small positive
// value can only be an errno: 28 becomes -28. Codes not listed, such as EXT2_ET_SHORT_WRITE,
// become -EIO.
int to_errno(errcode_t e) {
  switch (e) {
    case 0:
      return 0;
    case EXT2_ET_FILE_NOT_FOUND:
      return -ENOENT;
    case EXT2_ET_DIR_EXISTS:
    case EXT2_ET_FILE_EXISTS:
      return -EEXIST;
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_INODE_ALLOC_FAIL:
    case EXT2_ET_DIR_NO_SPACE:
    case EXT2_ET_EA_NO_SPACE:
      return -ENOSPC;
    case EXT2_ET_NO_MEMORY:
      return -ENOMEM;
    case EXT2_ET_BAD_MAGIC:
    case EXT2_ET_UNSUPP_FEATURE:
    case EXT2_ET_RO_UNSUPP_FEATURE:
    case EXT2_ET_CORRUPT_SUPERBLOCK:
      return -EINVAL;
    case EXT2_ET_NO_DIRECTORY:
      return -ENOTDIR;
    case EXT2_ET_FILE_TOO_BIG:
      return -EFBIG;
    default:
      // Our I/O manager returns plain errno values.
      if (e > 0 && e < 4096) return -static_cast<int>(e);
      return -EIO;
  }
}

// Registration changes a process-wide list, so it happens once however many volumes are opened.
void register_error_table() {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
}

std::uint32_t now() {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

// "/a/b/c" -> "/a/b" and "c"; "/c" -> "/" and "c".
bool split(const std::string& path, std::string* parent, std::string* name) {
  // Needs an absolute path with a last name: "", "a", "/" and "/a/" are all refused.
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
    return false;
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

// Starts at the root and does not follow a symbolic link in the last component. "/" gives the root
// inode itself.
errcode_t look_up(ext2_filsys fs, const std::string& path, ext2_ino_t* ino) {
  return ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), ino);
}

// A directory entry, growing the directory by a block when it is full.
errcode_t link_entry(ext2_filsys fs, ext2_ino_t dir, const std::string& name, ext2_ino_t ino,
                     int type) {
  errcode_t e = ext2fs_link(fs, dir, name.c_str(), ino, type);
  // One retry is enough, since a fresh block has room for any name. If the directory cannot grow,
  // that error is returned instead.
  if (e == EXT2_ET_DIR_NO_SPACE) {
    e = ext2fs_expand_dir(fs, dir);
    if (!e) e = ext2fs_link(fs, dir, name.c_str(), ino, type);
  }
  return e;
}

// Drops one link of a regular file's inode; the last one frees its blocks and the inode.
errcode_t drop_link(ext2_filsys fs, ext2_ino_t ino) {
  struct ext2_inode inode {};
  errcode_t e = ext2fs_read_inode(fs, ino, &inode);
  if (e) return e;
  if (inode.i_links_count > 1) {
    --inode.i_links_count;
    return ext2fs_write_inode(fs, ino, &inode);
  }
  // The punch covers the whole file and updates this copy of the inode, so the write below stores
  // the reduced block count and the emptied block map together with the zero link count and the
  // deletion time.
  inode.i_links_count = 0;
  e = ext2fs_punch(fs, ino, &inode, nullptr, 0, ~0ULL);
  if (e) return e;
  inode.i_dtime = now();
  e = ext2fs_write_inode(fs, ino, &inode);
  if (e) return e;
  // Marks the inode free in the bitmap and counts; the last argument says it is not a directory.
  // It comes last, so an inode whose blocks could not be freed is not handed out again.
  ext2fs_inode_alloc_stats2(fs, ino, -1, 0);
  return 0;
}

// Owns an open library file. The destructor drops the result of closing, so code that writes must
// call close() itself to learn whether the last buffered data got out.
class File {
 public:
  File(ext2_filsys fs, ext2_ino_t ino, int flags) { err_ = ext2fs_file_open(fs, ino, flags, &f_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f_) ext2fs_file_close(f_);
  }
  errcode_t error() const { return err_; }
  ext2_file_t get() const { return f_; }
  // Writes the file's buffer and inode back.
  errcode_t close() {
    errcode_t e = ext2fs_file_close(f_);
    // Cleared whatever the result, so the destructor does not close the handle a second time.
    f_ = nullptr;
    return e;
  }

 private:
  ext2_file_t f_ = nullptr;
  errcode_t err_ = 0;
};

// State for listing one directory. Subdirectories are collected in `subdirs` and entered only
// after the iteration over this one has ended.
struct TreeWalk {
  ext2_filsys fs;
  std::string dir;
  std::map<std::string, bool>* out;
  std::vector<std::string> subdirs;
};

int tree_entry(ext2_ino_t, int entry, struct ext2_dir_entry* dirent, int, int, char*,
               void* priv) {
  if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE) return 0;
  auto* walk = static_cast<TreeWalk*>(priv);
  // Names on disk are not terminated, so the length must come from the entry.
  std::string name(dirent->name, static_cast<std::size_t>(ext2fs_dirent_name_len(dirent)));
  // The root is special-cased to give "/a" rather than "//a"; under "/a" an entry b gives "/a/b".
  std::string path = (walk->dir == "/" ? "" : walk->dir) + "/" + name;
  const bool is_dir = ext2fs_dirent_file_type(dirent) == EXT2_FT_DIR;
  (*walk->out)[path] = is_dir;
  if (is_dir) walk->subdirs.push_back(path);
  return 0;
}

}  // namespace

Ext2Volume::Ext2Volume(std::unique_ptr<State> s) : s_(std::move(s)) {}

Ext2Volume::~Ext2Volume() {
  close();
}

std::unique_ptr<Ext2Volume> Ext2Volume::open(BlockIo& io, int* err) {
  register_error_table();
  auto s = std::make_unique<State>();
  errcode_t e;
  {
    // The scope covers just the open call, the only moment the manager looks at the handed-over
    // device.
    BlockIoOpenScope scope(io);
    e = ext2fs_open2("vsk-bdev", nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0,
                     block_io_manager(), &s->fs);
  }
  if (!e) {
    // Creating, growing and deleting files allocate and free through the bitmaps, which
    // ext2fs_open2 does not load.
    e = ext2fs_read_bitmaps(s->fs);
    if (e) {
      // No Ext2Volume exists yet to close the file system, and State does not do it, so it is
      // closed by hand.
      ext2fs_close2(s->fs, EXT2_FLAG_FLUSH_NO_SYNC);
      s->fs = nullptr;
    }
  }
  *err = to_errno(e);
  if (e) return nullptr;
  s->writable = true;
  return std::unique_ptr<Ext2Volume>(new Ext2Volume(std::move(s)));
}

std::unique_ptr<Ext2Volume> Ext2Volume::open_image(const std::string& path, int* err) {
  register_error_table();
  auto s = std::make_unique<State>();
  // Without EXT2_FLAG_RW the image is read-only, and the bitmaps are not loaded: this volume is
  // for the reading methods.
  errcode_t e =
      ext2fs_open2(path.c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &s->fs);
  *err = to_errno(e);
  if (e) return nullptr;
  return std::unique_ptr<Ext2Volume>(new Ext2Volume(std::move(s)));
}

// A second call returns 0. The destructor also comes here but drops the result, so a caller that
// cares about the final write must call close() first.
int Ext2Volume::close() {
  if (!s_->fs) return 0;
  // ext2fs_close2 writes the super block, descriptors and bitmaps of a writable volume.
  errcode_t e = ext2fs_close2(s_->fs, 0);
  s_->fs = nullptr;
  return to_errno(e);
}

unsigned Ext2Volume::block_size() const {
  return s_->fs->blocksize;
}

std::uint64_t Ext2Volume::blocks_count() const {
  return ext2fs_blocks_count(s_->fs->super);
}

int Ext2Volume::flush() {
  // Writes the library's changed metadata and then flushes the channel, which for a volume from
  // open() ends in BlockIo::flush.
  return to_errno(ext2fs_flush(s_->fs));
}

int Ext2Volume::create(const std::string& path) {
  ext2_filsys fs = s_->fs;
  std::string parent_path, name;
  if (!split(path, &parent_path, &name)) return -EINVAL;
  ext2_ino_t parent, ino;
  errcode_t e = look_up(fs, parent_path, &parent);
  if (e) return to_errno(e);
  if (ext2fs_lookup(fs, parent, name.c_str(), static_cast<int>(name.size()), nullptr, &ino) == 0)
    return -EEXIST;
  // This only finds a free inode near the parent; it is not reserved until
  // ext2fs_inode_alloc_stats2 below. A failed link_entry can therefore return without having an
  // inode to release.
  e = ext2fs_new_inode(fs, parent, LINUX_S_IFREG | 0644, nullptr, &ino);
  if (e) return to_errno(e);
  e = link_entry(fs, parent, name, ino, EXT2_FT_REG_FILE);
  if (e) return to_errno(e);
  ext2fs_inode_alloc_stats2(fs, ino, +1, 0);

  struct ext2_inode inode {};
  inode.i_mode = LINUX_S_IFREG | 0644;
  inode.i_links_count = 1;
  inode.i_atime = inode.i_ctime = inode.i_mtime = now();
  if (ext2fs_has_feature_extents(fs->super)) {
    // Opening the empty extent tree writes its header into i_block and sets the flag.
    ext2_extent_handle_t handle;
    // Opened only for that effect on `inode`, so the handle is freed at once. Without the extents
    // feature, i_block stays zero, which is an empty block map.
    e = ext2fs_extent_open2(fs, ino, &inode, &handle);
    if (e) return to_errno(e);
    ext2fs_extent_free(handle);
  }
  return to_errno(ext2fs_write_new_inode(fs, ino, &inode));
}

int Ext2Volume::write(const std::string& path, std::uint64_t offset, const void* data,
                      std::size_t len) {
  ext2_ino_t ino;
  errcode_t e = look_up(s_->fs, path, &ino);
  if (e) return to_errno(e);
  File f(s_->fs, ino, EXT2_FILE_WRITE);
  if (f.error()) return to_errno(f.error());
  e = ext2fs_file_llseek(f.get(), offset, EXT2_SEEK_SET, nullptr);
  const auto* p = static_cast<const char*>(data);
  while (!e && len > 0) {
    unsigned int n = 0;
    // The library takes an unsigned int count, so data goes in pieces of at most 1 MiB: 2.5 MiB
    // takes calls of 1, 1 and 0.5 MiB.
    const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(len, 1u << 20));
    e = ext2fs_file_write(f.get(), p, chunk, &n);
    // Success without progress would otherwise repeat forever.
    if (!e && n == 0) e = EXT2_ET_SHORT_WRITE;
    p += n;
    len -= n;
  }
  // Closed even after an error, so that what was written is still recorded. The first error wins
  // over one from closing.
  errcode_t c = f.close();
  return to_errno(e ? e : c);
}

int Ext2Volume::truncate(const std::string& path, std::uint64_t size) {
  ext2_ino_t ino;
  errcode_t e = look_up(s_->fs, path, &ino);
  if (e) return to_errno(e);
  File f(s_->fs, ino, EXT2_FILE_WRITE);
  if (f.error()) return to_errno(f.error());
  // Shrinking frees the blocks past the new end; growing leaves a hole.
  e = ext2fs_file_set_size2(f.get(), size);
  errcode_t c = f.close();
  return to_errno(e ? e : c);
}

int Ext2Volume::unlink(const std::string& path) {
  ext2_filsys fs = s_->fs;
  std::string parent_path, name;
  if (!split(path, &parent_path, &name)) return -EINVAL;
  ext2_ino_t parent, ino;
  errcode_t e = look_up(fs, parent_path, &parent);
  if (!e) e = ext2fs_lookup(fs, parent, name.c_str(), static_cast<int>(name.size()), nullptr, &ino);
  if (e) return to_errno(e);
  // ext2fs_check_directory returns 0 when the inode is a directory.
  if (ext2fs_check_directory(fs, ino) == 0) return -EISDIR;
  // The name goes before the inode: if the second step fails, no entry points to a freed inode.
  e = ext2fs_unlink(fs, parent, name.c_str(), ino, 0);
  if (!e) e = drop_link(fs, ino);
  return to_errno(e);
}

int Ext2Volume::rename(const std::string& from, const std::string& to) {
  ext2_filsys fs = s_->fs;
  std::string from_dir, from_name, to_dir, to_name;
  if (!split(from, &from_dir, &from_name) || !split(to, &to_dir, &to_name)) return -EINVAL;
  ext2_ino_t from_parent, to_parent, ino, old;
  errcode_t e = look_up(fs, from_dir, &from_parent);
  if (!e) e = look_up(fs, to_dir, &to_parent);
  if (!e)
    e = ext2fs_lookup(fs, from_parent, from_name.c_str(), static_cast<int>(from_name.size()),
                      nullptr, &ino);
  if (e) return to_errno(e);
  if (ext2fs_check_directory(fs, ino) == 0) return -EISDIR;
  if (ext2fs_lookup(fs, to_parent, to_name.c_str(), static_cast<int>(to_name.size()), nullptr,
                    &old) == 0) {
    // Both names are the same file, so there is nothing to do. Without this, renaming a file with
    // one link to its own name would free its inode below.
    if (old == ino) return 0;
    if (ext2fs_check_directory(fs, old) == 0) return -EISDIR;
    e = ext2fs_unlink(fs, to_parent, to_name.c_str(), old, 0);
    if (!e) e = drop_link(fs, old);
    if (e) return to_errno(e);
  }
  // The new name is added before the old one goes, so a failure here leaves the file reachable by
  // its old name. The link count is not touched, as one name replaces another.
  e = link_entry(fs, to_parent, to_name, ino, EXT2_FT_REG_FILE);
  if (!e) e = ext2fs_unlink(fs, from_parent, from_name.c_str(), ino, 0);
  return to_errno(e);
}

int Ext2Volume::mkdir(const std::string& path) {
  ext2_filsys fs = s_->fs;
  std::string parent_path, name;
  if (!split(path, &parent_path, &name)) return -EINVAL;
  ext2_ino_t parent;
  errcode_t e = look_up(fs, parent_path, &parent);
  if (e) return to_errno(e);
  // Inode 0 lets the library pick one. An existing name comes back as -EEXIST through to_errno.
  e = ext2fs_mkdir(fs, parent, 0, name.c_str());
  if (e == EXT2_ET_DIR_NO_SPACE) {
    e = ext2fs_expand_dir(fs, parent);
    if (!e) e = ext2fs_mkdir(fs, parent, 0, name.c_str());
  }
  return to_errno(e);
}

int Ext2Volume::read(const std::string& path, std::vector<std::uint8_t>* out) {
  ext2_ino_t ino;
  errcode_t e = look_up(s_->fs, path, &ino);
  if (e) return to_errno(e);
  if (ext2fs_check_directory(s_->fs, ino) == 0) return -EISDIR;
  File f(s_->fs, ino, 0);
  if (f.error()) return to_errno(f.error());
  __u64 size = 0;
  e = ext2fs_file_get_lsize(f.get(), &size);
  if (e) return to_errno(e);
  // Replaces what `out` held. A later error can leave it only partly filled, with zeros after the
  // data.
  out->assign(size, 0);
  std::size_t done = 0;
  while (done < size) {
    unsigned int n = 0;
    const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(size - done, 1u << 20));
    e = ext2fs_file_read(f.get(), out->data() + done, chunk, &n);
    if (e) return to_errno(e);
    // The file ended before its recorded size; going on would never finish.
    if (n == 0) return -EIO;
    done += n;
  }
  return to_errno(f.close());
}

int Ext2Volume::tree(const std::string& dir, std::map<std::string, bool>* out) {
  ext2_ino_t ino;
  errcode_t e = look_up(s_->fs, dir, &ino);
  if (e) return to_errno(e);
  // Entries are added to `out`, which is not cleared, and `dir` itself is not among them. Paths
  // are built from `dir` as given, so it must not end in a slash unless it is "/".
  TreeWalk walk{s_->fs, dir, out, {}};
  e = ext2fs_dir_iterate2(s_->fs, ino, 0, nullptr, tree_entry, &walk);
  if (e) return to_errno(e);
  for (auto& sub : walk.subdirs) {
    int err = tree(sub, out);
    if (err) return err;
  }
  return 0;
}

int Ext2Volume::file_block(const std::string& path, std::uint64_t index, std::uint64_t* blk) {
  ext2_ino_t ino;
  errcode_t e = look_up(s_->fs, path, &ino);
  if (e) return to_errno(e);
  blk64_t phys = 0;
  // With flags 0 this only looks up and allocates nothing. A hole gives block 0 and still returns
  // success.
  e = ext2fs_bmap2(s_->fs, ino, nullptr, nullptr, 0, index, nullptr, &phys);
  *blk = phys;
  return to_errno(e);
}

int Ext2Volume::block_bitmap_block(unsigned group, std::uint64_t* blk) {
  // The library does not check the group number, so it must be in range before the descriptor is
  // read.
  if (group >= s_->fs->group_desc_count) return -EINVAL;
  *blk = ext2fs_block_bitmap_loc(s_->fs, group);
  return 0;
}

}  // namespace sim::ext4
