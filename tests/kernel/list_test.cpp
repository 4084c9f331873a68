// Intrusive lists and hash lists.
#include <gtest/gtest.h>

#include <vector>

#include <linux/list.h>
#include <sim/bugs.h>

namespace {

// Exercises intrusive lists, where the links sit inside each item and the list heads only connect
// items that live on the test's stack. Each test links items through one embedded field, walks the
// list and compares the order seen with the expected values. A misuse is checked through the
// reports collected by sim::take_bug_reports().
struct item {
  int value;
  struct list_head link;
  struct hlist_node hnode;
};

std::vector<int> values(struct list_head* head) {
  std::vector<int> out;
  struct item* pos;
  list_for_each_entry(pos, head, link) out.push_back(pos->value);
  return out;
}

TEST(List, AddDeleteMoveSplice) {
  LIST_HEAD(head);
  LIST_HEAD(other);
  item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  EXPECT_TRUE(list_empty(&head));
  list_add_tail(&a.link, &head);
  list_add_tail(&b.link, &head);
  // Inserts right after the head, so 3 comes before the 1 and 2 appended earlier.
  list_add(&c.link, &head);
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(list_first_entry(&head, item, link), &c);
  list_move_tail(&c.link, &head);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3}));
  // The init variant leaves the node pointing at itself, which is why list_empty() holds for it.
  list_del_init(&b.link);
  EXPECT_TRUE(list_empty(&b.link));
  list_add(&b.link, &other);
  list_splice_tail_init(&other, &head);
  EXPECT_TRUE(list_empty(&other));
  EXPECT_EQ(values(&head), (std::vector<int>{1, 3, 2}));

  struct item *pos, *n;
  // n is fetched before the body runs, so the walk survives unlinking pos.
  list_for_each_entry_safe(pos, n, &head, link) list_del(&pos->link);
  EXPECT_TRUE(list_empty(&head));
  EXPECT_EQ(list_first_entry_or_null(&head, item, link), nullptr);
}

TEST(List, DoubleDeleteIsReported) {
  LIST_HEAD(head);
  item a{1, {}, {}};
  list_add(&a.link, &head);
  list_del(&a.link);
  list_del(&a.link);
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].kind, "list");
}

TEST(HashList, AddHeadAndDeleteAnywhere) {
  struct hlist_head bucket = HLIST_HEAD_INIT;
  item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  // Each insertion goes to the front, so adding 1, 2, 3 reads back as 3, 2, 1.
  for (item* it : {&a, &b, &c}) {
    INIT_HLIST_NODE(&it->hnode);
    hlist_add_head(&it->hnode, &bucket);
  }
  std::vector<int> seen;
  struct item* pos;
  hlist_for_each_entry(pos, &bucket, hnode) seen.push_back(pos->value);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
  hlist_del_init(&b.hnode);
  EXPECT_TRUE(hlist_unhashed(&b.hnode));
  struct hlist_node* tmp;
  seen.clear();
  hlist_for_each_entry_safe(pos, tmp, &bucket, hnode) {
    seen.push_back(pos->value);
    hlist_del(&pos->hnode);
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 1}));
  EXPECT_TRUE(hlist_empty(&bucket));
}

}  // namespace
