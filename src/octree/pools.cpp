// Node and leaf pools: 65536-entry blocks, 64-byte aligned, never freed.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "octree/octree.h"
#include "platform/platform.h"

Pool<OctreeNode> nodePool;
Pool<OctreeLeaf> leafPool;
std::atomic<bool> poolsExhausted{false};

namespace {

// Where allocations go once no block can be had; never linked into the tree.
thread_local OctreeNode scratchNode;
thread_local OctreeLeaf scratchLeaf;

template <typename Entry>
Entry* allocateScratch(Entry* scratch) {
    memset(scratch, 0, sizeof *scratch);
    return scratch;
}

// Guards the blocks table, lastBlock and made while workers run.
std::mutex blockMutex;

// A thread's place in a pool: the block it fills and the next free slot.
struct Cursor {
    int32_t block;
    int32_t nextSlot;
    int64_t made;
};

// A worker's own places; inactive on the main thread.
thread_local bool workerActive = false;
thread_local Cursor workerNodes;
thread_local Cursor workerLeaves;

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
    pool->lastBlock = 0;
    pool->made = 0;
    if (!addBlock(pool, 0)) {
        poolsExhausted = true;
        pool->nextSlot = kBlockEntries;
        pool->currentBlock = kBlockEntries - 1;
        pool->lastBlock = kBlockEntries - 1;
    }
}

// The next unused block of the table, allocated; -1 when none can be had.
// On one thread the blocks are therefore taken in order, as always.
template <typename Entry>
int32_t claimBlock(Pool<Entry>* pool) {
    std::lock_guard<std::mutex> lock(blockMutex);
    // The main thread's block is the highest unless workers went past it.
    const int32_t highest = std::max(pool->lastBlock, pool->currentBlock);
    // After one failure the build is over; asking again would only repeat it.
    if (poolsExhausted || highest == kBlockEntries - 1 || !addBlock(pool, highest + 1)) return -1;
    pool->lastBlock = highest + 1;
    return pool->lastBlock;
}

// Returns null, with poolsExhausted set, when no entry can be had.
template <typename Entry>
Entry* takeEntry(Pool<Entry>* pool, int32_t* block, int32_t* nextSlot, int64_t* made, NodeRef* ref) {
    if (*nextSlot == kBlockEntries) {
        int32_t claimed = claimBlock(pool);
        if (claimed < 0) {
            poolsExhausted = true;
            *ref = 0;
            return nullptr;
        }
        *block = claimed;
        *nextSlot = 0;
    }
    int32_t slot = (*nextSlot)++;
    *made += 1;
    *ref = (static_cast<NodeRef>(*block) & 0xFFFFu) | (static_cast<NodeRef>(slot) << 16);
    Entry* entry = pool->blocks[*block] + slot;
    memset(entry, 0, sizeof(Entry));
    return entry;
}

// Back to the state initPool leaves: the first block is kept for reuse.
template <typename Entry>
void restartPool(Pool<Entry>* pool) {
    // Blocks above the highest one in use were never allocated.
    const int32_t highest = std::max(pool->lastBlock, pool->currentBlock);
    for (int32_t block = 1; block <= highest; ++block) {
        if (pool->blocks[block] != nullptr) freeAligned(pool->blocks[block]);
        pool->blocks[block] = nullptr;
    }
    if (pool->blocks[0] == nullptr) {
        initPool(pool);
        return;
    }
    pool->currentBlock = 0;
    pool->nextSlot = 1;
    pool->lastBlock = 0;
    pool->made = 0;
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
    OctreeNode* node =
        workerActive
            ? takeEntry(&nodePool, &workerNodes.block, &workerNodes.nextSlot, &workerNodes.made, ref)
            : takeEntry(&nodePool, &nodePool.currentBlock, &nodePool.nextSlot, &nodePool.made, ref);
    return node != nullptr ? node : allocateScratch(&scratchNode);
}

OctreeLeaf* allocateLeaf(NodeRef* ref) {
    OctreeLeaf* leaf =
        workerActive
            ? takeEntry(&leafPool, &workerLeaves.block, &workerLeaves.nextSlot, &workerLeaves.made, ref)
            : takeEntry(&leafPool, &leafPool.currentBlock, &leafPool.nextSlot, &leafPool.made, ref);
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

void beginPoolWork() {
    // A full place: the first entry claims a fresh block.
    workerNodes = Cursor{0, kBlockEntries, 0};
    workerLeaves = Cursor{0, kBlockEntries, 0};
    workerActive = true;
}

void endPoolWork() {
    std::lock_guard<std::mutex> lock(blockMutex);
    nodePool.made += workerNodes.made;
    leafPool.made += workerLeaves.made;
    workerActive = false;
}

int64_t nodesMade() {
    std::lock_guard<std::mutex> lock(blockMutex);
    return nodePool.made;
}

int64_t leavesMade() {
    std::lock_guard<std::mutex> lock(blockMutex);
    return leafPool.made;
}
