#pragma once
// ext4 machines for tests: a host directory for images that goes with the fixture, an image made
// by mkfs.ext4 and loaded into a fresh disk, and the file system mounted on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <machine/ext4_image.h>
#include <machine/machine.h>

namespace testutil {

class ImageDir {
 public:
  ImageDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-ext4-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ImageDir(const ImageDir&) = delete;
  ImageDir& operator=(const ImageDir&) = delete;
  ~ImageDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Ext4Disk {
  sim::DiskConfig::Kind kind = sim::DiskConfig::Kind::ram;
  unsigned block_size = 4096;
  std::uint64_t fs_bytes = 32ull << 20;
};

// Makes an image, loads it into partition 1 of disk "sda" and mounts it. Null (with a test
// failure) when any step fails.
inline sim::Ext4Fs* mount_fresh_ext4(sim::Machine& m, const ImageDir& dir, const Ext4Disk& d,
                                     const sim::Ext4Options& options = {}) {
  const std::string image = dir.file("mkfs.img");
  std::string log;
  int err = sim::make_ext4_image(image, d.fs_bytes, d.block_size, &log);
  EXPECT_EQ(err, 0) << log;
  if (err) return nullptr;
  const sector_t sectors = d.fs_bytes / 512;
  sim::DiskConfig config(std::string("sda"), d.kind, 2048 + sectors + 2048);
  config.part(2048, sectors);
  if (!m.add_disk(config)) {
    ADD_FAILURE() << "add_disk";
    return nullptr;
  }
  err = sim::load_image(m.dev("sda1"), image);
  EXPECT_EQ(err, 0);
  if (err) return nullptr;
  sim::Ext4Fs* fs = m.mount_ext4("sda1", options, &err);
  EXPECT_NE(fs, nullptr) << err;
  return fs;
}

}  // namespace testutil
