// SPDX-License-Identifier: Apache-2.0
// The batch mode's manifest lines: flat JSON objects read member by member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/batch.h"

namespace {

// Members as "name=kind:text", arrays as kind:[a|b].
std::string spelled(const std::vector<JsonMember>& members) {
    // The whole member list becomes one string, so a row checks names, kinds, texts and order in a
    // single comparison: a number 1 and an empty array give "a=n:1 b=a:[]".
    std::string text;
    for (const JsonMember& m : members) {
        const JsonValue& v = m.value;
        // Indexed by the numeric value of the kind, so these letters must follow the values of
        // JsonValue::Kind; j is a nested value kept as JSON text.
        static const char* const kinds[] = {"s", "n", "b", "0", "a", "j"};
        text += (text.empty() ? "" : " ") + m.name + "=" + kinds[static_cast<int>(v.kind)] + ":";
        if (v.kind == JsonValue::Kind::array) {
            text += "[";
            // Elements are written without their kind: [1] and ["1"] would be spelled alike.
            for (size_t i = 0; i < v.elements.size(); ++i) text += (i ? "|" : "") + v.elements[i].text;
            text += "]";
        } else {
            text += v.text;
        }
    }
    return text;
}

}  // namespace

TEST(Manifest, LinesAsMembers) {
    struct Row {
        const char* line;
        const char* members;  // null: refused
    };
    const Row rows[] = {
        {R"({"input": "a.obj", "output": "a.grid", "depth": 7})", "input=s:a.obj output=s:a.grid depth=n:7"},
        {R"(  {"voxel_size":[0.5,1e-3,-2.5E+2],"compress":true,"x":null}  )",
         "voxel_size=a:[0.5|1e-3|-2.5E+2] compress=b:true x=0:"},
        {R"({})", ""},
        {R"({"path": "a\"b\\c\/d\n\u00e9\ud83d\ude00"})", "path=s:a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"},
        {R"({"type": "f32", "bounds": []})", "type=s:f32 bounds=a:[]"},
        {R"({"depth": 07})", nullptr},
        {R"({"depth": 1.})", nullptr},
        {R"({"depth": +1})", nullptr},
        // A nested value is kept as its JSON text, numbers as written.
        {R"({"a": {"b": 1.50, "c": [true, null, "é"]}})", "a=j:{\"b\":1.50,\"c\":[true,null,\"\xc3\xa9\"]}"},
        {R"({"a": [[1]], "b": 2})", "a=j:[[1]] b=n:2"},
        {R"({"a": [1, {"x": []}, [3], 4], "b": {}})", "a=j:[1,{\"x\":[]},[3],4] b=j:{}"},
        {R"({"a": {"b": 1}, "a": 2})", nullptr},
        {R"({"a": 1,})", nullptr},
        {R"({"a": 1} x)", nullptr},
        {R"({"a": 1, "a": 2})", nullptr},
        {R"({"a": "\ud83d"})", nullptr},
        {R"({"a": "\u0000"})", nullptr},
        {R"({"a": "tab	inside"})", nullptr},
        {R"({"a" 1})", nullptr},
        {R"({a: 1})", nullptr},
        {R"({"a": tru})", nullptr},
        {R"({"a": "open)", nullptr},
        {R"(["a"])", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<JsonMember> members;
        std::string error;
        const bool read = parseJsonObject(row.line, &members, &error);
        EXPECT_EQ(read, row.members != nullptr) << error;
        // The null test also guards the comparison below, since a std::string must not be compared
        // with a null pointer.
        if (read && row.members != nullptr) {
            EXPECT_EQ(spelled(members), row.members);
        }
        if (!read) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(Manifest, RefusalsSayWhy) {
    // The second text is a fragment looked for anywhere in the message, so the wording around it
    // may change. In the second row the repeated a stands on either side of a nested object.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"a": 1, "a": 2})", "a member given twice"},
        {R"({"a": {"b": {"b": 1}}, "a": 2})", "a member given twice"},
        {R"(["a"])", "not a JSON object"},
        {R"({"a": "\u0000"})", "a NUL character"},
        {"{\"a\": \"\xff\"}", "invalid"},  // not UTF-8
        {R"({"a": tru})", "parse error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        std::vector<JsonMember> members;
        std::string error;
        EXPECT_FALSE(parseJsonObject(row.first, &members, &error));
        EXPECT_NE(error.find(row.second), std::string::npos) << error;
    }
}

TEST(Manifest, StringsWrittenAsJson) {
    const std::pair<const char*, const char*> rows[] = {
        {"plain/path.obj", R"("plain/path.obj")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nand\ttab\x01", R"("line\nand\ttab\u0001")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(jsonString(row.first), row.second);
        // And read back as they were.
        std::vector<JsonMember> members;
        std::string error;
        // A failed read must end the test here, because members[0] below needs at least one
        // member.
        ASSERT_TRUE(parseJsonObject(std::string("{\"s\": ") + row.second + "}", &members, &error)) << error;
        EXPECT_EQ(members[0].value.text, row.first);
    }
}

// Bytes of no UTF-8 sequence (a line of Latin-1, cut sequences, overlong
// forms, surrogates) are no JSON text: each becomes U+FFFD, and the result
// line of a manifest line that holds them, refused with the parse error
// that quotes them, is JSON still.
TEST(Manifest, MalformedUtf8WrittenAsReplacement) {
    const std::pair<const char*, const char*> rows[] = {
        {"caf\xe9", R"("caf\ufffd")"},
        {"\xc3", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf0\x9f\x98\x80 ok", "\"\xf0\x9f\x98\x80 ok\""},
    };
    for (const auto& row : rows) EXPECT_EQ(jsonString(row.first), row.second);
    std::string record;
    const std::string refusal = readManifestLine("{\xa0\xa0 \"input\": \"a.obj\", \"output\": \"a.npy\", \"depth\": 5}", 7, &record);
    EXPECT_NE(refusal.find("line 7 of the manifest: parse error"), std::string::npos) << refusal;
    std::vector<JsonMember> members;
    std::string error;
    ASSERT_TRUE(parseJsonObject(record, &members, &error)) << error << "\n" << record;
    ASSERT_GE(members.size(), 4u);
    EXPECT_EQ(members[2].value.text, "refused");
    EXPECT_NE(members[3].value.text.find("last read: '{\xef\xbf\xbd'"), std::string::npos) << members[3].value.text;
}
