// SPDX-License-Identifier: Apache-2.0
// The wide reads: sixteen records in three or four 512-bit registers, their
// bytes rearranged with one permutation each. Compiled for the processors
// that have them whatever the build's target; used only where the
// processor says it has them.
#include "mesh/wide_read.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute and __builtin_cpu_supports below are GNU extensions for this processor.
// Without the macro the read functions still exist but return 0, that is, no record read.
#define SOLIDCAST_WIDE_READS 1
#include <immintrin.h>
#endif

namespace {

// Kept outside the #ifdef so that setWideReads builds on every target. It guards no other data, so
// relaxed loads and stores are enough.
std::atomic<bool> wideTurnedOff{false};

#ifdef SOLIDCAST_WIDE_READS
// Goes on each function that uses the intrinsics, the inline helpers included, since the rest of
// the file may be built for a processor without them. Such a function may run only after
// wideReadsAvailable() has returned true.
#define SOLIDCAST_WIDE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi")))

// GCC 12's headers leave the unused halves of some results undefined on
// purpose, and then warn of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The box is right but for the sign of a bound that is zero, which
// readWideVertices settles.
SOLIDCAST_WIDE int64_t wideVertices(const unsigned char* record, int64_t count, Vec3* out, Box* box) {
    // A float whose exponent bits are all ones is an infinity or a NaN; the sign and the fraction
    // do not matter to the test.
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    __m512 low[3], high[3];
    for (int j = 0; j < 3; ++j) {
        // The empty box: any finite value replaces these, and if no block is read the box comes
        // out with min +infinity and max -infinity.
        low[j] = _mm512_set1_ps(INFINITY);
        high[j] = _mm512_set1_ps(-INFINITY);
    }
    int64_t done = 0;
    // Only whole blocks are read: 16 records of 12 bytes fill three registers of 64 bytes exactly.
    // Of 40 records 32 are read here and 8 are left over.
    for (; done + kWideRecords <= count; done += kWideRecords, record += 12 * kWideRecords, out += kWideRecords) {
        __m512i words[3];
        __mmask16 bad = 0;
        for (int j = 0; j < 3; ++j) {
            words[j] = _mm512_loadu_si512(record + 64 * j);
            bad |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(words[j], exponent), exponent);
        }
        // Tested before anything of the block is stored or enters the bounds, so out and the box
        // hold exactly the first done records. The block with the bad value is left whole, its
        // good records too.
        if (bad != 0) break;
        for (int j = 0; j < 3; ++j) {
            _mm512_storeu_si512(reinterpret_cast<unsigned char*>(out) + 64 * j, words[j]);
            // The operand order matters: when both are zeros the instruction gives its second
            // operand, so a lane keeps the zero it met first. The lanes are still joined in
            // another order below, hence the later settling of signs.
            low[j] = _mm512_min_ps(_mm512_castsi512_ps(words[j]), low[j]);
            high[j] = _mm512_max_ps(_mm512_castsi512_ps(words[j]), high[j]);
        }
    }
    // Lane l of register j holds axis (16 j + l) mod 3.
    constexpr __mmask16 kAxis[3][3] = {{0x9249, 0x4924, 0x2492}, {0x2492, 0x9249, 0x4924}, {0x4924, 0x2492, 0x9249}};
    // For axis 0, register 0 has lanes 0, 3, 6, 9, 12 and 15, which is 0x9249; register 1 starts
    // at word 16, so its lanes are 2, 5, 8, 11 and 14, which is 0x4924. Lanes outside the mask
    // count as the infinity that cannot win.
    float lows[3], highs[3];
    for (int axis = 0; axis < 3; ++axis) {
        lows[axis] = INFINITY;
        highs[axis] = -INFINITY;
        for (int j = 0; j < 3; ++j) {
            lows[axis] = std::min(lows[axis], _mm512_mask_reduce_min_ps(kAxis[axis][j], low[j]));
            highs[axis] = std::max(highs[axis], _mm512_mask_reduce_max_ps(kAxis[axis][j], high[j]));
        }
    }
    box->min = Vec3{lows[0], lows[1], lows[2]};
    box->max = Vec3{highs[0], highs[1], highs[2]};
    return done;
}

// Eight 64-bit lanes at once, modulo 2^64. A product carries bits only upward, so the shifts and
// xors bring the high bits back down to the low ones.
SOLIDCAST_WIDE inline __m512i hashVertices(__m512i v) {
    __m512i x = _mm512_mullo_epi64(_mm512_add_epi64(v, _mm512_set1_epi64(static_cast<long long>(kVertexHashOffset))),
                                   _mm512_set1_epi64(static_cast<long long>(kVertexHashFirst)));
    x = _mm512_xor_si512(x, _mm512_srli_epi64(x, 31));
    x = _mm512_mullo_epi64(x, _mm512_set1_epi64(static_cast<long long>(kVertexHashSecond)));
    return _mm512_xor_si512(x, _mm512_srli_epi64(x, 29));
}

// Depends on the first hash alone, so a vertex has the same pair of hashes in whichever face it
// occurs.
SOLIDCAST_WIDE inline __m512i secondHashes(__m512i h) {
    return _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 32)), _mm512_set1_epi64(static_cast<long long>(kSecondHash)));
}

// The fingerprint of eight faces, their corners in the low 256 bits of ab
// (a), its high ones (b) and the low ones of c.
SOLIDCAST_WIDE inline __m512i wideFingerprint(__m512i ab, __m512i c) {
    const __m512i ha = hashVertices(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(ab)));
    const __m512i hb = hashVertices(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(ab, 1)));
    const __m512i hc = hashVertices(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(c)));
    const __m512i ka = secondHashes(ha), kb = secondHashes(hb), kc = secondHashes(hc);
    // Multiplied out, this is (ha kb - hb ka) + (hb kc - hc kb) + (hc ka - ha kc), one term for
    // each directed edge. An edge walked once each way cancels, so a closed, consistently oriented
    // mesh sums to 0 modulo 2^64. Turning the corners round changes nothing, swapping two negates
    // the value, and a face with two equal corners gives 0.
    return _mm512_sub_epi64(_mm512_mullo_epi64(_mm512_sub_epi64(hb, ha), _mm512_sub_epi64(kc, ka)),
                            _mm512_mullo_epi64(_mm512_sub_epi64(hc, ha), _mm512_sub_epi64(kb, ka)));
}

// The upward edges of sixteen faces, corners a, b, c, that the run files in
// its slots: their lower ends and lengths appended to lowers and lengths
// (room for 16 more each), *filed their count; the others (another run's,
// too long) go to the run's later list.
SOLIDCAST_WIDE inline void gatherUpward(
    EdgeSketchRun* look, __m512i a, __m512i b, __m512i c, uint32_t* lowers, uint32_t* lengths, int64_t* filed) {
    // A face with a repeated corner, such as 5, 5, 9, gives no edges at all, not even the one
    // between its different corners. It adds 0 to the fingerprint as well, so both measures pass
    // over it.
    const __mmask16 distinct =
        _mm512_cmpneq_epu32_mask(a, b) & _mm512_cmpneq_epu32_mask(b, c) & _mm512_cmpneq_epu32_mask(c, a);
    const __m512i low = _mm512_set1_epi32(static_cast<int>(look->low));
    const __m512i span = _mm512_set1_epi32(static_cast<int>(look->high - look->low));
    const __m512i longest = _mm512_set1_epi32(static_cast<int>(kLongestSlotEdge));
    const __m512i ends[4] = {a, b, c, a};
    // The fourth entry of ends closes the loop from c back to a. A face 4, 7, 2 has the upward
    // edges 4 to 7 and 2 to 4; going round, at least one edge must lead down, so no face has
    // three.
    for (int e = 0; e < 3; ++e) {
        const __m512i lower = ends[e], upper = ends[e + 1];
        const __mmask16 upward = distinct & _mm512_cmplt_epu32_mask(lower, upper);
        const __m512i length = _mm512_sub_epi32(upper, lower);
        // One unsigned comparison tests both ends of the range: with low 100 and high 200, a lower
        // end of 99 wraps to 4294967295 and fails against the span of 100, as does 200 itself.
        const __mmask16 ours = upward & _mm512_cmplt_epu32_mask(_mm512_sub_epi32(lower, low), span) &
                               _mm512_cmple_epu32_mask(length, longest);
        // The chosen lanes are packed to the front, but all sixteen words are written, the rest
        // zero. That is why 16 words past *filed must be writable; the next store overwrites the
        // zeros, as *filed moves on by the chosen ones only.
        _mm512_storeu_si512(lowers + *filed, _mm512_maskz_compress_epi32(ours, lower));
        _mm512_storeu_si512(lengths + *filed, _mm512_maskz_compress_epi32(ours, length));
        *filed += __builtin_popcount(ours);
        unsigned rest = upward & ~ours;
        if (rest == 0) continue;
        alignas(64) uint32_t lowerLanes[16], upperLanes[16];
        _mm512_store_si512(lowerLanes, lower);
        _mm512_store_si512(upperLanes, upper);
        // Each turn clears the lowest set bit, so the lanes are visited in rising order.
        for (; rest != 0; rest &= rest - 1) {
            const int lane = __builtin_ctz(rest);
            fileUpwardLater(look, lowerLanes[lane], upperLanes[lane]);
        }
    }
}

// A record is 13 bytes, a count byte and three 4-byte corners. The loop tests only done < count,
// so count must be a multiple of 16, and at most kWideFaceBlock for the edge buffers to suffice;
// readWideFaces sees to both.
SOLIDCAST_WIDE int64_t wideFaces(const unsigned char* record, int64_t count, uint32_t limit, Triangle* out,
                                 uint64_t* fingerprint, EdgeSketchRun* look) {
    // Lower ends and lengths of the upward edges to file, two a face at most.
    alignas(64) uint32_t lowers[2 * kWideFaceBlock + 16], lengths[2 * kWideFaceBlock + 16];
    int64_t filed = 0;
    // Bytes of four records into three corners each, then their four counts.
    alignas(64) static const unsigned char kToTriangles[64] = {
        1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22,
        23, 24, 25, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 41, 42, 43, 44, 45,
        46, 47, 48, 49, 50, 51, 0,  13, 26, 39, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0};
    // Of two such groups, the corners a and b of their eight faces, and c;
    // then of two such, the low halves and the high halves side by side.
    alignas(64) static const int32_t kCornersAB[16] = {0, 3, 6, 9, 16, 19, 22, 25, 1, 4, 7, 10, 17, 20, 23, 26};
    // Only the low eight words are used afterwards; the high half just repeats them.
    alignas(64) static const int32_t kCornersC[16] = {2, 5, 8, 11, 18, 21, 24, 27, 2, 5, 8, 11, 18, 21, 24, 27};
    alignas(64) static const int32_t kLowHalves[16] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
    alignas(64) static const int32_t kHighHalves[16] = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
    const __m512i toTriangles = _mm512_load_si512(kToTriangles);
    const __m512i cornersAB = _mm512_load_si512(kCornersAB), cornersC = _mm512_load_si512(kCornersC);
    const __m512i lowHalves = _mm512_load_si512(kLowHalves), highHalves = _mm512_load_si512(kHighHalves);
    const __m512i limits = _mm512_set1_epi32(static_cast<int>(limit));
    const __m512i threes = _mm512_set1_epi32(0x03030303);
    // Of a rearranged group, words 0 to 11 are four faces' corners and word 12 their four count
    // bytes. Words 13 to 15 are filler and must stay out of every test and store.
    constexpr __mmask16 kCorners = 0x0FFF, kCounts = 0x1000;
    __m512i sum = _mm512_setzero_si512();
    int64_t done = 0;
    for (; done < count; done += kWideRecords, record += 13 * kWideRecords, out += kWideRecords) {
        __m512i group[4];
        __mmask16 bad = 0;
        for (int g = 0; g < 4; ++g) {
            // Each load takes 64 bytes, of which 52, four records, are used. The last group's load
            // therefore reaches 12 bytes past the block's 208, and those must be readable too.
            group[g] = _mm512_permutexvar_epi8(toTriangles, _mm512_loadu_si512(record + 52 * g));
            // Compared unsigned, so a negative index reads as a huge one and fails. With limit 8
            // the corners 0 to 7 pass. The four count bytes are compared as one word: all must be
            // 3.
            bad |= _mm512_mask_cmpge_epu32_mask(kCorners, group[g], limits) |
                   _mm512_mask_cmpneq_epi32_mask(kCounts, group[g], threes);
        }
        // Leaves before the block has touched out, the sum or the edge lists, so all of them
        // describe the same first done faces.
        if (bad != 0) break;
        // The mask stores 48 bytes, four triangles, so the count and filler words neither land in
        // the next triangles nor run past the end of out.
        for (int g = 0; g < 4; ++g) _mm512_mask_storeu_epi32(out + 4 * g, kCorners, group[g]);
        const __m512i ab0 = _mm512_permutex2var_epi32(group[0], cornersAB, group[1]);
        const __m512i c0 = _mm512_permutex2var_epi32(group[0], cornersC, group[1]);
        const __m512i ab1 = _mm512_permutex2var_epi32(group[2], cornersAB, group[3]);
        const __m512i c1 = _mm512_permutex2var_epi32(group[2], cornersC, group[3]);
        sum = _mm512_add_epi64(sum, wideFingerprint(ab0, c0));
        sum = _mm512_add_epi64(sum, wideFingerprint(ab1, c1));
        if (look != nullptr) {
            gatherUpward(look, _mm512_permutex2var_epi32(ab0, lowHalves, ab1), _mm512_permutex2var_epi32(ab0, highHalves, ab1),
                         _mm512_permutex2var_epi32(c0, lowHalves, c1), lowers, lengths, &filed);
        }
    }
    // Summed as unsigned words: the header's own reduction adds them signed,
    // which may overflow.
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, sum);
    for (uint64_t lane : lanes) *fingerprint += lane;
    // Waits until the loop is over; only the edges that do not belong in the slots were filed on
    // the way, by gatherUpward.
    for (int64_t i = 0; i < filed; ++i) fileInSlots(look, lowers[i], lengths[i]);
    return done;
}

// Sixteen facets: their 48 corners' words gathered axis by axis (lane t
// of words[3 c + a] is facet t's corner c, axis a).
SOLIDCAST_WIDE inline void hashCorners(const __m512i* x, const __m512i* y, const __m512i* z, __m512i* h, __m512i* k) {
    // The words come widened to 64 bits with their upper halves zero, so shifting one by 32 and
    // or-ing another in loses nothing. h packs x with y and mixes in z, k packs y with z and mixes
    // in x: two different hashes of one position.
    const __m512i hx = _mm512_slli_epi64(*x, 32), ky = _mm512_slli_epi64(*y, 32);
    __m512i a = _mm512_mullo_epi64(_mm512_or_si512(hx, *y), _mm512_set1_epi64(static_cast<long long>(kPositionHashFirst)));
    a = _mm512_xor_si512(a, _mm512_mullo_epi64(_mm512_add_epi64(*z, _mm512_srli_epi64(a, 29)),
                                               _mm512_set1_epi64(static_cast<long long>(kPositionHashSecond))));
    *h = _mm512_xor_si512(a, _mm512_srli_epi64(a, 32));
    __m512i m = _mm512_mullo_epi64(_mm512_or_si512(ky, *z), _mm512_set1_epi64(static_cast<long long>(kPositionKeyFirst)));
    m = _mm512_xor_si512(m, _mm512_mullo_epi64(_mm512_add_epi64(*x, _mm512_srli_epi64(m, 31)),
                                               _mm512_set1_epi64(static_cast<long long>(kPositionKeySecond))));
    *k = _mm512_xor_si512(m, _mm512_srli_epi64(m, 29));
}

// The box is right but for the sign of a bound that is zero, which
// readWideFacets settles.
SOLIDCAST_WIDE int64_t wideFacets(const unsigned char* facet, int64_t count, int32_t firstVertex, Vec3* vertices,
                                  Triangle* triangles, Box* box, EdgeSketchRun* sketch) {
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    const __m512i negativeZero = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Byte offsets 0, 50, up to 750: the starts of sixteen facets of 50 bytes.
    const __m512i offsets = _mm512_mullo_epi32(iota, _mm512_set1_epi32(50));
    __m512 low[3], high[3];
    for (int a = 0; a < 3; ++a) {
        low[a] = _mm512_set1_ps(INFINITY);
        high[a] = _mm512_set1_ps(-INFINITY);
    }
    uint64_t fingerprint = 0;
    int64_t done = 0;
    for (; done + kWideRecords <= count; done += kWideRecords, facet += 50 * kWideRecords) {
        __m512i words[9];
        __mmask16 bad = 0;
        for (int j = 0; j < 9; ++j) {
            // A facet's nine coordinates start at its byte 12. words[4], lane 2, comes from byte
            // 100 + 12 + 16 = 128: facet 2, corner 1, y.
            words[j] = _mm512_i32gather_epi32(offsets, facet + 12 + 4 * j, 1);
            bad |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(words[j], exponent), exponent);
        }
        if (bad != 0) break;
        Vec3* out = vertices + 3 * done;
        for (int t = 0; t < kWideRecords; ++t) {
            // The mask takes nine words, 36 bytes, so neither the load nor the store touches
            // anything beyond a facet's coordinates. The bits are copied as they are, a -0
            // included.
            _mm512_mask_storeu_epi32(out + 3 * t, 0x1FF, _mm512_maskz_loadu_epi32(0x1FF, facet + 50 * t + 12));
        }
        // Three vertices a facet, in turn: the triangles' numbers run on.
        const __m512i first = _mm512_add_epi32(_mm512_set1_epi32(firstVertex + static_cast<int32_t>(3 * done)), iota);
        // With firstVertex 0 and done 16 the block's numbers are 48 to 95, and facet 16 has 48, 49
        // and 50. They are 32-bit, so firstVertex plus three times the facets read must fit an
        // int32_t.
        int32_t* numbers = reinterpret_cast<int32_t*>(triangles + done);
        for (int q = 0; q < 3; ++q) _mm512_storeu_si512(numbers + 16 * q, _mm512_add_epi32(first, _mm512_set1_epi32(16 * q)));
        for (int j = 0; j < 9; ++j) {
            low[j % 3] = _mm512_min_ps(_mm512_castsi512_ps(words[j]), low[j % 3]);
            high[j % 3] = _mm512_max_ps(_mm512_castsi512_ps(words[j]), high[j % 3]);
        }
        // Vertices, triangles and bounds are complete by now; what follows serves the sketch
        // alone.
        if (sketch == nullptr) continue;
        // -0 as +0: one position.
        for (int j = 0; j < 9; ++j) {
            // Changes only the copies that are hashed. The hashes work on bits, so without this
            // two equal positions could differ; the comparison of corners below relies on it too.
            words[j] = _mm512_mask_mov_epi32(words[j], _mm512_cmpeq_epi32_mask(words[j], negativeZero), _mm512_setzero_si512());
        }
        __mmask16 same[3];
        for (int c = 0; c < 3; ++c) {
            const int d = (c + 1) % 3;
            same[c] = _mm512_cmpeq_epi32_mask(words[3 * c], words[3 * d]) &
                      _mm512_cmpeq_epi32_mask(words[3 * c + 1], words[3 * d + 1]) &
                      _mm512_cmpeq_epi32_mask(words[3 * c + 2], words[3 * d + 2]);
        }
        // The complement is made in int, so the cast is needed to drop the bits above the sixteen
        // lanes, which the loop over kept would otherwise take for facets. A facet with two
        // corners at one position is left out.
        const unsigned kept = static_cast<__mmask16>(~(same[0] | same[1] | same[2]));
        alignas(64) uint64_t keys[3][kWideRecords];
        unsigned upward[3] = {0, 0, 0};
        // The hashes are 64 bits wide, eight to a register, so the sixteen facets are done in two
        // halves.
        for (int half = 0; half < 2; ++half) {
            __m512i h[3], k[3];
            for (int c = 0; c < 3; ++c) {
                __m512i x = _mm512_cvtepu32_epi64(half == 0 ? _mm512_castsi512_si256(words[3 * c]) : _mm512_extracti64x4_epi64(words[3 * c], 1));
                __m512i y = _mm512_cvtepu32_epi64(half == 0 ? _mm512_castsi512_si256(words[3 * c + 1]) : _mm512_extracti64x4_epi64(words[3 * c + 1], 1));
                __m512i z = _mm512_cvtepu32_epi64(half == 0 ? _mm512_castsi512_si256(words[3 * c + 2]) : _mm512_extracti64x4_epi64(words[3 * c + 2], 1));
                hashCorners(&x, &y, &z, &h[c], &k[c]);
            }
            const __mmask8 keep = static_cast<__mmask8>(kept >> (8 * half));
            // The same form as wideFingerprint, with hashes of positions in place of vertex
            // numbers: here too an edge walked once each way cancels.
            const __m512i pairings =
                _mm512_sub_epi64(_mm512_mullo_epi64(_mm512_sub_epi64(h[1], h[0]), _mm512_sub_epi64(k[2], k[0])),
                                 _mm512_mullo_epi64(_mm512_sub_epi64(h[2], h[0]), _mm512_sub_epi64(k[1], k[0])));
            alignas(64) uint64_t lanes[8];
            _mm512_store_si512(lanes, _mm512_maskz_mov_epi64(keep, pairings));
            for (uint64_t lane : lanes) fingerprint += lane;
            for (int c = 0; c < 3; ++c) {
                const int d = (c + 1) % 3;
                _mm512_store_si512(keys[c] + 8 * half, _mm512_xor_si512(h[c], k[d]));
                // Facets have no shared vertex numbers to compare, so the order of the position
                // hashes, unsigned, decides which way is up; equal hashes count as upward. The
                // second half's bits move to 8 to 15, so that bit t belongs to facet t.
                upward[c] |= static_cast<unsigned>(_mm512_cmple_epu64_mask(h[c], h[d])) << (8 * half);
            }
        }
        for (unsigned rest = kept; rest != 0; rest &= rest - 1) {
            const int t = __builtin_ctz(rest);
            for (int c = 0; c < 3; ++c) fileSketchKey(sketch, keys[c][t], (upward[c] >> t) & 1);
        }
    }
    // Added to what the sketch already held, modulo 2^64, so several calls can feed one sketch.
    if (sketch != nullptr) sketch->fingerprint += fingerprint;
    float lows[3], highs[3];
    for (int a = 0; a < 3; ++a) {
        // Needs no axis masks, unlike wideVertices: the words were gathered by coordinate, so a
        // register holds a single axis.
        lows[a] = _mm512_reduce_min_ps(low[a]);
        highs[a] = _mm512_reduce_max_ps(high[a]);
    }
    box->min = Vec3{lows[0], lows[1], lows[2]};
    box->max = Vec3{highs[0], highs[1], highs[2]};
    return done;
}

#pragma GCC diagnostic pop
#endif

#ifdef SOLIDCAST_WIDE_READS
// One at a time, the first of the equal bounds stays: of +0 and -0 the
// first met among the vertices read.
void settleZeroBounds(const Vec3* vertices, int64_t count, Box* box) {
    float* bounds[6] = {&box->min.x, &box->min.y, &box->min.z, &box->max.x, &box->max.y, &box->max.z};
    for (int b = 0; b < 6; ++b) {
        // Equality holds for both zeros, so this passes over bounds that need no search. When
        // nothing was read the bounds are infinite and no search is made.
        if (*bounds[b] != 0.0f) continue;
        for (int64_t i = 0; i < count; ++i) {
            const float value = b % 3 == 0 ? vertices[i].x : b % 3 == 1 ? vertices[i].y : vertices[i].z;
            // With y values -0, +0 and 3 the lowest y becomes -0, the first zero met. The search
            // ends there, as a bound of zero means that some vertex has a zero on that axis.
            if (value == 0.0f) {
                *bounds[b] = value;
                break;
            }
        }
    }
}
#endif

}  // namespace

bool wideReadsAvailable() {
#ifdef SOLIDCAST_WIDE_READS
    // The processor is asked once, at the first call; the switch is read at each call, so it can
    // be changed at any time.
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi");
    return available && !wideTurnedOff.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Turning the reads on cannot force them on a processor without the instructions. A read already
// past its check finishes as it began.
void setWideReads(bool on) {
    wideTurnedOff.store(!on, std::memory_order_relaxed);
}

// Returns how many records were read, a multiple of 16 and possibly 0; the rest, from the first
// block with a non-finite value on, are left to the caller. The box is replaced, not grown, and
// covers only the records read.
int64_t readWideVertices(const unsigned char* record, int64_t count, Vec3* out, Box* box) {
    clearBounds(box);
#ifdef SOLIDCAST_WIDE_READS
    if (!wideReadsAvailable()) return 0;
    const int64_t read = wideVertices(record, count, out, box);
    settleZeroBounds(out, read, box);
    return read;
#else
    (void)record, (void)count, (void)out;
    return 0;
#endif
}

int64_t readWideFaces(const unsigned char* record, int64_t count, uint32_t limit, Triangle* out, uint64_t* fingerprint,
                      EdgeSketchRun* look) {
#ifdef SOLIDCAST_WIDE_READS
    // The edges' buffer holds a block's.
    count = std::min(count, kWideFaceBlock) & ~(kWideRecords - 1);
    // Clearing the low bits rounds down to whole blocks: 40 faces become 32, and fewer than 16
    // become 0. As one call takes at most kWideFaceBlock faces, a result below the count asked for
    // does not by itself mean a bad record.
    return wideReadsAvailable() && count > 0 ? wideFaces(record, count, limit, out, fingerprint, look) : 0;
#else
    (void)record, (void)count, (void)limit, (void)out, (void)fingerprint, (void)look;
    return 0;
#endif
}

int64_t readWideFacets(const unsigned char* facet, int64_t count, int32_t firstVertex, Vec3* vertices, Triangle* triangles,
                       Box* box, EdgeSketchRun* sketch) {
    clearBounds(box);
#ifdef SOLIDCAST_WIDE_READS
    if (!wideReadsAvailable()) return 0;
    const int64_t read = wideFacets(facet, count, firstVertex, vertices, triangles, box, sketch);
    // Three vertices a facet, and only those of the facets read: what lies beyond them in vertices
    // was not written here.
    settleZeroBounds(vertices, 3 * read, box);
    return read;
#else
    (void)facet, (void)count, (void)firstVertex, (void)vertices, (void)triangles, (void)sketch;
    return 0;
#endif
}
