/*
 * Links objects through nodes embedded in them, so nothing here allocates or frees, and list_entry
 * gets from a node back to its object. A list_head list is a ring in which the head is itself a
 * node: an empty head points to itself, and a walk stops when it reaches the head again. Single
 * inserts go through __list_add and removals through __list_del_entry, which leave the links alone
 * when the neighbours disagree. No function takes a lock, so callers must serialise changes.
 */
#pragma once
// The kernel's intrusive doubly linked lists and hash lists. Adds and deletes check the
// neighbours' links, and a deleted entry is poisoned, so list corruption is reported at once.
#include <linux/kernel.h>

struct list_head {
  struct list_head* next;
  struct list_head* prev;
};

// pprev holds the address of the pointer that points at this node, either the head's first or the
// previous node's next, so removal needs neither the head nor a special case for the first node. A
// null pprev means the node is on no list.
struct hlist_node {
  struct hlist_node* next;
  struct hlist_node** pprev;
};
struct hlist_head {
  struct hlist_node* first;
};

// list_del leaves these in next and prev, so __list_del_entry_valid recognises a second deletion
// before it follows either pointer.
#define LIST_POISON1 ((struct list_head*)0xdead000000000100)
#define LIST_POISON2 ((struct list_head*)0xdead000000000122)

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT \
  { nullptr }
#define HLIST_HEAD(name) struct hlist_head name = {nullptr}
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

inline void INIT_LIST_HEAD(struct list_head* list) {
  // Marked store, paired with the marked load in list_empty, which may run without the lock that
  // guards the list.
  WRITE_ONCE(list->next, list);
  list->prev = list;
}

inline bool __list_links_ok(struct list_head* entry, struct list_head* prev,
                            struct list_head* next) {
  // The entry tests catch an element added beside itself: after list_add(e, head), a repeat of the
  // same call finds next == e.
  if (next->prev != prev || prev->next != next || entry == prev || entry == next) {
    ::sim::report_bug("list", "list_add corruption: prev %p next %p entry %p", (void*)prev,
                      (void*)next, (void*)entry);
    return false;
  }
  return true;
}

inline void __list_add(struct list_head* entry, struct list_head* prev, struct list_head* next) {
  if (!__list_links_ok(entry, prev, next)) return;
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  WRITE_ONCE(prev->next, entry);
}

inline void list_add(struct list_head* entry, struct list_head* head) {
  __list_add(entry, head, head->next);
}
inline void list_add_tail(struct list_head* entry, struct list_head* head) {
  __list_add(entry, head->prev, head);
}

inline bool __list_del_entry_valid(struct list_head* entry) {
  struct list_head* prev = entry->prev;
  struct list_head* next = entry->next;
  if (next == LIST_POISON1 || prev == LIST_POISON2 || prev->next != entry || next->prev != entry) {
    ::sim::report_bug("list", "list_del corruption: entry %p", (void*)entry);
    return false;
  }
  return true;
}

inline void __list_del(struct list_head* prev, struct list_head* next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}

inline void __list_del_entry(struct list_head* entry) {
  if (!__list_del_entry_valid(entry)) return;
  __list_del(entry->prev, entry->next);
}

// The entry is poisoned even if validation failed and the neighbours were left as they were.
// list_empty(entry) is false afterwards, so use list_del_init for an entry that will be tested or
// deleted again.
inline void list_del(struct list_head* entry) {
  __list_del_entry(entry);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

inline void list_del_init(struct list_head* entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

inline void list_move(struct list_head* entry, struct list_head* head) {
  __list_del_entry(entry);
  list_add(entry, head);
}

inline void list_move_tail(struct list_head* entry, struct list_head* head) {
  __list_del_entry(entry);
  list_add_tail(entry, head);
}

inline bool list_empty(const struct list_head* head) {
  return READ_ONCE(head->next) == head;
}
// An empty head also has equal links, hence the first test.
inline bool list_is_singular(const struct list_head* head) {
  return !list_empty(head) && head->next == head->prev;
}
inline bool list_is_last(const struct list_head* entry, const struct list_head* head) {
  return entry->next == head;
}

// The list must not be empty, or its own head would be linked into the target ring. Its head keeps
// the old links, so callers reinitialise it afterwards.
inline void __list_splice(const struct list_head* list, struct list_head* prev,
                          struct list_head* next) {
  struct list_head* first = list->next;
  struct list_head* last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Moves every entry of `list` to the front of `head` and empties `list`.
inline void list_splice_init(struct list_head* list, struct list_head* head) {
  if (list_empty(list)) return;
  __list_splice(list, head, head->next);
  INIT_LIST_HEAD(list);
}

// Moves every entry of `list` to the back of `head` and empties `list`.
inline void list_splice_tail_init(struct list_head* list, struct list_head* head) {
  if (list_empty(list)) return;
  __list_splice(list, head->prev, head);
  INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
  (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full walk pos is not null but an address computed from the head itself, so it must not
// be used as an entry.
#define list_for_each_entry(pos, head, member)                                         \
  for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
// n is fetched before the body runs, so the body may delete or free pos, but it must not remove n.
#define list_for_each_entry_safe(pos, n, head, member)                                           \
  for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Hash lists: a one-pointer head, for tables of many buckets.
inline void INIT_HLIST_NODE(struct hlist_node* h) {
  h->next = nullptr;
  h->pprev = nullptr;
}
inline bool hlist_unhashed(const struct hlist_node* h) {
  return !h->pprev;
}
inline bool hlist_empty(const struct hlist_head* h) {
  return !READ_ONCE(h->first);
}

inline void hlist_add_head(struct hlist_node* n, struct hlist_head* h) {
  struct hlist_node* first = h->first;
  n->next = first;
  // Adding A and then B to an empty head gives first -> B -> A, with A's pprev moved from
  // &h->first to &B.next.
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
  n->pprev = &h->first;
}

inline void __hlist_del(struct hlist_node* n) {
  struct hlist_node* next = n->next;
  struct hlist_node** pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (next) next->pprev = pprev;
}

inline void hlist_del(struct hlist_node* n) {
  if (hlist_unhashed(n)) {
    ::sim::report_bug("list", "hlist_del of an unhashed node %p", (void*)n);
    return;
  }
  __hlist_del(n);
  n->next = (struct hlist_node*)LIST_POISON1;
  n->pprev = (struct hlist_node**)LIST_POISON2;
}

// Does nothing for an unhashed node, so it can be repeated. hlist_del instead leaves a non-null
// pprev, which hlist_unhashed takes for a linked node.
inline void hlist_del_init(struct hlist_node* n) {
  if (hlist_unhashed(n)) return;
  __hlist_del(n);
  INIT_HLIST_NODE(n);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// Null must be passed through unchanged: subtracting a nonzero member offset from it would give a
// non-null pointer, and the walks below would not stop.
#define hlist_entry_safe(ptr, type, member)                 \
  ({                                                        \
    __typeof__(ptr) ____ptr = (ptr);                        \
    ____ptr ? hlist_entry(____ptr, type, member) : nullptr; \
  })
#define hlist_for_each_entry(pos, head, member)                                \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// Here n is a struct hlist_node pointer, not an entry as in list_for_each_entry_safe. It is read
// only once pos is known to be non-null, and the trailing 1 keeps the loop going when n itself is
// null.
#define hlist_for_each_entry_safe(pos, n, head, member)                                         \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member); pos && ({               \
                                                                          n = pos->member.next; \
                                                                          1;                    \
                                                                        });                     \
       pos = hlist_entry_safe(n, __typeof__(*pos), member))
