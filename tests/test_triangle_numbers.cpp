// SPDX-License-Identifier: Apache-2.0
// The compact lists of triangle numbers that the parallel build keeps per cell.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "octree/octree.h"

namespace {

struct ListCase {
    const char* name;
    std::vector<int32_t> numbers;
};

std::vector<int32_t> consecutive(int32_t first, int32_t count) {
    std::vector<int32_t> numbers;
    for (int32_t i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
}

std::vector<int32_t> concatenated(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ascending, with gaps of every varint length from one byte up to the largest.
std::vector<int32_t> scattered() {
    std::vector<int32_t> numbers;
    uint32_t state = 12345u;
    int64_t t = 0;
    while (numbers.size() < 5000) {
        state = state * 1664525u + 1013904223u;
        const int64_t gap = 1 + ((state >> 8) & ((1u << (state % 24)) - 1));
        if (t + gap > INT32_MAX) break;
        t += gap;
        numbers.push_back(static_cast<int32_t>(t));
    }
    return numbers;
}

std::vector<ListCase> listCases() {
    return {
        {"empty", {}},
        {"zero", {0}},
        {"largest", {INT32_MAX}},
        {"zero_and_largest", {0, INT32_MAX}},
        {"stretch_from_zero", consecutive(0, 5)},
        {"stretch_to_largest", consecutive(INT32_MAX - 3, 4)},
        {"pair", {7, 8}},
        {"singles", {1, 3, 5, 200, 70000, 1 << 30}},
        // A stretch whose length needs a varint of several bytes.
        {"long_stretch", consecutive(129, 300000)},
        {"stretches_and_singles",
         concatenated(concatenated(concatenated(consecutive(0, 2), {4}), consecutive(6, 130)),
                      concatenated({1000, 1002}, consecutive(1003, 3)))},
        {"scattered", scattered()},
    };
}

void PrintTo(const ListCase& c, std::ostream* out) {
    *out << c.name;
}

class TriangleNumberLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(TriangleNumberLists, ReadBackAsWrittenInMaximalStretches) {
    const std::vector<int32_t>& numbers = GetParam().numbers;
    TriangleNumbers list;
    for (int32_t t : numbers) appendTriangleNumber(&list, t);
    finishTriangleNumbers(&list);
    EXPECT_EQ(list.count, static_cast<int64_t>(numbers.size()));

    std::vector<int64_t> read;
    size_t stretches = 0;
    TriangleNumberReader reader = readTriangleNumbers(list);
    int64_t first = 0, last = 0;
    while (readStretch(&reader, &first, &last)) {
        ASSERT_LE(first, last);
        ASSERT_LE(read.size() + static_cast<size_t>(last - first), numbers.size()) << "more numbers than written";
        // Each stretch is as long as it can be: the number before it is not in the list.
        if (!read.empty()) {
            EXPECT_LT(read.back() + 1, first) << "stretch " << stretches << " continues the last";
        }
        for (int64_t t = first; t <= last; ++t) read.push_back(t);
        ++stretches;
    }
    ASSERT_EQ(read.size(), numbers.size());
    size_t expectedStretches = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(read[i], numbers[i]) << "number " << i;
        if (i == 0 || numbers[i] != numbers[i - 1] + 1) ++expectedStretches;
    }
    EXPECT_EQ(stretches, expectedStretches);
    // At most two varints of five bytes per stretch.
    EXPECT_LE(list.bytes.size(), 10 * expectedStretches);
}

INSTANTIATE_TEST_SUITE_P(Cases, TriangleNumberLists, ::testing::ValuesIn(listCases()),
                         [](const ::testing::TestParamInfo<ListCase>& param) { return std::string(param.param.name); });

}  // namespace
