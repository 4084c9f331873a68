/*
 * Stamps sectors and judges images by those stamps alone, without a copy to compare with.
 * stamp_sector() and stamped_seq() share the header layout and checksum_of(), and check_image()
 * runs the second over a whole image with each sector's index as the expected number.
 */
#include "sector_stamp.h"

#include <algorithm>
#include <cstring>

namespace vsk {
namespace {

struct Header {
  std::uint64_t magic;
  std::uint64_t number;
  std::uint64_t seq;
  std::uint64_t checksum;
};
static_assert(sizeof(Header) == 32);

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a 64 of the header's first three fields and the body.
std::uint64_t checksum_of(const unsigned char* sector) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  };
  add(sector, 24);
  // Skips the checksum field itself, bytes 24 to 31, so the sum is the same before and after it is
  // stored.
  add(sector + sizeof(Header), kSector - sizeof(Header));
  return h;
}

}  // namespace

void stamp_sector(unsigned char* sector, std::uint64_t number, std::uint64_t seq) {
  Header h{kStampMagic, number, seq, 0};
  std::uint64_t x = mix(number * 0x100000001b3ULL ^ seq);
  for (std::size_t i = sizeof h; i < kSector; i += 8, x = mix(x))
    std::memcpy(sector + i, &x, std::min<std::size_t>(8, kSector - i));
  // The header goes in first because checksum_of() reads its first 24 bytes from the sector; the
  // second copy adds the sum.
  std::memcpy(sector, &h, sizeof h);
  h.checksum = checksum_of(sector);
  std::memcpy(sector, &h, sizeof h);
}

std::uint64_t stamped_seq(const unsigned char* sector, std::uint64_t number, std::string* why) {
  Header h;
  std::memcpy(&h, sector, sizeof h);
  if (h.magic != kStampMagic) return *why = "no stamp", 0;
  // Checked before the number, so that a sector reported as holding another one is intact.
  if (h.checksum != checksum_of(sector)) return *why = "checksum mismatch", 0;
  if (h.number != number)
    return *why = "holds sector " + std::to_string(h.number), 0;
  if (h.seq == 0) return *why = "sequence number 0", 0;
  return h.seq;
}

ImageCheck check_image(const unsigned char* data, std::size_t size, std::uint64_t after_snapshot) {
  ImageCheck c;
  // A tail shorter than 512 bytes is not counted.
  c.sectors = size / kSector;
  for (std::uint64_t s = 0; s < c.sectors; ++s) {
    const unsigned char* p = data + s * kSector;
    // An all-zero sector has no magic, so it is sorted out before the stamp is read.
    if (std::all_of(p, p + kSector, [](unsigned char b) { return b == 0; })) {
      ++c.blank;
      continue;
    }
    std::string why;
    std::uint64_t seq = stamped_seq(p, s, &why);
    if (seq && seq >= after_snapshot)
      why = "write " + std::to_string(seq) + " is newer than the snapshot (" +
            std::to_string(after_snapshot) + ")";
    if (!why.empty()) {
      if (c.bad++ == 0) c.first_problem = "sector " + std::to_string(s) + ": " + why;
      continue;
    }
    ++c.stamped;
    c.newest_seq = std::max(c.newest_seq, seq);
  }
  return c;
}

}  // namespace vsk
