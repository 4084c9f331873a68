// Red-black tree balancing. The rules kept are: every node is red or black, the root is black,
// a red node has no red child, and every path from a node down to a null link passes the same
// number of black nodes. Null links count as black.
#include <linux/rbtree.h>

namespace {

bool is_black(const struct rb_node* node) {
  return !node || rb_is_black(node);
}
bool is_red(const struct rb_node* node) {
  return node && rb_is_red(node);
}

void set_parent(struct rb_node* node, struct rb_node* parent) {
  node->__rb_parent_color = (unsigned long)parent | (unsigned long)rb_color(node);
}
void set_color(struct rb_node* node, int color) {
  node->__rb_parent_color = (node->__rb_parent_color & ~1UL) | (unsigned long)color;
}
void set_black(struct rb_node* node) {
  set_color(node, RB_BLACK);
}
void set_red(struct rb_node* node) {
  set_color(node, RB_RED);
}

// Points the link that held old (in parent, or the root) at replacement.
void change_child(struct rb_node* old, struct rb_node* replacement, struct rb_node* parent,
                  struct rb_root* root) {
  if (!parent)
    root->rb_node = replacement;
  else if (parent->rb_left == old)
    parent->rb_left = replacement;
  else
    parent->rb_right = replacement;
}

// x's right child y takes x's place; y's left subtree b moves under x:
//   x(a, y(b, c))  ->  y(x(a, b), c)
void rotate_left(struct rb_node* x, struct rb_root* root) {
  struct rb_node* y = x->rb_right;
  struct rb_node* parent = rb_parent(x);
  x->rb_right = y->rb_left;
  if (y->rb_left) set_parent(y->rb_left, x);
  y->rb_left = x;
  change_child(x, y, parent, root);
  set_parent(y, parent);
  set_parent(x, y);
}

// The mirror image of rotate_left.
void rotate_right(struct rb_node* x, struct rb_root* root) {
  struct rb_node* y = x->rb_left;
  struct rb_node* parent = rb_parent(x);
  x->rb_left = y->rb_right;
  if (y->rb_right) set_parent(y->rb_right, x);
  y->rb_right = x;
  change_child(x, y, parent, root);
  set_parent(y, parent);
  set_parent(x, y);
}

// A black node was removed above the slot x now fills (x may be a null link, so its parent is
// passed too): the paths through x are one black short. Push the shortfall up the tree until a
// red node can absorb it or a rotation borrows a black from the sibling's side.
void erase_fixup(struct rb_node* x, struct rb_node* parent, struct rb_root* root) {
  while (x != root->rb_node && is_black(x)) {
    if (x == parent->rb_left) {
      // The sibling is never null: its side has at least one black node more than x's.
      struct rb_node* sibling = parent->rb_right;
      if (is_red(sibling)) {
        // Make the sibling black so one of the cases below applies.
        set_black(sibling);
        set_red(parent);
        rotate_left(parent, root);
        sibling = parent->rb_right;
      }
      if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
        // Take a black off the sibling's side as well; the parent's whole subtree is now short.
        set_red(sibling);
        x = parent;
        parent = rb_parent(x);
        continue;
      }
      if (is_black(sibling->rb_right)) {
        // Turn the red near nephew into the far one.
        set_black(sibling->rb_left);
        set_red(sibling);
        rotate_right(sibling, root);
        sibling = parent->rb_right;
      }
      // The far nephew is red: rotating the sibling up gives x's side the missing black.
      set_color(sibling, rb_color(parent));
      set_black(parent);
      set_black(sibling->rb_right);
      rotate_left(parent, root);
      x = root->rb_node;
    } else {
      struct rb_node* sibling = parent->rb_left;
      if (is_red(sibling)) {
        set_black(sibling);
        set_red(parent);
        rotate_right(parent, root);
        sibling = parent->rb_left;
      }
      if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
        set_red(sibling);
        x = parent;
        parent = rb_parent(x);
        continue;
      }
      if (is_black(sibling->rb_left)) {
        set_black(sibling->rb_right);
        set_red(sibling);
        rotate_left(sibling, root);
        sibling = parent->rb_left;
      }
      set_color(sibling, rb_color(parent));
      set_black(parent);
      set_black(sibling->rb_left);
      rotate_right(parent, root);
      x = root->rb_node;
    }
  }
  if (x) set_black(x);
}

struct rb_node* leftmost(struct rb_node* node) {
  while (node->rb_left) node = node->rb_left;
  return node;
}

struct rb_node* rightmost(struct rb_node* node) {
  while (node->rb_right) node = node->rb_right;
  return node;
}

}  // namespace

void rb_insert_color(struct rb_node* node, struct rb_root* root) {
  // node came in red from rb_link_node; the only rule it can break is red-under-red.
  for (;;) {
    struct rb_node* parent = rb_parent(node);
    if (!parent) {
      set_black(node);  // the root is always black
      return;
    }
    if (rb_is_black(parent)) return;

    // A red parent is never the root, so the grandparent exists (and is black).
    struct rb_node* gparent = rb_parent(parent);
    bool parent_is_left = parent == gparent->rb_left;
    struct rb_node* uncle = parent_is_left ? gparent->rb_right : gparent->rb_left;
    if (is_red(uncle)) {
      // Move the grandparent's black down to both children; the grandparent may now clash with
      // its own parent, so go on from there.
      set_black(parent);
      set_black(uncle);
      set_red(gparent);
      node = gparent;
      continue;
    }

    // Black uncle: one or two rotations put the red pair under a black top.
    if (parent_is_left) {
      if (node == parent->rb_right) {
        rotate_left(parent, root);
        parent = node;
      }
      rotate_right(gparent, root);
    } else {
      if (node == parent->rb_left) {
        rotate_right(parent, root);
        parent = node;
      }
      rotate_left(gparent, root);
    }
    set_black(parent);
    set_red(gparent);
    return;
  }
}

void rb_erase(struct rb_node* node, struct rb_root* root) {
  struct rb_node* child;   // what fills the slot that loses a node
  struct rb_node* parent;  // the parent of that slot
  int removed_color;

  if (!node->rb_left || !node->rb_right) {
    // At most one child: it takes node's place.
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = rb_parent(node);
    removed_color = rb_color(node);
    if (child) set_parent(child, parent);
    change_child(node, child, parent, root);
  } else {
    // Two children: the in-order successor (leftmost of the right subtree, which has no left
    // child) is cut out of its own slot and takes node's place, parent and colour. The tree then
    // lacks the successor's colour at the successor's old slot.
    struct rb_node* successor = leftmost(node->rb_right);
    child = successor->rb_right;
    removed_color = rb_color(successor);
    if (rb_parent(successor) == node) {
      parent = successor;
    } else {
      parent = rb_parent(successor);
      parent->rb_left = child;
      if (child) set_parent(child, parent);
      successor->rb_right = node->rb_right;
      set_parent(node->rb_right, successor);
    }
    successor->rb_left = node->rb_left;
    set_parent(node->rb_left, successor);
    change_child(node, successor, rb_parent(node), root);
    successor->__rb_parent_color = node->__rb_parent_color;
  }

  if (removed_color == RB_BLACK) erase_fixup(child, parent, root);
}

void rb_replace_node(struct rb_node* victim, struct rb_node* replacement, struct rb_root* root) {
  *replacement = *victim;
  if (victim->rb_left) set_parent(victim->rb_left, replacement);
  if (victim->rb_right) set_parent(victim->rb_right, replacement);
  change_child(victim, replacement, rb_parent(victim), root);
}

struct rb_node* rb_first(const struct rb_root* root) {
  return root->rb_node ? leftmost(root->rb_node) : nullptr;
}

struct rb_node* rb_last(const struct rb_root* root) {
  return root->rb_node ? rightmost(root->rb_node) : nullptr;
}

struct rb_node* rb_next(const struct rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_right) return leftmost(node->rb_right);
  // Climb while we come up from a right child; the first parent reached from the left is next.
  struct rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->rb_right) node = parent;
  return parent;
}

struct rb_node* rb_prev(const struct rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_left) return rightmost(node->rb_left);
  struct rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->rb_left) node = parent;
  return parent;
}
