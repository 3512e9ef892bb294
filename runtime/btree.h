// Intrusive ordered tree, balanced by subtree sizes.
//
// The stored object derives from btree and decides what its key is through the
// two compare operations. The tree never allocates and never owns its nodes; a
// tree is handled through a pointer to its root (null = empty) and every
// operation that can change the shape returns the new root.
#pragma once

class btree {
public:
    btree() : count(1), left(nullptr), right(nullptr) {}

    // key against this node: negative when the key sorts before this node,
    // 0 when equal, positive after. By default the key is taken as a node.
    virtual int compare(const void* key);
    // the other node against this node, same sign convention.
    virtual int compare(btree* node) = 0;
    // Called on the new subtree root after a rotation, for classes that keep
    // per-subtree aggregates.
    virtual void RotatedLeft() {}
    virtual void RotatedRight() {}
    virtual void Hook4() {}

protected:
    // A node is destroyed through its own class, never through btree.
    virtual ~btree() {}

public:
    int count;        // nodes in the subtree rooted here, 1 for a lone node
    btree* left;
    btree* right;
};

// The node whose compare(key) is 0, or null.
btree* btree_find(btree* root, const void* key);
// The first node whose key is equal to or greater than key; null key: the first node.
btree* btree_find_ge(btree* root, const void* key);
// The first node whose key is greater than key; null key: the first node.
// Iterate with a null key, then with the current node's key.
btree* btree_find_next(btree* root, const void* key);
// The last node whose key is smaller than key; null key: the last node.
btree* btree_find_prev(btree* root, const void* key);
// The leftmost node of the subtree (null for null).
btree* btree_first(btree* node);
// Inserts node (which may be the root of a subtree whose keys all lie on one
// side of the tree's keys) and returns the new root. A duplicate key is a
// programming error.
btree* btree_put(btree* root, btree* node);
// Removes node (found by comparison, matched by identity) and returns the new
// root; the removed node is reset to a lone node. Removing a node that is not
// in the tree is a programming error.
btree* btree_get(btree* root, btree* node);
