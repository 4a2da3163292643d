// A singly linked list of untyped items with one read cursor. Items leave in the order they went
// in; every Append and every PopFront rewinds the cursor to the first node. The list creates and
// releases its nodes, never the items they point to.
#ifndef OSTRABEL_LISTS_CURSOR_LIST_H_
#define OSTRABEL_LISTS_CURSOR_LIST_H_

#include <cstdint>

namespace ostrabel {

struct ListNode {
  void* item = nullptr;
  ListNode* next = nullptr;
};

class CursorList {
 public:
  CursorList() = default;
  CursorList(const CursorList&) = delete;
  CursorList& operator=(const CursorList&) = delete;
  // Releases the nodes still held; the typed lists release their items first.
  ~CursorList() { Clear(); }

  // Adds `item` behind the last node; the cursor then stands at the first node.
  void Append(void* item);
  // The item at the cursor, moving the cursor on; null once the reads have reached the end.
  void* NextAtCursor();
  // Removes the first node and returns its item, or null when the list is empty; the cursor then
  // stands at the new first node.
  void* PopFront();
  // Removes every node (not the items).
  void Clear();

  int32_t count() const { return count_; }
  const ListNode* head() const { return head_; }
  const ListNode* tail() const { return tail_; }
  const ListNode* cursor() const { return cursor_; }

 private:
  int32_t count_ = 0;
  ListNode* head_ = nullptr;
  ListNode* tail_ = nullptr;
  ListNode* cursor_ = nullptr;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LISTS_CURSOR_LIST_H_
