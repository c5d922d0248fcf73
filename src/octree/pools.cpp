// SPDX-License-Identifier: Apache-2.0
// Node and leaf pools: 65536-entry blocks, 64-byte aligned, freed with their context.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "octree/octree.h"
#include "platform/platform.h"

namespace {

// Where allocations go once no block can be had; never linked into the tree.
thread_local OctreeNode scratchNode;
thread_local OctreeLeaf scratchLeaf;

template <typename Entry>
Entry* allocateScratch(Entry* scratch) {
    memset(scratch, 0, sizeof *scratch);
    return scratch;
}

// A thread's place in a pool: the block it fills and the next free slot.
struct Cursor {
    int32_t block;
    int32_t nextSlot;
    int64_t made;
};

// A worker's own places, and the context it works for; null on a thread
// that builds on the pools' own place.
thread_local Context* workerContext = nullptr;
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
void initPool(Context* context, Pool<Entry>* pool) {
    pool->currentBlock = 0;
    pool->nextSlot = 1;
    pool->lastBlock = 0;
    pool->made = 0;
    if (!addBlock(pool, 0)) {
        context->poolsExhausted = true;
        pool->nextSlot = kBlockEntries;
        pool->currentBlock = kBlockEntries - 1;
        pool->lastBlock = kBlockEntries - 1;
    }
}

// The next unused block of the table, allocated; -1 when none can be had.
// On one thread the blocks are therefore taken in order, as always.
template <typename Entry>
int32_t claimBlock(Context* context, Pool<Entry>* pool) {
    std::lock_guard<std::mutex> lock(context->blockMutex);
    // The building thread's block is the highest unless workers went past it.
    const int32_t highest = std::max(pool->lastBlock, pool->currentBlock);
    // After one failure the build is over; asking again would only repeat it.
    if (context->poolsExhausted || highest == kBlockEntries - 1 || !addBlock(pool, highest + 1)) return -1;
    pool->lastBlock = highest + 1;
    return pool->lastBlock;
}

// Returns null, with poolsExhausted set, when no entry can be had.
template <typename Entry>
Entry* takeEntry(Context* context, Pool<Entry>* pool, int32_t* block, int32_t* nextSlot, int64_t* made,
                 NodeRef* ref) {
    if (*nextSlot == kBlockEntries) {
        int32_t claimed = claimBlock(context, pool);
        if (claimed < 0) {
            context->poolsExhausted = true;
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

// Frees every block above the first.
template <typename Entry>
void freeUpperBlocks(Pool<Entry>* pool) {
    // Blocks above the highest one in use were never allocated.
    const int32_t highest = std::max(pool->lastBlock, pool->currentBlock);
    for (int32_t block = 1; block <= highest; ++block) {
        if (pool->blocks[block] != nullptr) freeAligned(pool->blocks[block]);
        pool->blocks[block] = nullptr;
    }
}

// Back to the state initPool leaves: the first block is kept for reuse.
template <typename Entry>
void restartPool(Context* context, Pool<Entry>* pool) {
    freeUpperBlocks(pool);
    if (pool->blocks[0] == nullptr) {
        initPool(context, pool);
        return;
    }
    pool->currentBlock = 0;
    pool->nextSlot = 1;
    pool->lastBlock = 0;
    pool->made = 0;
}

}  // namespace

Context* createContext(int32_t threadCount) {
    // malloc, not new (std::nothrow): that one throws and catches inside,
    // and a process at the end of its memory cannot even make the exception.
    void* memory = malloc(sizeof(Context));
    if (memory == nullptr) return nullptr;
    Context* context = new (memory) Context;
    std::fill(std::begin(context->nodePool.blocks), std::end(context->nodePool.blocks), nullptr);
    std::fill(std::begin(context->leafPool.blocks), std::end(context->leafPool.blocks), nullptr);
    context->threadCount = threadCount > 0 ? threadCount : 1;
    initPools(context);
    return context;
}

void resetContext(Context* context, int32_t threadCount) {
    resetPools(context);
    context->leafLevel = 0;
    context->gridSize = 0;
    context->planeSize = 0;
    context->region = Region{};
    context->regionByLevel = false;
    context->cellFilter = nullptr;
    context->cellFilterData = nullptr;
    context->rootNode = nullptr;
    context->meshVolume = 0.0f;
    context->wholeUncrossed = false;
    context->threadCount = threadCount > 0 ? threadCount : 1;
    context->polygonOverflowed = false;
    context->progress.enabled = false;
}

void freeContext(Context* context) {
    if (context == nullptr) return;
    freeUpperBlocks(&context->nodePool);
    freeUpperBlocks(&context->leafPool);
    if (context->nodePool.blocks[0] != nullptr) freeAligned(context->nodePool.blocks[0]);
    if (context->leafPool.blocks[0] != nullptr) freeAligned(context->leafPool.blocks[0]);
    context->~Context();
    free(context);
}

void initPools(Context* context) {
    initPool(context, &context->nodePool);
    initPool(context, &context->leafPool);
}

void resetPools(Context* context) {
    context->poolsExhausted = false;
    restartPool(context, &context->nodePool);
    restartPool(context, &context->leafPool);
}

OctreeNode* allocateNode(Context* context, NodeRef* ref) {
    Pool<OctreeNode>* pool = &context->nodePool;
    OctreeNode* node =
        workerContext == context
            ? takeEntry(context, pool, &workerNodes.block, &workerNodes.nextSlot, &workerNodes.made, ref)
            : takeEntry(context, pool, &pool->currentBlock, &pool->nextSlot, &pool->made, ref);
    return node != nullptr ? node : allocateScratch(&scratchNode);
}

void allocateRoot(Context* context) {
    NodeRef ref;
    context->rootNode = allocateNode(context, &ref);
}

OctreeLeaf* allocateLeaf(Context* context, NodeRef* ref) {
    Pool<OctreeLeaf>* pool = &context->leafPool;
    OctreeLeaf* leaf =
        workerContext == context
            ? takeEntry(context, pool, &workerLeaves.block, &workerLeaves.nextSlot, &workerLeaves.made, ref)
            : takeEntry(context, pool, &pool->currentBlock, &pool->nextSlot, &pool->made, ref);
    return leaf != nullptr ? leaf : allocateScratch(&scratchLeaf);
}

OctreeNode* getOrCreateChildNode(Context* context, OctreeNode* parent, int code) {
    NodeRef ref = parent->children[code];
    if (ref != 0) return resolveNode(context, ref);
    OctreeNode* child = allocateNode(context, &ref);
    // Once a pool is exhausted the parent may be the scratch node; a link from
    // it would later be resolved in the wrong pool, so nothing is linked.
    if (!context->poolsExhausted) parent->children[code] = ref;
    return child;
}

OctreeLeaf* getOrCreateChildLeaf(Context* context, OctreeNode* parent, int code) {
    NodeRef ref = parent->children[code];
    if (ref != 0) return resolveLeaf(context, ref);
    OctreeLeaf* child = allocateLeaf(context, &ref);
    if (!context->poolsExhausted) parent->children[code] = ref;
    return child;
}

void beginPoolWork(Context* context) {
    // A full place: the first entry claims a fresh block.
    workerNodes = Cursor{0, kBlockEntries, 0};
    workerLeaves = Cursor{0, kBlockEntries, 0};
    workerContext = context;
}

void endPoolWork(Context* context) {
    std::lock_guard<std::mutex> lock(context->blockMutex);
    context->nodePool.made += workerNodes.made;
    context->leafPool.made += workerLeaves.made;
    workerContext = nullptr;
}

int64_t nodesMade(Context* context) {
    std::lock_guard<std::mutex> lock(context->blockMutex);
    return context->nodePool.made;
}

int64_t leavesMade(Context* context) {
    std::lock_guard<std::mutex> lock(context->blockMutex);
    return context->leafPool.made;
}
