// SPDX-License-Identifier: Apache-2.0
// Mending a mesh that does not close: weld, drop, orient, cap the holes,
// close what stays open with cones, turn closed parts outward. Runs only
// when the check has found a fault, so it may keep a few arrays of the
// faces' size; it never moves a vertex (a cone adds one of its own), so a
// sound part of the mesh keeps the bits it had.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "mesh/mesh.h"

namespace {

inline bool hasRepeatedCorner(const Triangle& t) {
    return t.i0 == t.i1 || t.i1 == t.i2 || t.i2 == t.i0;
}

// The corners of a face in its sorted order, and which way it turns: +1 when
// the turn that starts at the lowest corner goes on to the middle one.
struct FaceKey {
    int32_t a, b, c;
    int turn;
};

inline FaceKey keyOf(const Triangle& t) {
    int32_t v[3] = {t.i0, t.i1, t.i2};
    int first = v[0] < v[1] ? (v[0] < v[2] ? 0 : 2) : (v[1] < v[2] ? 1 : 2);
    const int32_t a = v[first], b = v[(first + 1) % 3], c = v[(first + 2) % 3];
    return b < c ? FaceKey{a, b, c, 1} : FaceKey{a, c, b, -1};
}

struct Point {
    double x, y, z;
};

inline Point pointOf(const Vec3& v) {
    return Point{v.x, v.y, v.z};
}
inline Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Point cross(const Point& a, const Point& b) {
    return Point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline double length(const Point& a) {
    return std::sqrt(dot(a, a));
}

inline double triangleArea(const Vec3* positions, int32_t a, int32_t b, int32_t c) {
    const Point p = pointOf(positions[a]);
    return 0.5 * length(cross(minus(pointOf(positions[b]), p), minus(pointOf(positions[c]), p)));
}

// The faces being mended: the triangle list itself, worked on in place.
struct Faces {
    Triangle* at;
    size_t count;
    size_t size() const { return count; }
    Triangle& operator[](size_t f) const { return at[f]; }
    Triangle* begin() const { return at; }
    Triangle* end() const { return at + count; }
};

// The faces' half-edges (3 f + k runs from corner k to corner k + 1 of face
// f), filed by their lower end point and, within it, by the upper one: the
// faces that share an edge lie next to each other. An entry is the upper
// end point << 32 | the half-edge, so that a bucket sorts as plain numbers.
struct EdgeFile {
    std::vector<uint32_t> start;  // bucket v is [start[v], start[v + 1])
    std::vector<uint64_t> entries;
};

inline uint32_t halfEdgeOf(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}
inline int32_t upperOfEntry(uint64_t entry) {
    return static_cast<int32_t>(entry >> 32);
}

inline int32_t cornerOf(const Triangle& t, int k) {
    return k == 0 ? t.i0 : k == 1 ? t.i1 : t.i2;
}
inline int32_t fromOf(const Faces& faces, uint32_t h) {
    return cornerOf(faces[h / 3], static_cast<int>(h % 3));
}
inline int32_t toOf(const Faces& faces, uint32_t h) {
    return cornerOf(faces[h / 3], static_cast<int>((h + 1) % 3));
}
inline int32_t upperOf(const Faces& faces, uint32_t h) {
    return std::max(fromOf(faces, h), toOf(faces, h));
}

void fileEdges(const Faces& faces, int32_t vertexCount, EdgeFile* file) {
    file->start.assign(static_cast<size_t>(vertexCount) + 1, 0);
    const uint32_t halfEdges = static_cast<uint32_t>(faces.size() * 3);
    for (uint32_t h = 0; h < halfEdges; ++h) ++file->start[static_cast<size_t>(std::min(fromOf(faces, h), toOf(faces, h))) + 1];
    for (int32_t v = 0; v < vertexCount; ++v) file->start[v + 1] += file->start[v];
    file->entries.resize(halfEdges);
    std::vector<uint32_t> next(file->start.begin(), file->start.end() - 1);
    for (uint32_t h = 0; h < halfEdges; ++h) {
        const int32_t from = fromOf(faces, h), to = toOf(faces, h);
        file->entries[next[static_cast<size_t>(std::min(from, to))]++] =
            static_cast<uint64_t>(std::max(from, to)) << 32 | h;
    }
    next.clear();
    next.shrink_to_fit();
    for (int32_t v = 0; v < vertexCount && halfEdges > 0; ++v) {
        uint64_t* first = file->entries.data() + file->start[v];
        uint64_t* last = file->entries.data() + file->start[v + 1];
        // Buckets hold a few entries: insertion sort.
        for (uint64_t* p = first + 1; p < last; ++p) {
            const uint64_t value = *p;
            uint64_t* q = p;
            for (; q > first && q[-1] > value; --q) *q = q[-1];
            *q = value;
        }
    }
}

// The half-edges on h's edge: [*first, *last) of the file's entries.
void edgeGroup(const Faces& faces, const EdgeFile& file, uint32_t h, uint32_t* first, uint32_t* last) {
    const int32_t lower = std::min(fromOf(faces, h), toOf(faces, h)), upper = upperOf(faces, h);
    uint32_t begin = file.start[static_cast<size_t>(lower)], end = file.start[static_cast<size_t>(lower) + 1];
    while (begin < end && upperOfEntry(file.entries[begin]) != upper) ++begin;
    uint32_t stop = begin;
    while (stop < end && upperOfEntry(file.entries[stop]) == upper) ++stop;
    *first = begin;
    *last = stop;
}

// A face's corners as the repair has turned it.
inline Triangle turnedFace(const Triangle& t, bool flip) {
    return flip ? Triangle{t.i0, t.i2, t.i1} : t;
}

// The minimum-area triangulation of the loop's corners (dynamic programming
// over its stretches), each triangle turned against the loop so that the cap
// runs each boundary edge the other way. Adds the cap's area to *area.
void capByLeastArea(const Vec3* positions, const std::vector<int32_t>& loop, std::vector<Triangle>* caps, double* area) {
    const size_t n = loop.size();
    std::vector<double> cost(n * n, 0.0);
    std::vector<int32_t> middle(n * n, -1);
    for (size_t span = 2; span < n; ++span) {
        for (size_t i = 0; i + span < n; ++i) {
            const size_t k = i + span;
            // The first split unless a later one is smaller: coordinates that
            // are not finite still give a triangulation.
            int32_t chosen = static_cast<int32_t>(i + 1);
            double best = cost[i * n + i + 1] + cost[(i + 1) * n + k] + triangleArea(positions, loop[i], loop[i + 1], loop[k]);
            for (size_t j = i + 2; j < k; ++j) {
                const double c = cost[i * n + j] + cost[j * n + k] + triangleArea(positions, loop[i], loop[j], loop[k]);
                if (c < best) {
                    best = c;
                    chosen = static_cast<int32_t>(j);
                }
            }
            cost[i * n + k] = best;
            middle[i * n + k] = chosen;
        }
    }
    std::vector<std::pair<size_t, size_t>> pending = {{0, n - 1}};
    while (!pending.empty()) {
        const auto [i, k] = pending.back();
        pending.pop_back();
        if (k < i + 2) continue;
        const size_t j = static_cast<size_t>(middle[i * n + k]);
        caps->push_back(Triangle{loop[i], loop[k], loop[j]});
        pending.push_back({i, j});
        pending.push_back({j, k});
    }
    *area += cost[n - 1];
}

// Whether the loop's corners lie in one plane, within the rounding of
// coordinates stored as floats.
bool loopIsPlanar(const Vec3* positions, const std::vector<int32_t>& loop) {
    Point normal{0, 0, 0}, low = pointOf(positions[loop[0]]), high = low;
    for (size_t i = 0; i < loop.size(); ++i) {
        const Point p = pointOf(positions[loop[i]]), q = pointOf(positions[loop[(i + 1) % loop.size()]]);
        normal.x += (p.y - q.y) * (p.z + q.z);
        normal.y += (p.z - q.z) * (p.x + q.x);
        normal.z += (p.x - q.x) * (p.y + q.y);
        low = Point{std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
        high = Point{std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    const double size = length(normal);
    if (!(size > 0.0)) return false;
    const Point unit{normal.x / size, normal.y / size, normal.z / size};
    const double reach = std::max({std::fabs(low.x), std::fabs(low.y), std::fabs(low.z), std::fabs(high.x),
                                   std::fabs(high.y), std::fabs(high.z), length(minus(high, low))});
    const Point origin = pointOf(positions[loop[0]]);
    for (int32_t v : loop) {
        if (std::fabs(dot(minus(pointOf(positions[v]), origin), unit)) > 1e-6 * reach) return false;
    }
    return true;
}

// The fan from the first corner, turned against the loop. In the loop's
// plane any triangulation of its corners covers the same region (folds
// cancel), so the fan closes a long planar loop exactly.
void capByFan(const Vec3* positions, const std::vector<int32_t>& loop, std::vector<Triangle>* caps, double* area) {
    Point normal{0, 0, 0};
    const Point origin = pointOf(positions[loop[0]]);
    for (size_t j = 1; j + 1 < loop.size(); ++j) {
        caps->push_back(Triangle{loop[0], loop[j + 1], loop[j]});
        const Point c = cross(minus(pointOf(positions[loop[j]]), origin), minus(pointOf(positions[loop[j + 1]]), origin));
        normal = Point{normal.x + c.x, normal.y + c.y, normal.z + c.z};
    }
    *area += 0.5 * length(normal);
}

// Six times the signed volume the faces enclose, measured from reference.
double signedVolume(const Vec3* positions, const Faces& faces, const std::vector<int32_t>& members,
                    const std::vector<uint8_t>& flip, const Point& reference) {
    double sum = 0.0;
    for (int32_t f : members) {
        const Triangle t = turnedFace(faces[static_cast<size_t>(f)], flip[static_cast<size_t>(f)] != 0);
        const Point a = minus(pointOf(positions[t.i0]), reference), b = minus(pointOf(positions[t.i1]), reference),
                    c = minus(pointOf(positions[t.i2]), reference);
        sum += dot(a, cross(b, c));
    }
    return sum;
}

// The winding number of the faces about p: their solid angles summed, over 4 pi.
double windingAbout(const Vec3* positions, const Faces& faces, const std::vector<int32_t>& members,
                    const std::vector<uint8_t>& flip, const Point& p) {
    double sum = 0.0;
    for (int32_t f : members) {
        const Triangle t = turnedFace(faces[static_cast<size_t>(f)], flip[static_cast<size_t>(f)] != 0);
        const Point a = minus(pointOf(positions[t.i0]), p), b = minus(pointOf(positions[t.i1]), p),
                    c = minus(pointOf(positions[t.i2]), p);
        const double la = length(a), lb = length(b), lc = length(c);
        const double numerator = dot(a, cross(b, c));
        const double denominator = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
        sum += 2.0 * std::atan2(numerator, denominator);
    }
    return sum / (4.0 * M_PI);
}

struct Patch {
    std::vector<int32_t> members;  // faces (and caps, numbered after the faces)
    int64_t openEdges = 0;
    Point low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
};

// For each opposite pair (first, turned) of the faces kept so far (keep
// not 0): 1 in alone when the piece of faces joined across edges that holds
// it is made of such pairs only, and one face of each pair closes it (every
// edge is run by an even number of them): a closed surface written
// double-sided. A lone pair, or a sheet written so, closes nothing.
void wholePiecesOfPairs(const Faces& faces, const std::vector<uint8_t>& keep,
                        const std::vector<std::pair<int32_t, int32_t>>& opposite, std::vector<uint8_t>* alone) {
    std::vector<int32_t> parent(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) parent[f] = static_cast<int32_t>(f);
    auto root = [&parent](int32_t f) {
        while (parent[static_cast<size_t>(f)] != f) {
            parent[static_cast<size_t>(f)] = parent[static_cast<size_t>(parent[static_cast<size_t>(f)])];
            f = parent[static_cast<size_t>(f)];
        }
        return f;
    };
    // 1 for the first face of a pair, 2 for the turned one.
    std::vector<uint8_t> paired(faces.size(), 0);
    for (const auto& [first, turned] : opposite) {
        paired[static_cast<size_t>(first)] = 1;
        paired[static_cast<size_t>(turned)] = 2;
    }
    // Faces that share an edge, either way round, lie next to each other by its key.
    std::vector<std::pair<uint64_t, int32_t>> edges;
    edges.reserve(faces.size() * 3);
    for (size_t f = 0; f < faces.size(); ++f) {
        if (keep[f] == 0) continue;
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = static_cast<uint32_t>(cornerOf(faces[f], k));
            const uint32_t b = static_cast<uint32_t>(cornerOf(faces[f], (k + 1) % 3));
            edges.push_back({static_cast<uint64_t>(std::min(a, b)) << 32 | std::max(a, b), static_cast<int32_t>(f)});
        }
    }
    std::sort(edges.begin(), edges.end());
    for (size_t i = 1; i < edges.size(); ++i) {
        if (edges[i].first != edges[i - 1].first) continue;
        const int32_t a = root(edges[i].second), b = root(edges[i - 1].second);
        if (a != b) parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
    }
    std::vector<uint8_t> whole(faces.size(), 1);
    for (size_t f = 0; f < faces.size(); ++f) {
        if (keep[f] != 0 && paired[f] == 0) whole[static_cast<size_t>(root(static_cast<int32_t>(f)))] = 0;
    }
    for (size_t i = 0; i < edges.size();) {
        size_t end = i;
        int32_t firsts = 0;
        for (; end < edges.size() && edges[end].first == edges[i].first; ++end) {
            firsts += paired[static_cast<size_t>(edges[end].second)] == 1 ? 1 : 0;
        }
        if (firsts % 2 != 0) whole[static_cast<size_t>(root(edges[i].second))] = 0;
        i = end;
    }
    alone->assign(opposite.size(), 0);
    for (size_t i = 0; i < opposite.size(); ++i) (*alone)[i] = whole[static_cast<size_t>(root(opposite[i].first))];
}

bool repairFaces(VertexList* vertexList, TriangleList* triangles, RepairReport* report, OverlapParts* parts) {
    const VertexList& vertices = *vertexList;
    const int32_t vertexCount = vertices.elementCount;
    const Vec3* positions = vertices.elements;
    Faces faces{triangles->elements, static_cast<size_t>(triangles->elementCount)};

    // Weld: each corner to the first vertex at its position.
    {
        std::vector<int32_t> canonical(static_cast<size_t>(vertexCount) + 1);
        const int32_t distinct = weldByPosition(vertices, canonical.data());
        if (distinct < 0) return false;
        report->verticesWelded = vertexCount - distinct;
        if (distinct < vertexCount) {
            std::vector<int32_t> first(static_cast<size_t>(distinct), -1);
            for (int32_t v = 0; v < vertexCount; ++v) {
                int32_t& slot = first[static_cast<size_t>(canonical[static_cast<size_t>(v)])];
                if (slot < 0) slot = v;
            }
            for (Triangle& t : faces) {
                t = Triangle{first[static_cast<size_t>(canonical[static_cast<size_t>(t.i0)])],
                             first[static_cast<size_t>(canonical[static_cast<size_t>(t.i1)])],
                             first[static_cast<size_t>(canonical[static_cast<size_t>(t.i2)])]};
            }
        }
    }

    // Drop: repeated corners; copies in the same turn but one; opposite pairs.
    {
        std::vector<uint8_t> keep(faces.size(), 1);
        std::vector<int32_t> order;
        order.reserve(faces.size());
        for (size_t f = 0; f < faces.size(); ++f) {
            if (hasRepeatedCorner(faces[f])) {
                keep[f] = 0;
                ++report->facesDegenerate;
            } else {
                order.push_back(static_cast<int32_t>(f));
            }
        }
        // Faces by their sorted corners in a table of the first face of each;
        // a later face with the same corners repeats it or turns the other way.
        size_t slots = 1024;
        while (slots < order.size() * 2) slots *= 2;
        std::vector<int32_t> table(slots, -1);
        std::vector<std::pair<int32_t, int32_t>> opposite;  // first faces of each turn
        auto hashOf = [](const FaceKey& k) {
            uint64_t h = static_cast<uint32_t>(k.a) * 0x9E3779B97F4A7C15ull;
            h ^= (h >> 29) + static_cast<uint32_t>(k.b) * 0xC2B2AE3D27D4EB4Full;
            h ^= (h >> 31) + static_cast<uint32_t>(k.c) * 0x165667B19E3779F9ull;
            return h ^ (h >> 32);
        };
        for (int32_t f : order) {
            const FaceKey key = keyOf(faces[static_cast<size_t>(f)]);
            size_t slot = hashOf(key) & (slots - 1);
            for (;; slot = (slot + 1) & (slots - 1)) {
                const int32_t first = table[slot];
                if (first < 0) {
                    table[slot] = f;
                    break;
                }
                const FaceKey other = keyOf(faces[static_cast<size_t>(first)]);
                if (other.a != key.a || other.b != key.b || other.c != key.c) continue;
                if (other.turn == key.turn) {
                    keep[static_cast<size_t>(f)] = 0;
                    ++report->facesRepeated;
                } else if (keep[static_cast<size_t>(first)] == 2) {
                    // A copy of the face already paired with the first.
                    keep[static_cast<size_t>(f)] = 0;
                    ++report->facesRepeated;
                } else {
                    keep[static_cast<size_t>(first)] = 2;
                    opposite.push_back({first, f});
                }
                break;
            }
        }
        // A pair is the shared wall of two touching solids, both of whose
        // faces go; but a piece made of nothing but pairs is a surface
        // written double-sided, and keeps one face of each.
        std::vector<uint8_t> alone;
        if (!opposite.empty()) wholePiecesOfPairs(faces, keep, opposite, &alone);
        for (size_t i = 0; i < opposite.size(); ++i) {
            const auto& [first, turned] = opposite[i];
            const int dropped = alone[i] != 0 ? 1 : 2;
            if (dropped == 2) keep[static_cast<size_t>(first)] = 0;
            keep[static_cast<size_t>(turned)] = 0;
            report->facesOpposite += dropped;
            report->facesRepeated += dropped;
        }
        size_t kept = 0;
        for (size_t f = 0; f < faces.size(); ++f) {
            if (keep[f] != 0) faces[kept++] = faces[f];
        }
        faces.count = kept;
        triangles->elementCount = static_cast<int32_t>(kept);
    }

    // Orient: each patch across edges of exactly two faces, from its first face.
    EdgeFile file;
    fileEdges(faces, vertexCount, &file);
    const size_t faceCount = faces.size();
    std::vector<int32_t> patchOf(faceCount, -1);
    std::vector<uint8_t> flip(faceCount, 0);
    std::vector<Patch> patches;
    {
        std::vector<int32_t> stack;
        for (size_t seed = 0; seed < faceCount; ++seed) {
            if (patchOf[seed] >= 0) continue;
            const int32_t patch = static_cast<int32_t>(patches.size());
            patches.emplace_back();
            patchOf[seed] = patch;
            stack.push_back(static_cast<int32_t>(seed));
            while (!stack.empty()) {
                const int32_t f = stack.back();
                stack.pop_back();
                patches.back().members.push_back(f);
                for (int k = 0; k < 3; ++k) {
                    const uint32_t h = static_cast<uint32_t>(f) * 3 + static_cast<uint32_t>(k);
                    uint32_t first, last;
                    edgeGroup(faces, file, h, &first, &last);
                    if (last - first != 2) continue;
                    const uint32_t other = halfEdgeOf(file.entries[first]) == h ? halfEdgeOf(file.entries[first + 1])
                                                                                : halfEdgeOf(file.entries[first]);
                    const size_t g = other / 3;
                    // Neighbours that run the shared edge the same way disagree.
                    const uint8_t wanted = static_cast<uint8_t>(flip[static_cast<size_t>(f)] ^
                                                                 (fromOf(faces, h) == fromOf(faces, other) ? 1 : 0));
                    if (patchOf[g] < 0) {
                        patchOf[g] = patch;
                        flip[g] = wanted;
                        stack.push_back(static_cast<int32_t>(g));
                    }
                }
            }
        }
    }
    report->components = static_cast<int64_t>(patches.size());

    // The boundary: half-edges that no face of their patch runs the other way,
    // as the faces are now turned.
    auto turnedFrom = [&](uint32_t h) {
        return flip[h / 3] != 0 ? toOf(faces, h) : fromOf(faces, h);
    };
    auto turnedTo = [&](uint32_t h) {
        return flip[h / 3] != 0 ? fromOf(faces, h) : toOf(faces, h);
    };
    std::vector<uint32_t> boundary;
    for (int32_t v = 0; v < vertexCount; ++v) {
        for (uint32_t e = file.start[static_cast<size_t>(v)]; e < file.start[static_cast<size_t>(v) + 1];) {
            uint32_t end = e;
            const int32_t upper = upperOfEntry(file.entries[e]);
            while (end < file.start[static_cast<size_t>(v) + 1] && upperOfEntry(file.entries[end]) == upper) ++end;
            // Within one patch the edge is closed when it is run as often
            // each way; the runs one way beyond the other's are boundary.
            for (uint32_t i = e; i < end; ++i) {
                const uint32_t h = halfEdgeOf(file.entries[i]);
                int32_t rank = 0, against = 0;
                for (uint32_t j = e; j < end; ++j) {
                    const uint32_t other = halfEdgeOf(file.entries[j]);
                    if (patchOf[other / 3] != patchOf[h / 3]) continue;
                    if (turnedFrom(other) != turnedFrom(h)) {
                        ++against;
                    } else if (j <= i) {
                        ++rank;
                    }
                }
                if (rank > against) boundary.push_back(h);
            }
            e = end;
        }
    }
    for (uint32_t h : boundary) ++patches[static_cast<size_t>(patchOf[h / 3])].openEdges;
    for (const Patch& patch : patches) report->closedComponents += patch.openEdges == 0 ? 1 : 0;
    std::vector<uint8_t> wasOpen(patches.size(), 0);
    for (size_t p = 0; p < patches.size(); ++p) wasOpen[p] = patches[p].openEdges != 0 ? 1 : 0;
    file = EdgeFile{};

    // Fill: follow each loop of boundary edges, corner to corner, where every
    // corner starts exactly one boundary edge.
    std::vector<Triangle> caps;
    std::vector<int32_t> capPatch;
    {
        std::vector<std::pair<int32_t, uint32_t>> leaving;  // (corner it leaves, half-edge)
        leaving.reserve(boundary.size());
        for (uint32_t h : boundary) leaving.push_back({turnedFrom(h), h});
        std::sort(leaving.begin(), leaving.end());
        auto onlyEdgeFrom = [&](int32_t v, size_t* index) {
            auto at = std::lower_bound(leaving.begin(), leaving.end(), std::pair<int32_t, uint32_t>{v, 0});
            if (at == leaving.end() || at->first != v || (at + 1 != leaving.end() && (at + 1)->first == v)) return false;
            *index = static_cast<size_t>(at - leaving.begin());
            return true;
        };
        std::vector<uint8_t> followed(leaving.size(), 0), capped(leaving.size(), 0);
        std::vector<int32_t> loop;
        std::vector<size_t> loopEntries;
        for (size_t s = 0; s < leaving.size(); ++s) {
            if (followed[s] != 0) continue;
            loop.clear();
            loopEntries.clear();
            size_t at = s;
            const int32_t start = leaving[s].first;
            bool closed = false, sound = true;
            size_t index = s;
            if (!onlyEdgeFrom(start, &index)) sound = false;
            while (sound) {
                followed[at] = 1;
                loop.push_back(leaving[at].first);
                loopEntries.push_back(at);
                const int32_t next = turnedTo(leaving[at].second);
                if (next == start) {
                    closed = true;
                    break;
                }
                if (!onlyEdgeFrom(next, &index) || followed[index] != 0) break;
                at = index;
            }
            if (!closed) {
                followed[s] = 1;
                continue;
            }
            if (loop.size() < 3) continue;
            const int32_t patch = patchOf[leaving[s].second / 3];
            double area = 0.0;
            if (static_cast<int32_t>(loop.size()) <= kMaxCurvedLoop) {
                capByLeastArea(positions, loop, &caps, &area);
            } else if (loopIsPlanar(positions, loop)) {
                capByFan(positions, loop, &caps, &area);
            } else {
                continue;
            }
            capPatch.resize(caps.size(), patch);
            for (size_t entry : loopEntries) capped[entry] = 1;
            ++report->holesFilled;
            report->holeArea += area;
            patches[static_cast<size_t>(patch)].openEdges -= static_cast<int64_t>(loop.size());
        }
        // What stays open is closed by a cone over each connected set of its
        // edges, from the mean of their corners: faces of no surface of the
        // mesh's, after every other, that only make the tree's solid one a
        // closed surface bounds (the winding numbers settle the solid near them).
        std::vector<int32_t> corners;
        for (size_t e = 0; e < leaving.size(); ++e) {
            if (capped[e] != 0) continue;
            corners.push_back(leaving[e].first);
            corners.push_back(turnedTo(leaving[e].second));
        }
        std::sort(corners.begin(), corners.end());
        corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
        auto idOf = [&](int32_t v) {
            return static_cast<int32_t>(std::lower_bound(corners.begin(), corners.end(), v) - corners.begin());
        };
        std::vector<int32_t> group(corners.size());
        for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<int32_t>(i);
        auto root = [&](int32_t i) {
            while (group[static_cast<size_t>(i)] != i) {
                group[static_cast<size_t>(i)] = group[static_cast<size_t>(group[static_cast<size_t>(i)])];
                i = group[static_cast<size_t>(i)];
            }
            return i;
        };
        for (size_t e = 0; e < leaving.size(); ++e) {
            if (capped[e] != 0) continue;
            const int32_t a = root(idOf(leaving[e].first)), b = root(idOf(turnedTo(leaving[e].second)));
            if (a != b) group[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
        }
        std::vector<int32_t> apexOf(corners.size(), -1);
        std::vector<std::array<double, 4>> sums(corners.size(), std::array<double, 4>{0, 0, 0, 0});
        for (size_t i = 0; i < corners.size(); ++i) {
            std::array<double, 4>& sum = sums[static_cast<size_t>(root(static_cast<int32_t>(i)))];
            const Vec3& v = positions[corners[i]];
            sum[0] += v.x;
            sum[1] += v.y;
            sum[2] += v.z;
            sum[3] += 1;
        }
        for (size_t i = 0; i < corners.size(); ++i) {
            if (root(static_cast<int32_t>(i)) != static_cast<int32_t>(i)) continue;
            const std::array<double, 4>& sum = sums[i];
            apexOf[i] = vertexList->elementCount;
            if (!append(vertexList, Vec3{static_cast<float>(sum[0] / sum[3]), static_cast<float>(sum[1] / sum[3]),
                                         static_cast<float>(sum[2] / sum[3])})) {
                return false;
            }
        }
        positions = vertexList->elements;
        for (size_t e = 0; e < leaving.size(); ++e) {
            if (capped[e] != 0) continue;
            const int32_t from = leaving[e].first, to = turnedTo(leaving[e].second);
            caps.push_back(Triangle{apexOf[static_cast<size_t>(root(idOf(from)))], to, from});
            capPatch.push_back(patchOf[leaving[e].second / 3]);
            ++report->virtualFaces;
        }
    }
    for (const Patch& patch : patches) report->openEdgesLeft += patch.openEdges;

    // Outward: caps join their patch; a closed patch that encloses negative
    // volume and lies in no other closed patch is turned round.
    for (const Triangle& cap : caps) {
        if (!append(triangles, cap)) return false;
    }
    caps.clear();
    caps.shrink_to_fit();
    const Faces all{triangles->elements, static_cast<size_t>(triangles->elementCount)};
    flip.resize(all.size(), 0);
    for (size_t c = 0; c < capPatch.size(); ++c) {
        patches[static_cast<size_t>(capPatch[c])].members.push_back(static_cast<int32_t>(faceCount + c));
    }
    for (Patch& patch : patches) {
        for (int32_t f : patch.members) {
            const Triangle& t = all[static_cast<size_t>(f)];
            for (int32_t v : {t.i0, t.i1, t.i2}) {
                const Point p = pointOf(positions[v]);
                patch.low = Point{std::min(patch.low.x, p.x), std::min(patch.low.y, p.y), std::min(patch.low.z, p.z)};
                patch.high = Point{std::max(patch.high.x, p.x), std::max(patch.high.y, p.y), std::max(patch.high.z, p.z)};
            }
        }
    }
    std::vector<uint8_t> turnRound(patches.size(), 0), outward(patches.size(), 0);
    for (size_t p = 0; p < patches.size(); ++p) {
        const Patch& patch = patches[p];
        const Point centre{0.5 * (patch.low.x + patch.high.x), 0.5 * (patch.low.y + patch.high.y),
                           0.5 * (patch.low.z + patch.high.z)};
        const double volume = signedVolume(positions, all, patch.members, flip, centre);
        // An open sheet its caps close on itself bounds nothing (six times
        // the volume, against the cube of its box's diagonal).
        const double reach = length(minus(patch.high, patch.low));
        if (wasOpen[p] != 0 && std::fabs(volume) <= 1e-9 * reach * reach * reach) ++report->emptySheets;
        outward[p] = volume > 0.0 ? 1 : 0;
        if (!(volume < 0.0)) continue;
        bool nested = false;
        const Point probe = pointOf(positions[all[static_cast<size_t>(patch.members[0])].i0]);
        for (size_t q = 0; q < patches.size() && !nested && patch.openEdges == 0; ++q) {
            const Patch& other = patches[q];
            if (q == p || other.openEdges != 0 || probe.x < other.low.x || probe.x > other.high.x ||
                probe.y < other.low.y || probe.y > other.high.y || probe.z < other.low.z || probe.z > other.high.z) {
                continue;
            }
            nested = std::fabs(windingAbout(positions, all, other.members, flip, probe)) >= 0.5;
        }
        if (!nested) turnRound[p] = outward[p] = 1;
    }
    for (size_t p = 0; p < patches.size(); ++p) {
        if (turnRound[p] == 0) continue;
        for (int32_t f : patches[p].members) flip[static_cast<size_t>(f)] ^= 1;
    }
    for (size_t f = 0; f < faceCount; ++f) report->facesFlipped += flip[f];

    // The faces kept, as turned, then the caps.
    for (size_t f = 0; f < all.size(); ++f) all[f] = turnedFace(all[f], flip[f] != 0);
    std::fill(flip.begin(), flip.end(), 0);

    // Closed outward parts whose boxes overlap: the union's to settle. One
    // whose corner lies inside another overlaps it whether or not their
    // surfaces meet.
    if (parts != nullptr) {
        *parts = OverlapParts{};
        std::vector<size_t> closed;
        for (size_t p = 0; p < patches.size(); ++p) {
            if (patches[p].openEdges == 0 && outward[p] != 0) closed.push_back(p);
        }
        std::vector<int32_t> number(patches.size(), -1);
        for (size_t i = 0; i < closed.size(); ++i) {
            const Patch& a = patches[closed[i]];
            for (size_t j = 0; j < closed.size(); ++j) {
                const Patch& b = patches[closed[j]];
                if (i == j || !(a.low.x < b.high.x && b.low.x < a.high.x && a.low.y < b.high.y && b.low.y < a.high.y &&
                                a.low.z < b.high.z && b.low.z < a.high.z)) {
                    continue;
                }
                number[closed[i]] = 0;
                break;
            }
        }
        for (size_t p = 0; p < patches.size(); ++p) {
            if (number[p] >= 0) number[p] = parts->count++;
        }
        if (parts->count > 0) {
            parts->partOfFace.assign(all.size(), -1);
            parts->nested.assign(static_cast<size_t>(parts->count), 0);
            for (size_t p = 0; p < patches.size(); ++p) {
                if (number[p] < 0) continue;
                for (int32_t f : patches[p].members) parts->partOfFace[static_cast<size_t>(f)] = number[p];
                const Point probe = pointOf(positions[all[static_cast<size_t>(patches[p].members[0])].i0]);
                for (size_t q = 0; q < patches.size(); ++q) {
                    const Patch& other = patches[q];
                    if (q == p || number[q] < 0 || probe.x < other.low.x || probe.x > other.high.x ||
                        probe.y < other.low.y || probe.y > other.high.y || probe.z < other.low.z ||
                        probe.z > other.high.z) {
                        continue;
                    }
                    if (windingAbout(positions, all, other.members, flip, probe) >= 0.5) {
                        parts->nested[static_cast<size_t>(number[p])] = 1;
                        break;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace

bool repairMesh(VertexList* vertices, TriangleList* triangles, RepairReport* report, OverlapParts* parts) {
    *report = RepairReport{};
    report->repaired = true;
    bool done = false;
    try {
        done = repairFaces(vertices, triangles, report, parts);
    } catch (const std::bad_alloc&) {
        done = false;
    }
    if (!done) {
        *report = RepairReport{};
        return false;
    }
    report->repaired = true;
    report->method = report->virtualFaces > 0 ? "winding" : "repaired";
    return true;
}

int64_t countComponents(const VertexList& vertices, const TriangleList& triangles) {
    try {
        const int32_t vertexCount = vertices.elementCount;
        std::vector<int32_t> id(static_cast<size_t>(vertexCount) + 1);
        int32_t ids = vertexCount;
        const bool unwelded = static_cast<int64_t>(vertexCount) == 3 * static_cast<int64_t>(triangles.elementCount);
        if (unwelded) {
            ids = weldByPosition(vertices, id.data());
            if (ids < 0) return -1;
        } else {
            for (int32_t v = 0; v < vertexCount; ++v) id[static_cast<size_t>(v)] = v;
        }
        std::vector<int32_t> parent(static_cast<size_t>(ids));
        for (int32_t v = 0; v < ids; ++v) parent[static_cast<size_t>(v)] = v;
        auto root = [&](int32_t v) {
            while (parent[static_cast<size_t>(v)] != v) {
                parent[static_cast<size_t>(v)] = parent[static_cast<size_t>(parent[static_cast<size_t>(v)])];
                v = parent[static_cast<size_t>(v)];
            }
            return v;
        };
        for (int32_t f = 0; f < triangles.elementCount; ++f) {
            const Triangle& t = triangles.elements[f];
            const int32_t a = root(id[static_cast<size_t>(t.i0)]);
            const int32_t b = root(id[static_cast<size_t>(t.i1)]);
            parent[static_cast<size_t>(b)] = a;
            const int32_t c = root(id[static_cast<size_t>(t.i2)]);
            parent[static_cast<size_t>(c)] = a;
        }
        int64_t components = 0;
        std::vector<uint8_t> isRoot(static_cast<size_t>(ids), 0);
        components = 0;
        for (int32_t f = 0; f < triangles.elementCount; ++f) {
            const int32_t r = root(id[static_cast<size_t>(triangles.elements[f].i0)]);
            if (isRoot[static_cast<size_t>(r)] == 0) {
                isRoot[static_cast<size_t>(r)] = 1;
                ++components;
            }
        }
        return components;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool componentsMayOverlap(const VertexList& vertices, const TriangleList& triangles) {
    const int32_t vertexCount = vertices.elementCount;
    // Corners of their own: the pieces are found by position, which a closed
    // mesh is not worth.
    if (static_cast<int64_t>(vertexCount) == 3 * static_cast<int64_t>(triangles.elementCount)) return false;
    try {
        std::vector<int32_t> parent(static_cast<size_t>(vertexCount));
        for (int32_t v = 0; v < vertexCount; ++v) parent[static_cast<size_t>(v)] = v;
        auto root = [&](int32_t v) {
            while (parent[static_cast<size_t>(v)] != v) {
                parent[static_cast<size_t>(v)] = parent[static_cast<size_t>(parent[static_cast<size_t>(v)])];
                v = parent[static_cast<size_t>(v)];
            }
            return v;
        };
        bool joined = true;
        for (int32_t f = 0; f < triangles.elementCount; ++f) {
            const Triangle& t = triangles.elements[f];
            const int32_t a = root(t.i0), b = root(t.i1);
            if (b != a) parent[static_cast<size_t>(b)] = a;
            const int32_t c = root(t.i2);
            if (c != a) parent[static_cast<size_t>(c)] = a;
        }
        int32_t first = -1;
        for (int32_t f = 0; f < triangles.elementCount && joined; ++f) {
            const int32_t r = root(triangles.elements[f].i0);
            if (first < 0) first = r;
            joined = r == first;
        }
        if (joined) return false;
        // Boxes of the pieces, by root; then any two whose insides meet.
        std::vector<int32_t> slot(static_cast<size_t>(vertexCount), -1);
        std::vector<Box> boxes;
        for (int32_t f = 0; f < triangles.elementCount; ++f) {
            const Triangle& t = triangles.elements[f];
            int32_t& s = slot[static_cast<size_t>(root(t.i0))];
            if (s < 0) {
                s = static_cast<int32_t>(boxes.size());
                boxes.push_back(Box{vertices.elements[t.i0], vertices.elements[t.i0]});
            }
            for (int32_t v : {t.i0, t.i1, t.i2}) growBounds(&boxes[static_cast<size_t>(s)], vertices.elements[v]);
        }
        std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.min.x < b.min.x; });
        for (size_t i = 0; i < boxes.size(); ++i) {
            for (size_t j = i + 1; j < boxes.size() && boxes[j].min.x < boxes[i].max.x; ++j) {
                const Box& a = boxes[i];
                const Box& b = boxes[j];
                if (a.min.y < b.max.y && b.min.y < a.max.y && a.min.z < b.max.z && b.min.z < a.max.z) return true;
            }
        }
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool repairChanged(const RepairReport& report) {
    return report.facesRepeated + report.facesDegenerate + report.facesFlipped + report.holesFilled +
               report.overlappingComponents + report.uncertainVoxels > 0;
}

std::string repairSummary(const RepairReport& report) {
    char line[512];
    snprintf(line, sizeof line,
             "welded %lld vertices, dropped %lld repeated and %lld degenerate faces, turned %lld faces, filled %lld "
             "holes (area %g), %lld overlapping components, %lld voxels uncertain",
             static_cast<long long>(report.verticesWelded), static_cast<long long>(report.facesRepeated),
             static_cast<long long>(report.facesDegenerate), static_cast<long long>(report.facesFlipped),
             static_cast<long long>(report.holesFilled), report.holeArea,
             static_cast<long long>(report.overlappingComponents), static_cast<long long>(report.uncertainVoxels));
    return line;
}
