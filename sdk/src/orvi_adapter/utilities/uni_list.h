// Intrusive lists of the cloud SDK: a circular doubly linked list (thread
// records, messages, timers, jobs) and a singly headed list for hash buckets.
#pragma once

#include <cstddef>

struct uni_list_head {
  uni_list_head* next;
  uni_list_head* prev;
};

inline void uni_list_init(uni_list_head* head) {
  head->next = head;
  head->prev = head;
}

inline int uni_list_empty(const uni_list_head* head) { return head->next == head; }

inline void uni_list_insert_between(uni_list_head* node, uni_list_head* prev, uni_list_head* next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}

// Inserts right after the head.
inline void uni_list_add(uni_list_head* node, uni_list_head* head) {
  uni_list_insert_between(node, head, head->next);
}

// Inserts right before the head, i.e. at the end of the list.
inline void uni_list_add_tail(uni_list_head* node, uni_list_head* head) {
  uni_list_insert_between(node, head->prev, head);
}

// Unlinks the node; its own links are left as they were.
inline void uni_list_del(uni_list_head* node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
}

// The record that holds a list node.
#define uni_list_entry(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

#define uni_list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

struct uni_hlist_node {
  uni_hlist_node* next;
  uni_hlist_node** pprev;   // the previous node's next field (or the head's first)
};

struct uni_hlist_head {
  uni_hlist_node* first;
};

inline int uni_hlist_empty(const uni_hlist_head* head) { return head->first == nullptr; }

inline int uni_hlist_unhashed(const uni_hlist_node* node) { return node->pprev == nullptr; }

inline void uni_hlist_add_head(uni_hlist_node* node, uni_hlist_head* head) {
  node->next = head->first;
  if (head->first != nullptr) head->first->pprev = &node->next;
  head->first = node;
  node->pprev = &head->first;
}

inline void uni_hlist_del(uni_hlist_node* node) {
  *node->pprev = node->next;
  if (node->next != nullptr) node->next->pprev = node->pprev;
}

// Unlinks a linked node and clears both links, so the node reads as unlinked.
inline void uni_hlist_del_init(uni_hlist_node* node) {
  if (uni_hlist_unhashed(node)) return;
  uni_hlist_del(node);
  node->next = nullptr;
  node->pprev = nullptr;
}
