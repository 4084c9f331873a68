#pragma once
// Sectors that carry their own proof: a writer of `vsk soak` stamps every 512-byte sector it
// writes with a header (magic, the sector's own number, the write's sequence number, a checksum of
// the rest), so that any image can be checked on its own: every sector blank or well-formed, in
// its place, and written no later than the snapshot it was read from.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vsk {

inline constexpr std::size_t kSector = 512;
inline constexpr std::uint64_t kStampMagic = 0x76736b2d736f616bULL;  // "vsk-soak"

// Fills one sector: header, then bytes derived from the sector and the sequence number.
void stamp_sector(unsigned char* sector, std::uint64_t number, std::uint64_t seq);
// The sequence number of a well-formed sector, or 0 after setting *why.
std::uint64_t stamped_seq(const unsigned char* sector, std::uint64_t number, std::string* why);

struct ImageCheck {
  std::uint64_t sectors = 0;
  std::uint64_t stamped = 0;    // well-formed and in place
  std::uint64_t blank = 0;      // all zeros: never written
  std::uint64_t bad = 0;        // malformed, out of place or too new
  std::uint64_t newest_seq = 0;
  std::string first_problem;    // of the first bad sector
  bool ok() const { return bad == 0; }
};

// Checks every sector of an image; a sequence number of `after_snapshot` or later is too new.
ImageCheck check_image(const unsigned char* data, std::size_t size, std::uint64_t after_snapshot);

}  // namespace vsk
