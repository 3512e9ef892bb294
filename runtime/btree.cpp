// Intrusive ordered tree balanced by subtree sizes: single rotations, one
// test per level on the way back up, each taken only when it makes the two
// sides' sizes closer.
#include "runtime/btree.h"

#include "runtime/debug.h"

// Finds, inserts and removes nodes in a search tree whose links and subtree counts sit in the
// nodes themselves. This compare takes the key to be a node; a negative result sends a search
// left, a positive one right. Insertion and removal recurse down, correct the counts on the way
// back and return the subtree's new top, which the caller must store as its root.
int btree::compare(const void* key)
{
    return compare(static_cast<btree*>(const_cast<void*>(key)));
}

static inline int count_of(const btree* n)
{
    return n ? n->count : 0;
}

static btree* last_of(btree* n)
{
    if (!n) return nullptr;
    while (n->right) n = n->right;
    return n;
}

btree* btree_first(btree* n)
{
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n;
}

btree* btree_find(btree* root, const void* key)
{
    btree* n = root;
    while (n) {
        int c = n->compare(key);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

btree* btree_find_ge(btree* root, const void* key)
{
    if (!key) return btree_first(root);
    btree* candidate = nullptr;
    btree* n = root;
    while (n) {
        int c = n->compare(key);
        if (c == 0) return n;
        if (c < 0) {
            // The smallest node found above the key so far; a closer one can only be in its left
            // subtree.
            candidate = n;
            n = n->left;
        }
        else {
            n = n->right;
        }
    }
    return candidate;
}

btree* btree_find_next(btree* root, const void* key)
{
    if (!key) return btree_first(root);
    btree* candidate = nullptr;
    btree* n = root;
    while (n) {
        int c = n->compare(key);
        // The successor is the leftmost node of the right subtree or, without one, the last
        // ancestor where the search turned left.
        if (c == 0) return n->right ? btree_first(n->right) : candidate;
        if (c < 0) {
            candidate = n;
            n = n->left;
        }
        else {
            n = n->right;
        }
    }
    return candidate;
}

btree* btree_find_prev(btree* root, const void* key)
{
    if (!key) return last_of(root);
    btree* candidate = nullptr;
    btree* n = root;
    while (n) {
        int c = n->compare(key);
        if (c == 0) return n->left ? last_of(n->left) : candidate;
        if (c > 0) {
            candidate = n;
            n = n->right;
        }
        else {
            n = n->left;
        }
    }
    return candidate;
}

// Right rotation at n (its left child l comes up) when that brings the sizes
// of the two sides closer.
static btree* try_rotate_right(btree* n)
{
    btree* l = n->left;
    int a = count_of(n->right);
    int b = count_of(l->right);
    int c = l->count;
    int d = count_of(l->left);
    // With a = 0 and c = 2, an outer grandchild (b = 0, d = 1) gives 2 > 0 and rotates; an inner
    // one (b = 1, d = 0) gives 2 > 2 and stays, as rotating would only mirror the imbalance.
    if (c - a >= 1 && c - a > a + b + 1 - d) {
        n->left = l->right;
        l->right = n;
        // l now tops the same set of nodes, so it takes n's total before n is recounted.
        l->count = n->count;
        n->count = a + b + 1;
        l->RotatedRight();
        return l;
    }
    return n;
}

static btree* try_rotate_left(btree* n)
{
    btree* r = n->right;
    int a = count_of(n->left);
    int b = count_of(r->left);
    int c = r->count;
    int d = count_of(r->right);
    if (c - a >= 1 && c - a > a + b + 1 - d) {
        n->right = r->left;
        r->left = n;
        r->count = n->count;
        n->count = a + b + 1;
        r->RotatedLeft();
        return r;
    }
    return n;
}

btree* btree_put(btree* root, btree* node)
{
    if (!root) return node;
    int c = root->compare(node);
    if (c == 0) debug_assert_failed("btree-put", "btree_put", "btree", __LINE__);
    // Above 1 when btree_get hangs a whole subtree here.
    int added = node->count;
    if (c < 0) {
        root->left = btree_put(root->left, node);
        root->count += added;
        return try_rotate_right(root);
    }
    root->right = btree_put(root->right, node);
    root->count += added;
    return try_rotate_left(root);
}

btree* btree_get(btree* root, btree* node)
{
    if (!root) debug_assert_failed("btree-get", "btree_get", "btree", __LINE__);
    if (root == node) {
        btree* l = node->left;
        btree* r = node->right;
        btree* merged;
        // All of l sorts before r, so one hangs whole at the other's inner edge. With l of 1 node
        // and r a balanced 3, r goes under l, then rotates up with count 4.
        if (l && r) merged = r->count >= l->count ? btree_put(l, r) : btree_put(r, l);
        else merged = l ? l : r;
        // Reset because btree_put takes a node's count and children as they stand.
        node->count = 1;
        node->left = node->right = nullptr;
        return merged;
    }
    int c = root->compare(node);
    if (c < 0) {
        root->left = btree_get(root->left, node);
        root->count--;
        // The left side lost a node, so the right may be too heavy; try_rotate_left needs a right
        // child.
        return root->right ? try_rotate_left(root) : root;
    }
    root->right = btree_get(root->right, node);
    root->count--;
    return root->left ? try_rotate_right(root) : root;
}
