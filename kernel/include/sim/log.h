#pragma once
// The kernel log ring (our dmesg). Every printk is kept with its level and its text exactly as
// formatted, trailing newline included, so tests can match messages character for character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim::log {

struct Entry {
  int level;
  std::string text;
};

std::vector<Entry> entries();
std::vector<std::string> texts();
void clear();
// Echo every message to stderr as it is logged (also switched on by VSK_LOG_ECHO=1).
void set_echo(bool on);
bool contains(int level, std::string_view text);
std::size_t count(std::string_view text);
// The whole ring as dmesg prints it: one "<level>text" line per message.
std::string dump();

}  // namespace sim::log
