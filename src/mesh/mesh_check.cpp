// SPDX-License-Identifier: Apache-2.0
// Whether the triangles close up into a consistently oriented surface: in
// such a mesh every edge is used exactly once in each direction. The check
// runs on every load, so it makes a few passes over flat arrays; only the
// count that words a warning keeps a table of every corner.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "platform/parallel.h"
#include "platform/platform.h"

namespace {

inline uint32_t positionBits(float value) {
    if (value == 0.0f) value = 0.0f;  // -0 and +0 are one position
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A distinct position and its number, in order of first appearance.
struct PositionSlot {
    uint32_t x, y, z;
    int32_t id;  // -1: empty
};

// An open-addressing table that keeps the positions in its slots, so that a
// probe touches one cache line, and grows as positions come, so that a mesh
// of unwelded corners (each position six times, say) stays small.
struct PositionTable {
    PositionSlot* slots = nullptr;
    uint64_t mask = 0;
    int32_t count = 0;
};

bool resizeTable(PositionTable* table, uint64_t slotCount) {
    PositionSlot* slots = static_cast<PositionSlot*>(malloc(slotCount * sizeof(PositionSlot)));
    if (slots == nullptr) return false;
    for (uint64_t i = 0; i < slotCount; ++i) slots[i].id = -1;
    const uint64_t mask = slotCount - 1;
    for (uint64_t i = 0; i <= table->mask && table->slots != nullptr; ++i) {
        const PositionSlot& old = table->slots[i];
        if (old.id < 0) continue;
        uint64_t slot = positionHash(old.x, old.y, old.z) & mask;
        while (slots[slot].id >= 0) slot = (slot + 1) & mask;
        slots[slot] = old;
    }
    free(table->slots);
    table->slots = slots;
    table->mask = mask;
    return true;
}

}  // namespace

int32_t weldByPosition(const VertexList& vertices, int32_t* canonical) {
    const int32_t count = vertices.elementCount;
    PositionTable table;
    // Room for a quarter of the vertices as distinct positions before the
    // first growth: unwelded corners are mostly repeats.
    uint64_t slotCount = 1024;
    while (slotCount < static_cast<uint64_t>(count) / 2) slotCount *= 2;
    bool ok = resizeTable(&table, slotCount);
    const Vec3* v = vertices.elements;
    constexpr int32_t kLookAhead = 16;
    for (int32_t i = 0; ok && i < count; ++i) {
        // The slots are scattered across memory: ask for later ones early so
        // that their loads overlap.
        if (i + kLookAhead < count) {
            const Vec3& ahead = v[i + kLookAhead];
            __builtin_prefetch(table.slots + (positionHash(positionBits(ahead.x), positionBits(ahead.y),
                                                           positionBits(ahead.z)) & table.mask));
        }
        const uint32_t x = positionBits(v[i].x), y = positionBits(v[i].y), z = positionBits(v[i].z);
        uint64_t slot = positionHash(x, y, z) & table.mask;
        for (;;) {
            PositionSlot& entry = table.slots[slot];
            if (entry.id < 0) {
                entry = PositionSlot{x, y, z, table.count};
                canonical[i] = table.count++;
                // At most half full, so that probe runs stay short.
                if (static_cast<uint64_t>(table.count) * 2 > table.mask) ok = resizeTable(&table, (table.mask + 1) * 4);
                break;
            }
            if (entry.x == x && entry.y == y && entry.z == z) {
                canonical[i] = entry.id;
                break;
            }
            slot = (slot + 1) & table.mask;
        }
    }
    free(table.slots);
    return ok ? table.count : -1;
}

namespace {

inline bool isDegenerate(int32_t a, int32_t b, int32_t c) {
    return a == b || b == c || c == a;
}

// An edge from a to b is filed under its lower end point as
// (upper end point << 1) | (1 when it runs downward, from upper to lower).
inline uint32_t lowerEnd(int32_t a, int32_t b) {
    return static_cast<uint32_t>(a < b ? a : b);
}
inline uint32_t edgeEntry(int32_t a, int32_t b) {
    return a < b ? static_cast<uint32_t>(b) << 1 : (static_cast<uint32_t>(a) << 1) | 1u;
}

void tally(uint32_t uses, uint32_t downward, MeshCheck* check) {
    uint32_t upward = uses - downward;
    if (uses == 1) ++check->openEdges;
    if (upward >= 2 || downward >= 2) ++check->sameDirectionEdges;
    if (uses > 2) ++check->crowdedEdges;
    if (upward != downward) ++check->unbalancedEdges;
}

inline void sortSmall(uint32_t* first, uint32_t* last) {
    if (last - first > 16) {
        std::sort(first, last);
        return;
    }
    for (uint32_t* p = first + 1; p < last; ++p) {
        uint32_t value = *p;
        uint32_t* q = p;
        for (; q > first && q[-1] > value; --q) *q = q[-1];
        *q = value;
    }
}

// Counts the edges of the triangles with corners renamed by id (null: as
// they stand), ids below idCount. Edges are bucketed by their lower end
// point (a counting pass, then a placing pass) and each small bucket sorted.
bool countEdges(const TriangleList& triangles, const int32_t* id, int32_t idCount, MeshCheck* check) {
    *check = MeshCheck{};
    const int32_t triangleCount = triangles.elementCount;
    // bucketEnd[v + 1] first counts bucket v's edges; prefix sums make
    // bucketEnd[v] its start, and placing moves it to its end.
    uint32_t* bucketEnd = static_cast<uint32_t*>(calloc(static_cast<size_t>(idCount) + 1, sizeof(uint32_t)));
    uint32_t* entries = static_cast<uint32_t*>(allocateLarge(static_cast<size_t>(triangleCount) * 3 * sizeof(uint32_t)));
    if (bucketEnd == nullptr || entries == nullptr) {
        free(bucketEnd);
        free(entries);
        return false;
    }
    const Triangle* t = triangles.elements;
    auto corners = [&](int32_t i, int32_t* a, int32_t* b, int32_t* c) {
        *a = id != nullptr ? id[t[i].i0] : t[i].i0;
        *b = id != nullptr ? id[t[i].i1] : t[i].i1;
        *c = id != nullptr ? id[t[i].i2] : t[i].i2;
        return !isDegenerate(*a, *b, *c);
    };
    int32_t a, b, c;
    for (int32_t i = 0; i < triangleCount; ++i) {
        if (!corners(i, &a, &b, &c)) continue;
        ++bucketEnd[lowerEnd(a, b) + 1];
        ++bucketEnd[lowerEnd(b, c) + 1];
        ++bucketEnd[lowerEnd(c, a) + 1];
    }
    for (int32_t v = 0; v < idCount; ++v) bucketEnd[v + 1] += bucketEnd[v];
    for (int32_t i = 0; i < triangleCount; ++i) {
        if (!corners(i, &a, &b, &c)) continue;
        entries[bucketEnd[lowerEnd(a, b)]++] = edgeEntry(a, b);
        entries[bucketEnd[lowerEnd(b, c)]++] = edgeEntry(b, c);
        entries[bucketEnd[lowerEnd(c, a)]++] = edgeEntry(c, a);
    }
    uint32_t begin = 0;
    for (int32_t v = 0; v < idCount; ++v) {
        uint32_t* first = entries + begin;
        uint32_t* last = entries + bucketEnd[v];
        sortSmall(first, last);
        for (uint32_t* p = first; p < last;) {
            uint32_t upper = *p >> 1, uses = 0, downward = 0;
            for (; p < last && (*p >> 1) == upper; ++p) {
                ++uses;
                downward += *p & 1u;
            }
            tally(uses, downward, check);
        }
        begin = bucketEnd[v];
    }
    free(bucketEnd);
    free(entries);
    return true;
}

// Faces with the same corners in the same turn as an earlier one, corners
// renamed by id (null: as they stand): each face turned to start at its
// lowest corner, then sorted. -1 when out of memory.
int64_t countRepeatedFaces(const TriangleList& triangles, const int32_t* id) {
    struct Key {
        int32_t a, b, c;
        bool operator<(const Key& o) const { return a != o.a ? a < o.a : b != o.b ? b < o.b : c < o.c; }
        bool operator==(const Key& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    try {
        std::vector<Key> keys;
        keys.reserve(static_cast<size_t>(triangles.elementCount));
        for (int32_t i = 0; i < triangles.elementCount; ++i) {
            const Triangle& t = triangles.elements[i];
            int32_t a = id != nullptr ? id[t.i0] : t.i0, b = id != nullptr ? id[t.i1] : t.i1,
                    c = id != nullptr ? id[t.i2] : t.i2;
            if (isDegenerate(a, b, c)) continue;
            if (b < a && b < c) {
                keys.push_back({b, c, a});
            } else if (c < a && c < b) {
                keys.push_back({c, a, b});
            } else {
                keys.push_back({a, b, c});
            }
        }
        std::sort(keys.begin(), keys.end());
        int64_t repeated = 0;
        for (size_t i = 1; i < keys.size(); ++i) repeated += keys[i] == keys[i - 1] ? 1 : 0;
        return repeated;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// A fingerprint of the directed edges: the sum over them of an antisymmetric
// pairing of two hashes of their end points, g(a, b) = h(a) k(b) - h(b) k(a)
// (mod 2^64). An edge used once each way adds nothing, so a mesh whose edges
// all balance sums to zero, always; one that does not sums to a value that
// is zero only by a coincidence of about one in 2^64. Unlike the count it
// needs no memory and splits over threads by runs of triangles, and the sum
// is the same in any order.
uint64_t edgeFingerprint(const Triangle* triangles, int32_t first, int32_t last) {
    uint64_t sum = 0;
    for (int32_t i = first; i < last; ++i) {
        sum += indexFingerprint(static_cast<uint32_t>(triangles[i].i0), static_cast<uint32_t>(triangles[i].i1),
                                static_cast<uint32_t>(triangles[i].i2));
    }
    return sum;
}

// Runs of this many triangles or more are worth a thread of their own.
constexpr int32_t kTrianglesPerFingerprintThread = 200000;

// --- Edges used twice the same way, in a mesh whose edges balance ----------------
// Each vertex has kEdgeSlots slots for the higher-numbered vertices its edges
// run to (number + 1; 0 is free). Meshes number neighbours near each other,
// so the slots touched stay in cache; a vertex with more such edges (the pole
// of a UV sphere) puts the rest in a list that is sorted at the end. On
// several threads each owns the edges of a range of lower end points and
// reads every triangle for them: no slot is shared, so none needs an atomic
// operation, which would cost more than the filing.
struct UpwardRun {
    const Triangle* triangles;
    int32_t triangleCount;
    uint32_t low, high;  // the lower end points this run files
    uint32_t* slots;
    std::vector<uint64_t> overflow;
    bool single = true;
    bool memory = true;
};

// Files the edge a -> b (a < b); false when it was filed before.
inline bool fileUpwardEdge(UpwardRun* run, uint32_t a, uint32_t b) {
    uint32_t* slot = run->slots + static_cast<size_t>(a) * kEdgeSlots;
    const uint32_t value = b + 1;
    for (int k = 0; k < kEdgeSlots; ++k) {
        if (slot[k] == 0) {
            slot[k] = value;
            return true;
        }
        if (slot[k] == value) return false;
    }
    // Every slot is taken, for good, by other edges: the rest are compared at the end.
    run->overflow.push_back(static_cast<uint64_t>(a) << 32 | b);
    return true;
}

// The edge a -> b, when it is upward and its lower end is the run's.
inline bool fileIfOurs(UpwardRun* run, uint32_t a, uint32_t b) {
    return a >= b || a - run->low >= run->high - run->low || fileUpwardEdge(run, a, b);
}

void fileUpwardEdges(UpwardRun* run) {
    // Each run clears the slots it owns, so that the pages are claimed on
    // every thread at once.
    memset(run->slots + static_cast<size_t>(run->low) * kEdgeSlots, 0,
           static_cast<size_t>(run->high - run->low) * kEdgeSlots * sizeof(uint32_t));
    try {
        for (int32_t i = 0; i < run->triangleCount; ++i) {
            const uint32_t a = static_cast<uint32_t>(run->triangles[i].i0);
            const uint32_t b = static_cast<uint32_t>(run->triangles[i].i1);
            const uint32_t c = static_cast<uint32_t>(run->triangles[i].i2);
            // Left out like the count leaves them out; they balance anyway.
            if (a == b || b == c || c == a) continue;
            if (!fileIfOurs(run, a, b) || !fileIfOurs(run, b, c) || !fileIfOurs(run, c, a)) {
                run->single = false;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        run->memory = false;
    }
}

// --- Closed by position, without a table of every position ------------------
// Triangles of three corners of their own (STL) share no vertex numbers, so
// the fingerprint above is taken over the end points' positions instead, and
// the weld, one table of every corner on one thread, is needed only to word
// a warning. One pass over the triangles on every thread makes that
// fingerprint and files a 64-bit key of each edge whose first end point
// hashes no higher than its second (about half of them) into buckets by the
// key's top bits, each run into buckets of its own. Then each bucket is
// settled on its own, in a table small enough to stay in cache. Equal edges
// have equal keys, so keys that all differ prove that no edge is used twice
// the same way; with the balance the fingerprint finds, the mesh is closed.
// A key met twice (a repeated edge, or two edges whose keys agree by
// chance) sends the mesh to the count. So the pass errs only where the
// fingerprint does, and only towards "closed". The binary STL reader makes
// the first pass itself, while the facets are at hand (edge_sketch.h).

// Keys per bucket, on average: a bucket's table (twice as many slots of 8
// bytes) stays in L2.
constexpr int64_t kKeysPerBucket = 8192;
constexpr int kMaxBucketBits = 12;

struct ListSketch {
    const Vec3* vertices;
    const Triangle* triangles;
    EdgeSketch* sketch;
};

void sketchListRun(void* context, int32_t run, int64_t first, int64_t last) {
    const ListSketch* job = static_cast<const ListSketch*>(context);
    EdgeSketchRun* out = beginSketchRun(job->sketch, run, last - first);
    if (out == nullptr) return;
    // A copy of its own, which the compiler keeps in registers: the keys
    // written cannot be it.
    EdgeSketchRun local = *out;
    const Vec3* v = job->vertices;
    const Triangle* t = job->triangles;
    for (int64_t i = first; i < last; ++i) sketchTriangle(&local, v[t[i].i0], v[t[i].i1], v[t[i].i2]);
    *out = local;
}

struct Settling {
    const EdgeSketch* sketch;
    int64_t largestBucket = 0;
    bool repeated[kMaxSketchRuns] = {};
    bool settled[kMaxSketchRuns] = {};
};

// Buckets [first, last) of every run, each in one table: run is this
// thread's number among the settling threads.
void settleBuckets(void* context, int32_t run, int64_t first, int64_t last) {
    Settling* job = static_cast<Settling*>(context);
    const EdgeSketch& sketch = *job->sketch;
    uint64_t slotCount = 16;
    while (slotCount < static_cast<uint64_t>(job->largestBucket) * 2) slotCount *= 2;
    uint64_t* table = static_cast<uint64_t*>(malloc(slotCount * sizeof(uint64_t)));
    if (table == nullptr) return;  // not settled: the count decides
    const uint64_t mask = slotCount - 1;
    bool repeated = false;
    for (int64_t b = first; b < last && !repeated; ++b) {
        memset(table, 0, slotCount * sizeof(uint64_t));
        bool zeroSeen = false;  // 0 marks a free slot
        for (int32_t r = 0; r < sketch.runCount && !repeated; ++r) {
            const EdgeSketchRun& source = sketch.runs[r];
            const uint64_t* key = source.keys + static_cast<uint64_t>(b) * source.capacity;
            const uint64_t* end = key + source.counts[b];
            for (; key < end; ++key) {
                const uint64_t value = *key;
                if (value == 0) {
                    repeated = zeroSeen;
                    zeroSeen = true;
                    if (repeated) break;
                    continue;
                }
                // The top bits name the bucket; the low ones place the key.
                uint64_t slot = value & mask;
                while (table[slot] != 0 && table[slot] != value) slot = (slot + 1) & mask;
                if (table[slot] == value) {
                    repeated = true;
                    break;
                }
                table[slot] = value;
            }
        }
    }
    free(table);
    job->repeated[run] = repeated;
    job->settled[run] = true;
}

}  // namespace

bool edgesAreSingle(int32_t threadCount, const TriangleList& triangles, int32_t vertexCount) {
    const int32_t count = triangles.elementCount;
    if (count == 0) return true;
    // In huge pages where there are any: fresh 4 KiB pages cost more to
    // fault in than the filing itself.
    const size_t slotBytes = static_cast<size_t>(vertexCount) * kEdgeSlots * sizeof(uint32_t);
    uint32_t* slots = static_cast<uint32_t*>(allocateLarge(slotBytes));
    if (slots == nullptr) return false;
    // Every run reads every triangle, so beyond two runs the reading, not
    // the filing, sets the time (bench_mesh_check): two at most.
    const int32_t runCount = std::max(1, std::min({threadCount, int32_t{2}, count / kTrianglesPerFingerprintThread}));
    bool single = true;
    try {
        std::vector<UpwardRun> runs(static_cast<size_t>(runCount));
        for (int32_t r = 0; r < runCount; ++r) {
            UpwardRun& run = runs[static_cast<size_t>(r)];
            run.triangles = triangles.elements;
            run.triangleCount = count;
            run.low = static_cast<uint32_t>(static_cast<int64_t>(vertexCount) * r / runCount);
            run.high = static_cast<uint32_t>(static_cast<int64_t>(vertexCount) * (r + 1) / runCount);
            run.slots = slots;
        }
        parallelRuns(runCount, [&runs](int32_t r) { fileUpwardEdges(&runs[static_cast<size_t>(r)]); });
        std::vector<uint64_t> overflow;
        for (UpwardRun& run : runs) {
            single = single && run.single && run.memory;
            overflow.insert(overflow.end(), run.overflow.begin(), run.overflow.end());
        }
        std::sort(overflow.begin(), overflow.end());
        single = single && std::adjacent_find(overflow.begin(), overflow.end()) == overflow.end();
    } catch (const std::bad_alloc&) {
        single = false;  // the count decides
    }
    free(slots);
    return single;
}

void beginEdgeSketch(EdgeSketch* sketch, int64_t triangleCount) {
    sketch->triangleCount = triangleCount;
    sketch->runCount = 0;
    sketch->bucketBits = 1;
    while (sketch->bucketBits < kMaxBucketBits && (int64_t{1} << sketch->bucketBits) * kKeysPerBucket < triangleCount * 3 / 2) {
        ++sketch->bucketBits;
    }
}

EdgeSketchRun* beginSketchRun(EdgeSketch* sketch, int32_t run, int64_t triangles) {
    if (run < 0 || run >= kMaxSketchRuns) return nullptr;
    EdgeSketchRun* out = &sketch->runs[run];
    const uint64_t buckets = uint64_t{1} << sketch->bucketBits;
    // Each triangle files one or two keys, 1.5 on average, spread evenly
    // over the buckets by the hash: room for that and six deviations.
    const double mean = 1.5 * static_cast<double>(triangles) / static_cast<double>(buckets);
    out->capacity = static_cast<uint32_t>(mean + 6.0 * std::sqrt(mean) + 32.0);
    out->shift = 64 - sketch->bucketBits;
    out->fingerprint = 0;
    out->keys = static_cast<uint64_t*>(allocateLarge(buckets * out->capacity * sizeof(uint64_t)));
    out->counts = static_cast<uint32_t*>(calloc(buckets, sizeof(uint32_t)));
    out->filed = out->keys != nullptr && out->counts != nullptr;
    return out->filed ? out : nullptr;
}

bool beginUpwardLook(EdgeSketch* sketch, int32_t vertexCount, int32_t runs) {
    if (runs <= 0 || runs > kMaxSketchRuns || vertexCount <= 0) return false;
    // Fresh pages read as zero: no clearing, and each is claimed by the run
    // that first files into it; whole huge pages, from a 2 MiB boundary.
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    sketch->slotBytes = static_cast<size_t>(vertexCount) * kEdgeSlots * sizeof(uint16_t) + kHugePage;
    sketch->slotMemory = reserveMemory(sketch->slotBytes);
    if (sketch->slotMemory == nullptr) return false;
    sketch->slots = reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(sketch->slotMemory) + kHugePage - 1) & ~(kHugePage - 1));
    for (int32_t r = 0; r < runs; ++r) {
        EdgeSketchRun& run = sketch->runs[r];
        run.slots = sketch->slots;
        run.low = static_cast<uint32_t>(static_cast<int64_t>(vertexCount) * r / runs);
        run.high = static_cast<uint32_t>(static_cast<int64_t>(vertexCount) * (r + 1) / runs);
        run.laterCount = 0;
        // Long edges are sorted after the runs. A mesh numbered as meshes are
        // has few; beyond this many the sort would cost more than the check's
        // own look.
        run.longCount = 0;
        run.longLimit = std::max<uint32_t>(4096, (run.high - run.low) / 4);
        run.single = true;
        run.gaveUp = false;
    }
    return true;
}

void fileUpwardLater(EdgeSketchRun* run, uint32_t a, uint32_t b) {
    if (run->gaveUp) return;
    if (b - a > kLongestSlotEdge && ++run->longCount > run->longLimit) {
        run->gaveUp = true;
        return;
    }
    if (run->laterCount == run->laterCapacity) {
        const uint32_t capacity = run->laterCapacity < 1024 ? 1024 : run->laterCapacity * 2;
        uint64_t* grown = capacity > run->laterCapacity
                              ? static_cast<uint64_t*>(realloc(run->later, static_cast<size_t>(capacity) * sizeof(uint64_t)))
                              : nullptr;
        if (grown == nullptr) {
            run->single = false;  // the count decides
            return;
        }
        run->later = grown;
        run->laterCapacity = capacity;
    }
    run->later[run->laterCount++] = static_cast<uint64_t>(a) << 32 | b;
}

void finishUpwardLook(EdgeSketch* sketch) {
    bool single = sketch->slots != nullptr && sketch->runCount > 0;
    bool made = true;
    for (int32_t r = 0; r < sketch->runCount; ++r) made = made && !sketch->runs[r].gaveUp;
    single = single && made;
    try {
        std::vector<uint64_t> beyond;  // edges beyond their vertex's slots, or too long for one
        for (int32_t r = 0; single && r < sketch->runCount; ++r) {
            const EdgeSketchRun& run = sketch->runs[r];
            single = run.single;
            for (uint32_t i = 0; single && i < run.laterCount; ++i) {
                const uint32_t a = static_cast<uint32_t>(run.later[i] >> 32), b = static_cast<uint32_t>(run.later[i]);
                if (b - a > kLongestSlotEdge) {
                    beyond.push_back(run.later[i]);
                    continue;
                }
                const uint16_t value = static_cast<uint16_t>(b - a);
                uint16_t* slot = sketch->slots + static_cast<size_t>(a) * kEdgeSlots;
                int k = 0;
                for (; k < kEdgeSlots && slot[k] != 0 && slot[k] != value; ++k) {
                }
                if (k == kEdgeSlots) {
                    beyond.push_back(run.later[i]);
                } else if (slot[k] == value) {
                    single = false;
                } else {
                    slot[k] = value;
                }
            }
        }
        std::sort(beyond.begin(), beyond.end());
        single = single && std::adjacent_find(beyond.begin(), beyond.end()) == beyond.end();
    } catch (const std::bad_alloc&) {
        single = false;
    }
    freeReserved(sketch->slotMemory, sketch->slotBytes);
    sketch->slotMemory = nullptr;
    sketch->slots = nullptr;
    for (EdgeSketchRun& run : sketch->runs) {
        free(run.later);
        run.later = nullptr;
        run.laterCount = run.laterCapacity = 0;
        run.slots = nullptr;
    }
    sketch->upwardMade = made;
    sketch->edgesSingle = single;
}

void beginIndexSketch(EdgeSketch* sketch, int64_t triangleCount) {
    sketch->triangleCount = triangleCount;
    sketch->runCount = 0;
    sketch->byIndex = true;
    sketch->upwardMade = false;
}

bool sketchSaysClosed(int32_t threadCount, const EdgeSketch& sketch) {
    if (sketch.byIndex || sketch.runCount <= 0 || sketch.runCount > kMaxSketchRuns) return false;
    uint64_t fingerprint = 0;
    for (int32_t r = 0; r < sketch.runCount; ++r) {
        if (!sketch.runs[r].filed) return false;
        fingerprint += sketch.runs[r].fingerprint;
    }
    if (fingerprint != 0) return false;
    Settling job;
    job.sketch = &sketch;
    const int64_t buckets = int64_t{1} << sketch.bucketBits;
    for (int64_t b = 0; b < buckets; ++b) {
        int64_t keys = 0;
        for (int32_t r = 0; r < sketch.runCount; ++r) keys += sketch.runs[r].counts[b];
        job.largestBucket = std::max(job.largestBucket, keys);
    }
    const int32_t settlers = parallelFor(threadCount, buckets, 64, kMaxSketchRuns, settleBuckets, &job);
    bool closed = true;
    for (int32_t r = 0; r < settlers; ++r) closed = closed && job.settled[r] && !job.repeated[r];
    return closed;
}

void freeEdgeSketch(EdgeSketch* sketch) {
    for (EdgeSketchRun& run : sketch->runs) {
        free(run.keys);
        free(run.counts);
        free(run.later);
        run = EdgeSketchRun{};
    }
    if (sketch->slotMemory != nullptr) freeReserved(sketch->slotMemory, sketch->slotBytes);
    sketch->slotMemory = nullptr;
    sketch->slots = nullptr;
    sketch->triangleCount = -1;
    sketch->runCount = 0;
    sketch->byIndex = false;
    sketch->upwardMade = false;
    sketch->edgesSingle = false;
}

bool edgesLookClosedByPosition(int32_t threadCount, const VertexList& vertices, const TriangleList& triangles) {
    const int64_t count = triangles.elementCount;
    if (count == 0) return true;
    EdgeSketch sketch;
    beginEdgeSketch(&sketch, count);
    ListSketch job{vertices.elements, triangles.elements, &sketch};
    sketch.runCount = parallelFor(threadCount, count, kTrianglesPerFingerprintThread, kMaxSketchRuns, sketchListRun, &job);
    const bool closed = sketchSaysClosed(threadCount, sketch);
    freeEdgeSketch(&sketch);
    return closed;
}

bool edgesLookBalanced(int32_t threadCount, const TriangleList& triangles) {
    const int32_t count = triangles.elementCount;
    std::vector<uint64_t> sums;
    try {
        sums.assign(static_cast<size_t>(plannedRuns(threadCount, count, kTrianglesPerFingerprintThread, threadCount)), 0);
    } catch (const std::bad_alloc&) {
        return edgeFingerprint(triangles.elements, 0, count) == 0;
    }
    parallelFor(threadCount, count, kTrianglesPerFingerprintThread, threadCount,
                [&](int32_t run, int64_t first, int64_t last) {
                    sums[static_cast<size_t>(run)] =
                        edgeFingerprint(triangles.elements, static_cast<int32_t>(first), static_cast<int32_t>(last));
                });
    uint64_t total = 0;
    for (uint64_t sum : sums) total += sum;
    return total == 0;
}

bool checkMesh(const VertexList& vertices, const TriangleList& triangles, MeshCheck* check) {
    *check = MeshCheck{};
    if (triangles.elementCount == 0) return true;
    const int32_t vertexCount = vertices.elementCount;
    // Most meshes with shared corners are closed by their indices alone, and
    // then no position need be looked at. Three corners of its own per
    // triangle (STL) shares nothing by index: straight to the positions.
    if (static_cast<int64_t>(vertexCount) != 3 * static_cast<int64_t>(triangles.elementCount)) {
        if (!countEdges(triangles, nullptr, vertexCount, check)) return false;
        if (check->unbalancedEdges == 0) {
            // A face repeated in the same turn uses its edges twice the same
            // way: only then need the faces be sorted.
            if (check->sameDirectionEdges > 0) check->repeatedFaces = countRepeatedFaces(triangles, nullptr);
            if (check->repeatedFaces < 0) *check = MeshCheck{};
            return check->repeatedFaces >= 0;
        }
    }
    int32_t* canonical = static_cast<int32_t*>(malloc(static_cast<size_t>(vertexCount) * sizeof(int32_t) + 1));
    int32_t positionCount = canonical != nullptr ? weldByPosition(vertices, canonical) : -1;
    bool ok = positionCount >= 0 && countEdges(triangles, canonical, positionCount, check);
    if (ok && check->sameDirectionEdges > 0) {
        check->repeatedFaces = countRepeatedFaces(triangles, canonical);
        ok = check->repeatedFaces >= 0;
    }
    free(canonical);
    if (!ok) *check = MeshCheck{};
    return ok;
}

bool warnIfNotClosed(int32_t threadCount, const char* path, const VertexList& vertices, const TriangleList& triangles,
                     const EdgeSketch* sketch, bool* faulty) {
    if (faulty != nullptr) *faulty = false;
    // Entries and bucket ends are 32-bit; beyond that the check is not made.
    if (static_cast<uint64_t>(triangles.elementCount) * 3 > UINT32_MAX) return false;
    // Nearly every mesh is closed by its indices, and the fingerprint with
    // the look at the upward edges says so at a fraction of the count's cost;
    // the count is made only to word the warning, or when the corners must be
    // matched by position. Balance alone would pass a mesh with every face
    // twice, whose voxels count its inside twice.
    const bool unwelded = static_cast<int64_t>(vertices.elementCount) == 3 * static_cast<int64_t>(triangles.elementCount);
    const bool sketched = sketch != nullptr && sketch->triangleCount == triangles.elementCount && sketch->runCount > 0;
    uint64_t indexSum = 0;
    for (int32_t r = 0; sketched && sketch->byIndex && r < sketch->runCount; ++r) indexSum += sketch->runs[r].fingerprint;
    const bool byIndex = sketched && sketch->byIndex;
    if (unwelded ? (sketched && !byIndex ? sketchSaysClosed(threadCount, *sketch)
                                         : edgesLookClosedByPosition(threadCount, vertices, triangles))
                 : (byIndex ? indexSum == 0 : edgesLookBalanced(threadCount, triangles)) &&
                       (byIndex && sketch->upwardMade ? sketch->edgesSingle
                                                      : edgesAreSingle(threadCount, triangles, vertices.elementCount))) {
        return true;
    }
    MeshCheck check;
    if (!checkMesh(vertices, triangles, &check)) {
        reportWarning("%s: not enough memory to check whether the mesh is closed", path);
        return false;
    }
    const bool closed = check.unbalancedEdges == 0 && check.sameDirectionEdges == 0 && check.repeatedFaces == 0;
    if (closed) return true;
    if (guardedFileShrank()) return false;
    if (faulty != nullptr) {
        *faulty = true;
        return false;
    }
    reportWarning("%s: the mesh is not closed and consistently oriented: %lld edges belong to only "
            "one face, %lld edges are used more than once in the same direction, %lld edges are shared by more "
            "than two faces, %lld faces repeat an earlier face; the grid is then not the filled fraction of a "
            "solid",
            path, static_cast<long long>(check.openEdges), static_cast<long long>(check.sameDirectionEdges),
            static_cast<long long>(check.crowdedEdges), static_cast<long long>(check.repeatedFaces));
    return false;
}
