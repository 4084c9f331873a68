#pragma once
// The lock-order validator's learned graph: lock classes by name, and the recorded "taken while
// held" dependencies between them. Shared by every thread, under one mutex; the hot path only
// reaches it for a dependency the calling thread has not seen yet.
#include <cstdint>
#include <optional>
#include <string>

namespace sim::lockdep {

// Id of the class named `name`, created on first use. Ids start at 1 and stay valid for the life
// of the process.
std::uint32_t class_of(const char* name);
std::string class_name(std::uint32_t id);

// Changes whenever the recorded dependencies are forgotten.
std::uint64_t graph_generation();

// Records that `to` was taken while `from` was held. When the reverse order is already recorded
// (or from == to), the dependency is not recorded and the chain that closes the cycle is
// returned, as "to -> ... -> from"; only once for each pair.
std::optional<std::string> add_dependency(std::uint32_t from, std::uint32_t to);

void forget_dependencies();
bool dependency_recorded(const char* before, const char* after);

}  // namespace sim::lockdep
