// The reader of JSON from outside: what it accepts, what it refuses, and where the nesting bound
// lies.
#include <gtest/gtest.h>

#include <string>

#include "util/json_read.hpp"

namespace {

using quillet::json_read::Error;
using quillet::json_read::parse;
using quillet::json_read::parse_ordered;

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonRead, AcceptsDocumentsWithinTheBoundAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool accepted;
        bool too_deep;
    };
    const Case cases[] = {
        {R"({"settings": {"rate": 0.5}})", 64, true, false},
        {"42", 1, true, false},
        {R"("text")", 1, true, false},
        {"[]", 1, true, false},
        {nested(64), 64, true, false},
        {nested(65), 64, false, true},
        {R"({"a": {"b": {"c": 1}}})", 3, true, false},
        {R"({"a": {"b": {"c": []}}})", 3, false, true},
        // A million levels: refused at level 65 without reading further.
        {nested(1'000'000), 64, false, true},
        // Too deep and also cut short: the depth is found first.
        {std::string(100, '['), 64, false, true},
        {"", 64, false, false},
        {"[1,]", 64, false, false},
        {R"({"a": 1} trailing)", 64, false, false},
        {"{\"bad\": \"\xff\"}", 64, false, false},
        {std::string(10, '['), 64, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            const auto value = parse(c.text, c.limit);
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(value, nlohmann::json::parse(c.text));
        } catch (const Error& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(e.too_deep, c.too_deep) << e.what();
        }
    }
}

TEST(JsonRead, OrderedReadingKeepsTheKeyOrderAndTheSameBound) {
    const auto value = parse_ordered(R"({"z": 1, "a": {"y": 2, "b": 3}})");
    EXPECT_EQ(value.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_THROW(parse_ordered(nested(65, '[', ']')), Error);
    EXPECT_NO_THROW(parse_ordered(nested(64)));
}

}  // namespace
