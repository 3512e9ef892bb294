// The intrusive tree against std::map, its searches, and the intrusive list.
#include "runtime/btree.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/istd_list.h"

namespace {

// Both compare overloads return the argument's key minus this node's, so a positive result means
// the argument sorts after the node: 15 against a node of 10 gives 5. The two must keep the same
// sign, since one serves searches by key and the other comparisons between nodes. Plain
// subtraction cannot overflow here because the keys stay between 0 and 5997.
struct Node : btree {
    int key;
    explicit Node(int k) : key(k) {}
    ~Node() override {}
    int compare(const void* k) override { return *static_cast<const int*>(k) - key; }
    int compare(btree* n) override { return static_cast<Node*>(n)->key - key; }
};

// The cast holds only because these tests link nothing but Node objects into their trees.
int key_of(btree* n)
{
    return static_cast<Node*>(n)->key;
}

// Checks order, subtree counts and that the sizes keep the height small.
int check(btree* n, const int* lo, const int* hi, int* height)
{
    // An empty subtree counts 0 nodes and has height 0, which makes a leaf come out with count 1
    // and height 1.
    if (!n) {
        *height = 0;
        return 0;
    }
    int k = key_of(n);
    // The bounds are exclusive and come from the ancestors; a null pointer means that side is
    // open, as both are at the root.
    if (lo) {
        EXPECT_GT(k, *lo);
    }
    if (hi) {
        EXPECT_LT(k, *hi);
    }
    int hl, hr;
    // The left side keeps the lower bound and takes k as its upper one, and the right side does
    // the reverse. A node that suits its parent but sits on the wrong side of a higher ancestor is
    // therefore caught too.
    int cl = check(n->left, lo, &k, &hl);
    int cr = check(n->right, &k, hi, &hr);
    EXPECT_EQ(n->count, cl + cr + 1) << "count at " << k;
    *height = std::max(hl, hr) + 1;
    return cl + cr + 1;
}

// Walks by key and not by links: a null key asks for the smallest node, and each later search
// starts again from the root with the last key found. The list is thus right only if
// btree_find_next works as well as the tree's shape.
std::vector<int> in_order(btree* root)
{
    std::vector<int> out;
    for (btree* n = btree_find_next(root, nullptr); n; n = btree_find_next(root, &static_cast<Node*>(n)->key))
        out.push_back(key_of(n));
    return out;
}

// Each step toggles one node: out if it is in the tree, in if it is not. The `in` flags keep the
// calls legal, since putting a key twice or taking a missing one asserts. The tree only links the
// nodes; `nodes` owns them throughout.
TEST(Btree, RandomInsertRemoveMatchesMap)
{
    constexpr int KEYS = 2000;
    std::vector<std::unique_ptr<Node>> nodes;
    for (int k = 0; k < KEYS; k++) nodes.emplace_back(new Node(k * 3));  // gaps for between-key searches
    std::vector<bool> in(KEYS, false);
    std::map<int, Node*> model;
    btree* root = nullptr;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
        int i = (int)(rng() % KEYS);
        if (in[i]) {
            root = btree_get(root, nodes[i].get());
            // A removed node must come back as a tree of one. It may be put in again later, and
            // btree_put accepts whole subtrees, so stale links would drag other nodes along.
            EXPECT_EQ(nodes[i]->count, 1);
            EXPECT_EQ(nodes[i]->left, nullptr);
            EXPECT_EQ(nodes[i]->right, nullptr);
            model.erase(nodes[i]->key);
        }
        else {
            root = btree_put(root, nodes[i].get());
            model[nodes[i]->key] = nodes[i].get();
        }
        in[i] = !in[i];

        // The full comparison visits every node, so it runs at intervals and once more after the
        // last step.
        if (step % 997 == 0 || step == 19999) {
            int height = 0;
            ASSERT_EQ(check(root, nullptr, nullptr, &height), (int)model.size());
            // balanced by sizes: far below a list's height
            if (model.size() > 16) {
                // With 1000 nodes log2 is cut to 9, so the height has to stay below 38.
                EXPECT_LT(height, 4 * (int)std::log2(model.size()) + 2);
            }
            std::vector<int> keys;
            for (auto& kv : model) keys.push_back(kv.first);
            ASSERT_EQ(in_order(root), keys);
            // reverse iteration
            std::vector<int> back;
            for (btree* n = btree_find_prev(root, nullptr); n; n = btree_find_prev(root, &static_cast<Node*>(n)->key))
                back.push_back(key_of(n));
            std::reverse(back.begin(), back.end());
            ASSERT_EQ(back, keys);
        }
        // searches at a random key, stored or not
        int probe = (int)(rng() % (KEYS * 3 + 3)) - 1;
        // Probes run from -1 to 6001 while stored keys lie between 0 and 5997, so some fall below
        // or above the whole tree.
        auto ge = model.lower_bound(probe);
        auto gt = model.upper_bound(probe);
        auto lt = model.lower_bound(probe);
        btree* f = btree_find(root, &probe);
        // The count is tested first because model[probe] would insert a null entry for a missing
        // key.
        ASSERT_EQ(f, model.count(probe) ? model[probe] : nullptr) << probe;
        ASSERT_EQ(btree_find_ge(root, &probe), ge == model.end() ? nullptr : ge->second) << probe;
        ASSERT_EQ(btree_find_next(root, &probe), gt == model.end() ? nullptr : gt->second) << probe;
        ASSERT_EQ(btree_find_prev(root, &probe), lt == model.begin() ? nullptr : std::prev(lt)->second) << probe;
    }
}

TEST(Btree, SmallCases)
{
    Node a(10), b(20), c(30);
    btree* root = nullptr;
    EXPECT_EQ(btree_find_next(root, nullptr), nullptr);
    EXPECT_EQ(btree_first(root), nullptr);
    root = btree_put(root, &a);
    root = btree_put(root, &b);
    // removing the root of a two-node tree leaves the other with count 1
    btree* other = root == &a ? static_cast<btree*>(&b) : &a;
    root = btree_get(root, root);
    EXPECT_EQ(root, other);
    EXPECT_EQ(root->count, 1);

    // Puts back whichever of a and b was taken out as the root, so the test does not depend on
    // which one btree_put chose.
    root = btree_put(root, &a == other ? static_cast<btree*>(&b) : &a);
    root = btree_put(root, &c);
    int k15 = 15, k20 = 20, k30 = 30, k5 = 5;
    EXPECT_EQ(btree_find_next(root, &k15), &b);   // between two keys: the larger
    EXPECT_EQ(btree_find_next(root, &k30), nullptr);
    EXPECT_EQ(btree_find_ge(root, &k20), &b);
    EXPECT_EQ(btree_find_prev(root, &k15), &a);
    EXPECT_EQ(btree_find_prev(root, &k5), nullptr);
    EXPECT_EQ(btree_first(root), &a);
    EXPECT_EQ(root->count, 3);
    int height;
    check(root, nullptr, nullptr, &height);
    // Three nodes fit in height 2 only with 20 at the root; a chain would give 3.
    EXPECT_EQ(height, 2);  // balanced
}

// A subtree whose keys all lie on one side goes in as a whole.
TEST(Btree, PutSubtree)
{
    std::vector<std::unique_ptr<Node>> low, high;
    btree* lowRoot = nullptr;
    btree* highRoot = nullptr;
    for (int k = 0; k < 10; k++) {
        low.emplace_back(new Node(k));
        lowRoot = btree_put(lowRoot, low.back().get());
        high.emplace_back(new Node(100 + k));
        highRoot = btree_put(highRoot, high.back().get());
    }
    // The second argument is the root of ten linked nodes, so the counts above it have to grow by
    // 10 and not by 1; check verifies this at every node.
    btree* root = btree_put(lowRoot, highRoot);
    int height;
    EXPECT_EQ(check(root, nullptr, nullptr, &height), 20);
    EXPECT_EQ(in_order(root).size(), 20u);
}

TEST(BtreeDeath, DuplicateAndMissingKeys)
{
    // The threadsafe style runs the test program again for each death statement. The statement
    // dies in that child, so the parent's tree still holds just `a` afterwards.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Node a(1), b(1), c(2);
    btree* root = btree_put(nullptr, &a);
    EXPECT_DEATH(btree_put(root, &b), "ASSERT: btree-put \\(btree_put:");
    EXPECT_DEATH(btree_get(root, &c), "ASSERT: btree-get \\(btree_get:");
    root = btree_get(root, &a);
    EXPECT_EQ(root, nullptr);
}

// ---------------------------------------------------------------- istd::list

struct ByAge;
// The tag type gives the item a second, separate set of links, so it can be in two lists at once.
// Both bases have the same member names, hence the qualified calls below.
struct Item : istd::listElement<Item>, istd::listElement<Item, ByAge> {
    int v;
    explicit Item(int v) : v(v) {}
};

std::vector<int> values(istd::list<Item>& l)
{
    std::vector<int> out;
    for (Item* i = l.front(); i; i = i->istd::listElement<Item>::goNext()) out.push_back(i->v);
    return out;
}

// Follows the backward links, which a forward walk would not show to be broken.
std::vector<int> values_back(istd::list<Item>& l)
{
    std::vector<int> out;
    for (Item* i = l.back(); i; i = i->istd::listElement<Item>::goPrev()) out.push_back(i->v);
    return out;
}

TEST(IstdList, PushMoveRemove)
{
    Item a(1), b(2), c(3);
    istd::list<Item> l1, l2;
    istd::list_push_back(&l1, &a);
    istd::list_push_back(&l1, &b);
    istd::list_push_front(&l1, &c);
    EXPECT_EQ(values(l1), std::vector<int>({3, 1, 2}));
    EXPECT_EQ(values_back(l1), std::vector<int>({2, 1, 3}));
    // to the end of its own list
    l1.push_back(&c);
    EXPECT_EQ(values(l1), std::vector<int>({1, 2, 3}));
    // moved to another list
    l2.push_back(&b);
    EXPECT_EQ(values(l1), std::vector<int>({1, 3}));
    EXPECT_EQ(values(l2), std::vector<int>({2}));
    EXPECT_EQ(b.istd::listElement<Item>::getList(), &l2);
    // unlink, twice is harmless
    a.istd::listElement<Item>::remove();
    a.istd::listElement<Item>::remove();
    EXPECT_EQ(values(l1), std::vector<int>({3}));
    l1.remove(&b);  // not in l1: nothing
    EXPECT_EQ(values(l2), std::vector<int>({2}));
}

TEST(IstdList, DestructionUnlinks)
{
    Item a(1), c(3);
    istd::list<Item> l;
    {
        Item b(2);
        l.push_back(&a);
        l.push_back(&b);
        l.push_back(&c);
    }
    EXPECT_EQ(values(l), std::vector<int>({1, 3}));
    {
        // Pushing a and c here takes them out of `l`, and the end of this scope destroys a list
        // that still has elements. They must come out unlinked, not pointing at a dead list.
        istd::list<Item> gone;
        gone.push_back(&a);
        gone.push_back(&c);
    }
    EXPECT_FALSE(a.istd::listElement<Item>::inList());
    EXPECT_FALSE(c.istd::listElement<Item>::inList());
    EXPECT_TRUE(l.empty());
}

TEST(IstdList, TwoListsAtOnce)
{
    Item a(1), b(2);
    istd::list<Item> byName;
    istd::list<Item, ByAge> byAge;
    byName.push_back(&a);
    byName.push_back(&b);
    byAge.push_back(&b);
    byAge.push_back(&a);
    EXPECT_EQ(byAge.front(), &b);
    EXPECT_EQ(byAge.back(), &a);
    EXPECT_EQ(values(byName), std::vector<int>({1, 2}));
    // Removing through one base must leave the links of the other base, and so the order in
    // byName, as they were.
    a.istd::listElement<Item, ByAge>::remove();
    EXPECT_EQ(byAge.front(), &b);
    EXPECT_EQ(byAge.back(), &b);
    EXPECT_EQ(values(byName), std::vector<int>({1, 2}));
}

}
