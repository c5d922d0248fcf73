// Node and leaf pools: 65536-entry blocks, 64-byte aligned, never freed.
#include <cstring>

#include "octree/octree.h"
#include "platform/platform.h"

Pool<OctreeNode> nodePool;
Pool<OctreeLeaf> leafPool;
bool poolsExhausted = false;

namespace {

// Where allocations go once no block can be had; never linked into the tree.
OctreeNode scratchNode;
OctreeLeaf scratchLeaf;

template <typename Entry>
Entry* allocateScratch(Entry* scratch) {
    memset(scratch, 0, sizeof *scratch);
    return scratch;
}

template <typename Entry>
bool addBlock(Pool<Entry>* pool, int32_t block) {
    void* memory = allocateAligned(sizeof(Entry) * kBlockEntries, 64);
    if (memory == nullptr) return false;
    pool->blocks[block] = static_cast<Entry*>(memory);
    return true;
}

// Slot 0 of block 0 is never handed out, so NodeRef 0 can mean "none".
template <typename Entry>
void initPool(Pool<Entry>* pool) {
    pool->currentBlock = 0;
    pool->nextSlot = 1;
    if (!addBlock(pool, 0)) {
        poolsExhausted = true;
        pool->nextSlot = kBlockEntries;
        pool->currentBlock = kBlockEntries - 1;
    }
}

// Returns null, with poolsExhausted set, when no entry can be had.
template <typename Entry>
Entry* takeEntry(Pool<Entry>* pool, NodeRef* ref) {
    if (pool->nextSlot == kBlockEntries) {
        // After one failure the build is over; asking again would only repeat it.
        if (poolsExhausted || pool->currentBlock == kBlockEntries - 1 || !addBlock(pool, pool->currentBlock + 1)) {
            poolsExhausted = true;
            *ref = 0;
            return nullptr;
        }
        pool->currentBlock += 1;
        pool->nextSlot = 0;
    }
    int32_t slot = pool->nextSlot++;
    *ref = (static_cast<NodeRef>(pool->currentBlock) & 0xFFFFu) | (static_cast<NodeRef>(slot) << 16);
    Entry* entry = pool->blocks[pool->currentBlock] + slot;
    memset(entry, 0, sizeof(Entry));
    return entry;
}

template <typename Entry>
int64_t entriesMade(const Pool<Entry>& pool) {
    if (pool.blocks[0] == nullptr) return 0;
    return static_cast<int64_t>(pool.currentBlock) * kBlockEntries + pool.nextSlot - 1;
}

// Back to the state initPool leaves: the first block is kept for reuse.
template <typename Entry>
void restartPool(Pool<Entry>* pool) {
    // Blocks above currentBlock were never allocated.
    for (int32_t block = 1; block <= pool->currentBlock; ++block) {
        if (pool->blocks[block] != nullptr) freeAligned(pool->blocks[block]);
        pool->blocks[block] = nullptr;
    }
    if (pool->blocks[0] == nullptr) {
        initPool(pool);
        return;
    }
    pool->currentBlock = 0;
    pool->nextSlot = 1;
}

// The first blocks exist before main runs, as the rest of the tool assumes.
struct PoolInitialiser {
    PoolInitialiser() { initPools(); }
} poolInitialiser;

}  // namespace

void initPools() {
    initPool(&nodePool);
    initPool(&leafPool);
}

void resetPools() {
    poolsExhausted = false;
    restartPool(&nodePool);
    restartPool(&leafPool);
}

OctreeNode* allocateNode(NodeRef* ref) {
    OctreeNode* node = takeEntry(&nodePool, ref);
    return node != nullptr ? node : allocateScratch(&scratchNode);
}

OctreeLeaf* allocateLeaf(NodeRef* ref) {
    OctreeLeaf* leaf = takeEntry(&leafPool, ref);
    return leaf != nullptr ? leaf : allocateScratch(&scratchLeaf);
}

OctreeNode* getOrCreateChildNode(OctreeNode* parent, int code) {
    NodeRef ref = parent->children[code];
    if (ref != 0) return resolveNode(ref);
    OctreeNode* child = allocateNode(&ref);
    // Once a pool is exhausted the parent may be the scratch node; a link from
    // it would later be resolved in the wrong pool, so nothing is linked.
    if (!poolsExhausted) parent->children[code] = ref;
    return child;
}

OctreeLeaf* getOrCreateChildLeaf(OctreeNode* parent, int code) {
    NodeRef ref = parent->children[code];
    if (ref != 0) return resolveLeaf(ref);
    OctreeLeaf* child = allocateLeaf(&ref);
    if (!poolsExhausted) parent->children[code] = ref;
    return child;
}

int64_t nodesMade() {
    return entriesMade(nodePool);
}

int64_t leavesMade() {
    return entriesMade(leafPool);
}
