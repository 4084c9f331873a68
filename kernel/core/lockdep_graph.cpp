/*
 * Keeps a directed graph of lock classes and refuses an edge that would close a cycle, so the
 * recorded edges stay acyclic. class_of turns names into dense ids, and add_dependency looks for a
 * path in the opposite direction before it inserts an edge. The graph is read and changed under
 * its one mutex; the generation counter alone is read without it.
 */
#include "lockdep_graph.h"

#include <host/sync.h>
#include <atomic>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sim::lockdep {
namespace {

struct Graph {
  host::Mutex m;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::deque<std::string> names;                  // names[id - 1]
  std::vector<std::vector<std::uint32_t>> after;  // after[id]: classes taken while id is held
  std::unordered_set<std::uint64_t> edges;
  std::unordered_set<std::uint64_t> reported;
};

// Locks are still taken while static objects are destroyed at exit: never destroyed.
Graph& graph() {
  alignas(Graph) static unsigned char storage[sizeof(Graph)];
  static Graph* g = ::new (storage) Graph;
  return *g;
}

std::atomic<std::uint64_t> generation{1};

// Order matters: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001.
std::uint64_t key(std::uint32_t from, std::uint32_t to) {
  return (std::uint64_t{from} << 32) | to;
}

// Caller holds g.m. The path from `start` to `goal` along recorded dependencies, if any.
std::optional<std::vector<std::uint32_t>> find_path(Graph& g, std::uint32_t start,
                                                    std::uint32_t goal) {
  // Doubles as the visited mark: 0 means unseen, which works because ids start at 1. `start` is
  // its own parent, so it is not queued twice.
  std::vector<std::uint32_t> parent(g.after.size(), 0);
  std::vector<std::uint32_t> queue{start};
  parent[start] = start;
  // Breadth first, so the chain found is a shortest one. The queue grows inside the loop, hence
  // the index instead of iterators.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    std::uint32_t at = queue[i];
    if (at == goal) {
      std::vector<std::uint32_t> path{goal};
      while (path.back() != start) path.push_back(parent[path.back()]);
      return std::vector<std::uint32_t>(path.rbegin(), path.rend());
    }
    for (std::uint32_t next : g.after[at]) {
      if (parent[next]) continue;
      parent[next] = at;
      queue.push_back(next);
    }
  }
  return std::nullopt;
}

std::uint32_t find_class(Graph& g, const char* name) {
  auto it = g.ids.find(name);
  return it == g.ids.end() ? 0 : it->second;
}

}  // namespace

std::uint32_t class_of(const char* name) {
  Graph& g = graph();
  host::LockGuard lock(g.m);
  auto [it, added] = g.ids.try_emplace(name, static_cast<std::uint32_t>(g.names.size() + 1));
  if (added) {
    g.names.emplace_back(name);
    // Indexed by the id itself, with slot 0 unused, so it is one longer than names.
    g.after.resize(g.names.size() + 1);
  }
  return it->second;
}

std::string class_name(std::uint32_t id) {
  Graph& g = graph();
  host::LockGuard lock(g.m);
  return id && id <= g.names.size() ? g.names[id - 1] : std::string("?");
}

std::uint64_t graph_generation() {
  return generation.load(std::memory_order_acquire);
}

std::optional<std::string> add_dependency(std::uint32_t from, std::uint32_t to) {
  Graph& g = graph();
  host::LockGuard lock(g.m);
  if (g.edges.count(key(from, to)) || g.reported.count(key(from, to))) return std::nullopt;
  // With A -> B recorded, adding B -> A searches from A to B and returns "A -> B". The refused
  // edge stays out of `after`, so later searches still run on an acyclic graph.
  auto cycle = from == to ? std::vector<std::uint32_t>{to} : find_path(g, to, from);
  if (!cycle) {
    g.edges.insert(key(from, to));
    g.after[from].push_back(to);
    return std::nullopt;
  }
  g.reported.insert(key(from, to));
  std::string chain;
  for (std::uint32_t id : *cycle) {
    if (!chain.empty()) chain += " -> ";
    chain += g.names[id - 1];
  }
  return chain;
}

void forget_dependencies() {
  Graph& g = graph();
  host::LockGuard lock(g.m);
  g.edges.clear();
  g.reported.clear();
  for (auto& list : g.after) list.clear();
  // Classes and their ids survive; only what was learned between them is dropped.
  generation.fetch_add(1, std::memory_order_acq_rel);
}

bool dependency_recorded(const char* before, const char* after) {
  Graph& g = graph();
  host::LockGuard lock(g.m);
  // Looks names up without creating them: an unknown one gives 0 and the answer is false.
  std::uint32_t from = find_class(g, before), to = find_class(g, after);
  return from && to && g.edges.count(key(from, to));
}

}  // namespace sim::lockdep
