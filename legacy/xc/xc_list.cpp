/*
 * Keeps a doubly linked list of malloc'd nodes, each holding a non-null item pointer. The list is
 * named by its head, and each routine returns the head the caller must keep, since appending to an
 * empty list or removing the head changes it.
 */
#include <stdlib.h>

#include "legacy/xc/xc_shared.h"

ListNode* ListLast(ListNode* list) {
    if (list == nullptr) return nullptr;
    while (list->next != nullptr) {
        list = list->next;
    }
    return list;
}

// A null item or a failed allocation leaves the list as it was. The walk to the end makes each
// append linear in the list's length.
ListNode* ListAppend(ListNode* list, void* item) {
    if (item == nullptr) return list;
    ListNode* node = static_cast<ListNode*>(malloc(sizeof(ListNode)));
    if (node == nullptr) return list;
    node->next = nullptr;
    node->item = item;
    ListNode* last = ListLast(list);
    node->prev = last;
    if (last == nullptr) return node;
    last->next = node;
    return list;
}

ListNode* ListRemove(ListNode* list, ListNode* node) {
    if (list == nullptr || node == nullptr) return nullptr;
    if (node == list) {
        ListNode* first = node->next;
        if (first != nullptr) first->prev = nullptr;
        free(node);
        return first;
    }
    // The predecessor by walking from the start, so a node of another list
    // (or a stale one) is never touched.
    ListNode* before = list;
    while (before != nullptr && before->next != node) {
        before = before->next;
    }
    if (before == nullptr) return list;
    before->next = node->next;
    if (node->next != nullptr) node->next->prev = before;
    free(node);
    return list;
}

ListNode* ListFreeAll(ListNode* list) {
    while (list != nullptr) {
        ListNode* next = list->next;
        free(list);
        list = next;
    }
    return nullptr;
}
