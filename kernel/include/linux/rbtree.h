#pragma once
// The kernel's intrusive red-black tree. A record embeds a struct rb_node and is its own tree
// node; callers walk down from the root themselves, then call rb_link_node() and
// rb_insert_color() to add a node, as in:
//
//   struct rb_node **link = &root->rb_node, *parent = nullptr;
//   while (*link) {
//     parent = *link;
//     link = key < rb_entry(parent, struct thing, node)->key ? &parent->rb_left :
//     &parent->rb_right;
//   }
//   rb_link_node(&new_thing->node, parent, link);
//   rb_insert_color(&new_thing->node, root);
//
// The root node has a null parent, and an all-zero rb_root is a valid empty tree, so records
// allocated with kzalloc need no initialisation. No locking: the caller serialises access.
#include <linux/kernel.h>

// The parent pointer and the node's colour share one word: nodes are at least 4-byte aligned,
// so the low bit of the parent address is free to hold the colour.
struct rb_node {
  unsigned long __rb_parent_color;
  struct rb_node* rb_right;
  struct rb_node* rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
  struct rb_node* rb_node;
};

#define RB_RED 0
#define RB_BLACK 1

#define RB_ROOT (rb_root{nullptr})
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) ((ptr) ? rb_entry(ptr, type, member) : nullptr)

inline struct rb_node* rb_parent(const struct rb_node* node) {
  return (struct rb_node*)(node->__rb_parent_color & ~3UL);
}
inline int rb_color(const struct rb_node* node) {
  return (int)(node->__rb_parent_color & 1);
}
inline bool rb_is_red(const struct rb_node* node) {
  return rb_color(node) == RB_RED;
}
inline bool rb_is_black(const struct rb_node* node) {
  return rb_color(node) == RB_BLACK;
}

inline bool RB_EMPTY_ROOT(const struct rb_root* root) {
  return root->rb_node == nullptr;
}

// A node that is in no tree points at itself as parent; RB_CLEAR_NODE marks it so.
inline bool RB_EMPTY_NODE(const struct rb_node* node) {
  return node->__rb_parent_color == (unsigned long)node;
}
inline void RB_CLEAR_NODE(struct rb_node* node) {
  node->__rb_parent_color = (unsigned long)node;
}

// Puts node, red and childless, into the empty slot *link below parent (null for the root).
// The tree is not balanced until rb_insert_color() runs.
inline void rb_link_node(struct rb_node* node, struct rb_node* parent, struct rb_node** link) {
  node->__rb_parent_color = (unsigned long)parent;
  node->rb_left = node->rb_right = nullptr;
  *link = node;
}

// Restores the red-black rules after rb_link_node() added node.
void rb_insert_color(struct rb_node* node, struct rb_root* root);
// Unlinks node from the tree and rebalances. The node's own links are left stale.
void rb_erase(struct rb_node* node, struct rb_root* root);
// Puts replacement where victim is, with victim's links and colour. The caller guarantees that
// replacement sorts to the same place; no rebalancing is done.
void rb_replace_node(struct rb_node* victim, struct rb_node* replacement, struct rb_root* root);

// In-order walks. Each returns null past the end or on an empty tree.
struct rb_node* rb_first(const struct rb_root* root);
struct rb_node* rb_last(const struct rb_root* root);
struct rb_node* rb_next(const struct rb_node* node);
struct rb_node* rb_prev(const struct rb_node* node);
