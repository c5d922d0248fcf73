// SPDX-License-Identifier: Apache-2.0
// Node and leaf pools: references, clearing, get-or-create.
#include <gtest/gtest.h>

#include <cstring>

#include "octree/octree.h"
#include "support.h"

namespace {

// Allocates from the node and leaf pools of the shared test context and checks the references, the
// cleared contents and the counters that result. A reference holds the slot in its upper 16 bits
// and the block in its lower 16; 0 stands for no entry, which is why slot 0 of block 0 is never
// handed out. Every test works on the same context, so SetUp resets the pools before each one, and
// the expected references hold only from that state.
class Pools : public testing::Test {
protected:
    // No root taken: the first allocation is the test's own.
    void SetUp() override { resetPools(testContext()); }
};

// Takes the allocation as a callable so nodes and leaves go through the same checks. It needs a
// freshly reset pool and leaves 65537 entries handed out: 65535 from block 0 and two from block 1.
template <typename Entry, typename Allocate>
void expectReferenceSequence(Pool<Entry>* pool, Allocate allocate) {
    // Block 0's memory is dirty before anything is handed out.
    memset(pool->blocks[0], 0xA5, sizeof(Entry) * kBlockEntries);
    for (uint32_t slot = 1; slot < 65536; ++slot) {
        NodeRef ref = 0;
        Entry* entry = allocate(&ref);
        ASSERT_EQ(ref, slot << 16) << "slot " << slot;
        ASSERT_EQ(entry, pool->blocks[0] + slot);
    }
    EXPECT_EQ(pool->currentBlock, 0);
    // Block 0 is now used up, yet block 1 must wait for the next request.
    EXPECT_EQ(pool->blocks[1], nullptr) << "a block was allocated before it was needed";
    NodeRef ref = 0;
    Entry* first = allocate(&ref);
    // Slot 0 is usable here, since 0 << 16 | 1 is 1 and cannot be confused with the empty
    // reference.
    EXPECT_EQ(ref, 1u) << "block 1, slot 0";
    ASSERT_NE(pool->blocks[1], nullptr);
    EXPECT_EQ(first, pool->blocks[1]);
    // Dirties the next slot after its block exists, so the zeros expected below must come from
    // handing out the entry, not from fresh memory.
    memset(pool->blocks[1] + 1, 0x5A, sizeof(Entry));
    Entry* second = allocate(&ref);
    EXPECT_EQ(ref, 65537u);
    EXPECT_EQ(second, pool->blocks[1] + 1);
    for (const Entry* entry : {first, second, pool->blocks[0] + 1, pool->blocks[0] + 65535}) {
        for (float c : entry->coefficients) EXPECT_EQ(floatBits(c), 0u);
        EXPECT_EQ(entry->reserved, 0u);
    }
}

}  // namespace

TEST_F(Pools, NodeReferenceSequence) {
    expectReferenceSequence(&testContext()->nodePool, [](NodeRef* ref) { return allocateNode(testContext(), ref); });
    // Leaves have no children, so this check stays outside the shared function.
    for (const OctreeNode* node : {testContext()->nodePool.blocks[0] + 1, testContext()->nodePool.blocks[0] + 40000, testContext()->nodePool.blocks[1] + 1}) {
        for (NodeRef child : node->children) EXPECT_EQ(child, 0u);
    }
    EXPECT_EQ(nodesMade(testContext()), 65537);
    EXPECT_FALSE(testContext()->poolsExhausted);
}

TEST_F(Pools, LeafReferenceSequence) {
    expectReferenceSequence(&testContext()->leafPool, [](NodeRef* ref) { return allocateLeaf(testContext(), ref); });
    EXPECT_EQ(leavesMade(testContext()), 65537);
}

TEST_F(Pools, FirstEntriesOfBothPoolsAreSlotOne) {
    NodeRef node = 0, leaf = 0;
    allocateNode(testContext(), &node);
    allocateLeaf(testContext(), &leaf);
    EXPECT_EQ(node, 65536u);
    // The pools number their entries separately, so equal references can name a node and a leaf;
    // the caller must know which pool to resolve in.
    EXPECT_EQ(leaf, 65536u);
}

TEST_F(Pools, GetOrCreateMakesEachChildOnce) {
    NodeRef ref;
    OctreeNode* parent = allocateNode(testContext(), &ref);
    // Nodes go under parent and leaves under holder, because a child reference does not tell which
    // kind it names.
    OctreeNode* holder = allocateNode(testContext(), &ref);
    for (int code = 0; code < 8; ++code) {
        OctreeNode* child = getOrCreateChildNode(testContext(), parent, code);
        ASSERT_NE(parent->children[code], 0u);
        EXPECT_EQ(resolveNode(testContext(), parent->children[code]), child);
        // A different mark in each child lets the second pass recognise it.
        child->coefficients[0] = static_cast<float>(code) + 0.5f;
        OctreeLeaf* leaf = getOrCreateChildLeaf(testContext(), holder, code);
        EXPECT_EQ(resolveLeaf(testContext(), holder->children[code]), leaf);
        leaf->coefficients[6] = static_cast<float>(code) - 0.5f;
    }
    const int64_t nodes = nodesMade(testContext()), leaves = leavesMade(testContext());
    // Parent, holder and eight child nodes.
    EXPECT_EQ(nodes, 10);
    EXPECT_EQ(leaves, 8);
    // Asking again, in reverse order, must find the marked entries and leave references and counts
    // unchanged.
    for (int code = 7; code >= 0; --code) {
        NodeRef before = parent->children[code];
        EXPECT_EQ(getOrCreateChildNode(testContext(), parent, code)->coefficients[0], static_cast<float>(code) + 0.5f);
        EXPECT_EQ(getOrCreateChildLeaf(testContext(), holder, code)->coefficients[6], static_cast<float>(code) - 0.5f);
        EXPECT_EQ(parent->children[code], before);
    }
    EXPECT_EQ(nodesMade(testContext()), nodes);
    EXPECT_EQ(leavesMade(testContext()), leaves);
}

TEST_F(Pools, ExhaustionIsReportedNotFatal) {
    // Every block a reference can name is in use.
    testContext()->nodePool.currentBlock = kBlockEntries - 1;
    // With the last block marked full, the next request would need a block number beyond 16 bits.
    // Setting the counters avoids filling the pool for real.
    testContext()->nodePool.nextSlot = kBlockEntries;
    NodeRef ref;
    OctreeNode* parent = allocateNode(testContext(), &ref);
    EXPECT_TRUE(testContext()->poolsExhausted);
    EXPECT_EQ(ref, 0u);
    // A failed allocation still returns an entry that can be used; the flag and the zero reference
    // are what report the failure.
    ASSERT_NE(parent, nullptr);
    OctreeNode* child = getOrCreateChildNode(testContext(), parent, 3);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(parent->children[3], 0u) << "a node that was never handed out got linked";
    for (NodeRef r : child->children) EXPECT_EQ(r, 0u);
}
