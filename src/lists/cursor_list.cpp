/*
 * Nodes are linked at the tail and unlinked at the head, both in constant time.
 */
#include "lists/cursor_list.h"

namespace ostrabel {

void CursorList::Append(void* item) {
  ListNode* node = new ListNode;
  node->item = item;
  if (head_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  ++count_;
  tail_ = node;
  cursor_ = head_;
}

void* CursorList::NextAtCursor() {
  // A stored null item would look the same as the end.
  if (cursor_ == nullptr) return nullptr;
  void* item = cursor_->item;
  cursor_ = cursor_->next;
  return item;
}

void* CursorList::PopFront() {
  if (head_ == nullptr) return nullptr;
  ListNode* node = head_;
  head_ = node->next;
  cursor_ = head_;
  // Popping the only node makes head_ null; tail_ must not keep the deleted node.
  if (node == tail_) tail_ = head_;
  --count_;
  void* item = node->item;
  delete node;
  return item;
}

void CursorList::Clear() {
  while (count_ > 0) PopFront();
}

}  // namespace ostrabel
