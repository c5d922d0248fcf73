// SPDX-License-Identifier: Apache-2.0
// The mesh check's first look at the edges, shared by the check and the
// readers that make it while they read: per run of triangles a fingerprint
// of the edges, by position with their keys in buckets for unwelded corners
// (STL), or by vertex number alone (mesh_check.cpp says how they prove a
// mesh closed).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/types.h"

// The most runs a sketch takes; a reader with more leaves it unmade.
constexpr int32_t kMaxSketchRuns = 64;

// One run's part: its fingerprint and its keys, bucket b at keys + b * capacity.
struct EdgeSketchRun {
    uint64_t* keys = nullptr;
    uint32_t* counts = nullptr;
    uint32_t capacity = 0;
    int shift = 63;  // a key's bucket is key >> shift
    uint64_t fingerprint = 0;
    bool filed = false;  // begun, the memory had, and no bucket ran over
    // The upward-edge look by vertex number (edgesAreSingle's), made by a
    // reader of shared corners: the run files the edges that leave its own
    // vertices [low, high) upward into their slots, and keeps the others
    // (another run's, beyond a vertex's slots, or too long for a slot) for
    // after the runs.
    uint16_t* slots = nullptr;  // shared by the runs, kEdgeSlots per vertex
    uint32_t low = 0, high = 0;
    uint64_t* later = nullptr;  // lower << 32 | upper
    uint32_t laterCount = 0, laterCapacity = 0;
    uint32_t longCount = 0, longLimit = 0;  // of the later ones, those too long for a slot
    bool single = true;    // no upward edge met twice, nor memory lacking
    bool gaveUp = false;   // more than longLimit long edges: the look is left to the check
};

// Every run's part, for triangleCount triangles.
struct EdgeSketch {
    int64_t triangleCount = -1;  // -1: not begun
    // Only the fingerprint, by vertex number (edgesLookBalanced's), for
    // corners that are shared: no keys.
    bool byIndex = false;
    int bucketBits = 1;
    int32_t runCount = 0;        // set by the maker once the runs are done
    EdgeSketchRun runs[kMaxSketchRuns];
    uint16_t* slots = nullptr;   // the upward-edge look's, while it is made
    void* slotMemory = nullptr;  // the reservation that holds them
    size_t slotBytes = 0;
    bool upwardMade = false;     // finishUpwardLook has judged the upward edges
    bool edgesSingle = false;    // and found none used twice the same way
};

// Upward edges a vertex files in its own slots; more go to the later list.
constexpr int kEdgeSlots = 4;

// A slot holds the edge a -> b as b - a in 16 bits: meshes number
// neighbours near each other, and the fresh memory, whose first touch costs
// more than the filing, is half that of full numbers. A longer edge goes to
// the later list.
constexpr uint32_t kLongestSlotEdge = 0xFFFF;

// Sizes the buckets for triangleCount triangles.
void beginEdgeSketch(EdgeSketch* sketch, int64_t triangleCount);

// Makes room for run number run of triangles triangles; null when there is
// none (the sketch then proves nothing and the count decides).
EdgeSketchRun* beginSketchRun(EdgeSketch* sketch, int32_t run, int64_t triangles);

// True when the runs, fingerprint and keys together, prove the mesh closed
// by position, with the fingerprint's odds; the buckets are settled on up
// to threadCount threads.
bool sketchSaysClosed(int32_t threadCount, const EdgeSketch& sketch);

// Frees the runs' memory.
void freeEdgeSketch(EdgeSketch* sketch);

// For a sketch by index: begun for triangleCount triangles, each run's
// fingerprint to be summed with indexFingerprint and set by its maker.
void beginIndexSketch(EdgeSketch* sketch, int64_t triangleCount);

// For a sketch by index, before the runs: slots for vertexCount vertices,
// fresh and so already clear, shared out among runs runs by ranges of
// vertices. False when there is no memory for them (the look is then made
// after the load).
bool beginUpwardLook(EdgeSketch* sketch, int32_t vertexCount, int32_t runs);

// Keeps the edge a -> b for after the runs (out of line: it grows a list).
void fileUpwardLater(EdgeSketchRun* run, uint32_t a, uint32_t b);

// After the runs: files what they kept, judges the edges beyond the slots,
// frees the slots and lists, and sets upwardMade and edgesSingle; when a
// run gave up (a mesh whose neighbours are numbered far apart), upwardMade
// stays false and the check makes the look itself.
void finishUpwardLook(EdgeSketch* sketch);

// Files the upward edge from lower, of length upper - lower, in lower's
// slots, which the run owns; when they are all taken by other edges it
// goes to the later list.
inline void fileInSlots(EdgeSketchRun* run, uint32_t lower, uint32_t length) {
    uint16_t* slot = run->slots + static_cast<size_t>(lower) * kEdgeSlots;
    const uint16_t value = static_cast<uint16_t>(length);
    for (int k = 0; k < kEdgeSlots; ++k) {
        if (slot[k] == 0) {
            slot[k] = value;
            return;
        }
        if (slot[k] == value) {
            run->single = false;
            return;
        }
    }
    fileUpwardLater(run, lower, lower + length);
}

// The edge a -> b, a < b, of a triangle with three different corners.
inline void fileUpward(EdgeSketchRun* run, uint32_t a, uint32_t b) {
    if (a - run->low < run->high - run->low && b - a <= kLongestSlotEdge) {
        fileInSlots(run, a, b - a);
        return;
    }
    fileUpwardLater(run, a, b);
}

// The upward edges of the triangle a, b, c; left out when two corners are
// one, as the count leaves such faces out.
inline void fileFaceUpward(EdgeSketchRun* run, uint32_t a, uint32_t b, uint32_t c) {
    if (a == b || b == c || c == a) return;
    if (a < b) fileUpward(run, a, b);
    if (b < c) fileUpward(run, b, c);
    if (c < a) fileUpward(run, c, a);
}

// The fingerprint of the edges by vertex number: a vertex number's two
// hashes, and the sum of one triangle's three pairings.
// The constants, shared with the wide reads (wide_read.cpp), which make the
// same sums sixteen faces at a time.
constexpr uint64_t kVertexHashOffset = 0x243F6A8885A308D3ull, kVertexHashFirst = 0x9E3779B97F4A7C15ull,
                   kVertexHashSecond = 0xD6E8FEB86659FD93ull, kSecondHash = 0x13198A2E03707345ull;

inline uint64_t hashVertex(uint32_t v) {
    uint64_t x = (static_cast<uint64_t>(v) + kVertexHashOffset) * kVertexHashFirst;
    x ^= x >> 31;
    x *= kVertexHashSecond;
    return x ^ (x >> 29);
}

// The second hash, from the first by a step that is not linear in it (a
// multiple of h would make every pairing zero).
inline uint64_t secondHash(uint64_t h) {
    return (h ^ (h >> 32)) * kSecondHash;
}

inline uint64_t indexFingerprint(uint32_t a, uint32_t b, uint32_t c) {
    const uint64_t ha = hashVertex(a), hb = hashVertex(b), hc = hashVertex(c);
    const uint64_t ka = secondHash(ha), kb = secondHash(hb), kc = secondHash(hc);
    // (ha kb - hb ka) + (hb kc - hc kb) + (hc ka - ha kc), in two products.
    return (hb - ha) * (kc - ka) - (hc - ha) * (kb - ka);
}

// --- Inside a run, once per triangle ----------------------------------------

// A corner's position as three words, -0 as +0 (one position).
struct PositionWords {
    uint32_t x, y, z;
};

inline PositionWords positionWords(const Vec3& p) {
    PositionWords w;
    memcpy(&w, &p, sizeof w);
    w.x = w.x == 0x80000000u ? 0 : w.x;
    w.y = w.y == 0x80000000u ? 0 : w.y;
    w.z = w.z == 0x80000000u ? 0 : w.z;
    return w;
}

inline bool samePosition(const PositionWords& a, const PositionWords& b) {
    return ((a.x ^ b.x) | (a.y ^ b.y) | (a.z ^ b.z)) == 0;
}

// A position's hashes; the constants are shared with the wide reads
// (wide_read.cpp).
constexpr uint64_t kPositionHashFirst = 0x9E3779B97F4A7C15ull, kPositionHashSecond = 0xC2B2AE3D27D4EB4Full,
                   kPositionKeyFirst = 0xD6E8FEB86659FD93ull, kPositionKeySecond = 0x9FB21C651E98DF25ull;

inline uint64_t positionHash(uint32_t x, uint32_t y, uint32_t z) {
    uint64_t h = (static_cast<uint64_t>(x) << 32 | y) * kPositionHashFirst;
    h ^= (static_cast<uint64_t>(z) + (h >> 29)) * kPositionHashSecond;
    return h ^ (h >> 32);
}

// A position's two hashes, from its 96 bits by two unrelated mixes, so that
// two positions share both only by a chance of about 2^-128.
inline void positionHashes(const PositionWords& p, uint64_t* h, uint64_t* k) {
    *h = positionHash(p.x, p.y, p.z);
    uint64_t m = (static_cast<uint64_t>(p.y) << 32 | p.z) * kPositionKeyFirst;
    m ^= (static_cast<uint64_t>(p.x) + (m >> 31)) * kPositionKeySecond;
    *k = m ^ (m >> 29);
}

// Files one key when upward; written either way, since whether an edge is
// upward is a coin toss of the hashes and a branch on it would be
// mispredicted half the time.
inline void fileSketchKey(EdgeSketchRun* run, uint64_t key, bool upward) {
    const uint64_t b = key >> run->shift;
    const uint32_t n = run->counts[b];
    if (n == run->capacity) {
        run->filed = false;
        return;
    }
    uint64_t* at = run->keys + b * run->capacity + n;
    *at = key;
    run->counts[b] = n + static_cast<uint32_t>(upward);
    __builtin_prefetch(at + 16, 1);
}

// Adds the triangle a, b, c (corner positions, in turn) to the run: left
// out when two corners share a position, as the count leaves it out.
inline void sketchTriangle(EdgeSketchRun* run, const Vec3& a, const Vec3& b, const Vec3& c) {
    const PositionWords pa = positionWords(a), pb = positionWords(b), pc = positionWords(c);
    if (samePosition(pa, pb) || samePosition(pb, pc) || samePosition(pc, pa)) return;
    uint64_t h0, h1, h2, k0, k1, k2;
    positionHashes(pa, &h0, &k0);
    positionHashes(pb, &h1, &k1);
    positionHashes(pc, &h2, &k2);
    // The pairings h(p) k(q) - h(q) k(p) of the three edges, in two products.
    run->fingerprint += (h1 - h0) * (k2 - k0) - (h2 - h0) * (k1 - k0);
    // An edge between two ends of one hash (a chance of 2^-64) is filed both ways.
    fileSketchKey(run, h0 ^ k1, h0 <= h1);
    fileSketchKey(run, h1 ^ k2, h1 <= h2);
    fileSketchKey(run, h2 ^ k0, h2 <= h0);
}
