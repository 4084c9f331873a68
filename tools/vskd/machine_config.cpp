/*
 * Turns the text of disk and writer options into specs and checks that they make one consistent
 * machine. Each parser returns an empty string on success or a message that names the offending
 * text. parse_disk and parse_writer look at one option alone and reset their output first.
 * check_machine then runs over all the parsed specs, since whether a writer's device exists and is
 * mounted depends on every disk.
 */
#include "machine_config.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace vskd {
namespace {

// An empty text gives no pieces, and a separator at the very end adds none, so "sda," splits like
// "sda". Empty pieces elsewhere are kept.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep)) out.push_back(piece);
  return out;
}

std::string parse_number(const std::string& text, std::uint64_t* out) {
  // The digits are checked first because stoull also takes leading blanks and signs, and would
  // turn "-1" into a huge value.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c);
      }))
    return "'" + text + "' is not a number";
  try {
    *out = std::stoull(text);
  } catch (const std::exception&) {
    return "'" + text + "' is too large";
  }
  return {};
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= 8 && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::islower(c); });
}

}  // namespace

std::string parse_size(const std::string& text, std::uint64_t* bytes) {
  if (text.empty()) return "empty size";
  std::string digits = text;
  std::uint64_t scale = 1;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': scale = 1ULL << 10; break;
    case 'M': scale = 1ULL << 20; break;
    case 'G': scale = 1ULL << 30; break;
    case 'T': scale = 1ULL << 40; break;
    default: break;
  }
  // An unknown suffix leaves scale at 1 and stays in digits, so parse_number rejects it.
  if (scale != 1) digits.pop_back();
  std::uint64_t n = 0;
  if (std::string e = parse_number(digits, &n); !e.empty()) return "size " + e;
  // Keeps the product below 2^63, so it also fits the signed size the plugin reports. With G the
  // largest count accepted is 8589934591.
  if (n > (~0ULL >> 1) / scale) return "size '" + text + "' is too large";
  *bytes = n * scale;
  // "1K" passes as two sectors; "1000" fails, with 488 bytes over.
  if (*bytes == 0 || *bytes % 512) return "size '" + text + "' is not a whole number of sectors";
  return {};
}

std::string parse_disk(const std::string& text, DiskSpec* out) {
  *out = DiskSpec{};
  auto fields = split(text, ',');
  if (fields.empty() || !valid_name(fields[0]))
    return "disk '" + text + "': the name comes first, lower-case letters (e.g. sda)";
  out->name = fields[0];
  // Keys come in any order. A repeated key overwrites the earlier value, except parts, which
  // appends.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto eq = fields[i].find('=');
    if (eq == std::string::npos) return "disk " + out->name + ": '" + fields[i] + "' is not key=value";
    std::string key = fields[i].substr(0, eq), value = fields[i].substr(eq + 1);
    std::string err;
    if (key == "size") {
      err = parse_size(value, &out->bytes);
    } else if (key == "parts") {
      for (const std::string& p : split(value, '+')) {
        std::uint64_t b = 0;
        // The break leaves just the inner loop; the check after the key chain reports err.
        if (err = parse_size(p, &b); !err.empty()) break;
        out->parts.push_back(b);
      }
    } else if (key == "fs") {
      std::uint64_t b = 0;
      err = parse_number(value, &b);
      // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is
      // 4096.
      if (err.empty() && b != 0 && (b < 512 || b > 65536 || (b & (b - 1))))
        err = "fs block size must be 0 or a power of two from 512 to 65536";
      out->fs_block = static_cast<unsigned>(b);
    } else if (key == "dir") {
      if (value.empty() || value[0] != '/') err = "dir must be an absolute path";
      out->dir = value;
    } else if (key == "latency") {
      std::uint64_t ms = 0;
      err = parse_number(value, &ms);
      out->latency_ms = static_cast<long long>(ms);
    } else {
      err = "unknown key '" + key + "' (size, parts, fs, dir, latency)";
    }
    if (!err.empty()) return "disk " + out->name + ": " + err;
  }
  if (out->bytes == 0) return "disk " + out->name + ": size= is required";
  if (out->parts.size() > 15) return "disk " + out->name + ": at most 15 partitions";
  // Counted in sectors. With size=64M (131072 sectors), parts=32M+16M ends at 2048 + 65536 + 32768
  // = 100352 and fits; 32M+32M ends at 133120 and does not.
  std::uint64_t end = kFirstPartitionSector;
  for (std::uint64_t p : out->parts) end += p / 512;
  if (!out->parts.empty() && end > out->bytes / 512)
    return "disk " + out->name + ": the partitions do not fit (they start at sector 2048)";
  return {};
}

std::string parse_writer(const std::string& text, WriterSpec* out) {
  *out = WriterSpec{};
  auto fields = split(text, ',');
  if (fields.size() != 2 || fields[1].rfind("blocks=", 0) != 0)
    return "writer '" + text + "': expected DEVICE,blocks=FIRST-LAST";
  out->device = fields[0];
  auto range = fields[1].substr(7);
  auto dash = range.find('-');
  if (dash == std::string::npos) return "writer '" + text + "': blocks=FIRST-LAST";
  std::uint64_t first = 0, last = 0;
  if (std::string e = parse_number(range.substr(0, dash), &first); !e.empty())
    return "writer: " + e;
  if (std::string e = parse_number(range.substr(dash + 1), &last); !e.empty())
    return "writer: " + e;
  if (last < first) return "writer '" + text + "': the last block comes before the first";
  out->first_block = first;
  // Both ends are included: 0-63 is 64 blocks, and 5-5 is one.
  out->blocks = last - first + 1;
  return {};
}

std::vector<std::string> device_names(const DiskSpec& disk) {
  std::vector<std::string> names{disk.name};
  for (std::size_t i = 1; i <= disk.parts.size(); ++i) names.push_back(disk.name + std::to_string(i));
  return names;
}

std::string check_machine(const MachineSpec& spec) {
  if (spec.disks.empty()) return "no disk given (--disk sda,size=64M,parts=32M)";
  if (spec.disks.size() > 16) return "at most 16 disks";
  std::set<std::string> names, mounted;
  for (const DiskSpec& d : spec.disks) {
    for (const std::string& n : device_names(d))
      if (!names.insert(n).second) return "device " + n + " is given twice";
    // Names are recorded before this skip, so a disk without a file system still counts for
    // duplicates. A partitioned disk is mounted by its partitions alone, so a writer on "sda" is
    // then refused.
    if (d.fs_block == 0) continue;
    if (d.parts.empty())
      mounted.insert(d.name);
    else
      for (std::size_t i = 1; i <= d.parts.size(); ++i) mounted.insert(d.name + std::to_string(i));
  }
  for (const WriterSpec& w : spec.writers)
    if (!mounted.count(w.device)) return "writer on " + w.device + ": no file system is mounted there";
  return {};
}

}  // namespace vskd
