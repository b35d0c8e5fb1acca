/*
 * Exercises a string-keyed dictionary that ignores case in lookups but remembers how each key was
 * spelled. Every test builds its own dictionaries and shares nothing with the others. Contents are
 * mostly compared as ordered lists of pairs or keys, so a wrong position or spelling fails just as
 * a wrong value does. The equality test is the exception: there neither order nor key case may
 * matter, while the case of values does.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/case_insensitive_dict.hpp"

using quillet::CaseInsensitiveDict;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Goes through the dictionary's own iterators, so a comparison with Pairs checks order and key
// spelling as well as values.
Pairs items(const CaseInsensitiveDict<std::string>& d) {
    return Pairs(d.begin(), d.end());
}

}  // namespace

TEST(CaseInsensitiveDict, KeepsFirstInsertionOrderAndTheKeyAsLastWritten) {
    CaseInsensitiveDict<std::string> d;
    d.set("Content-Type", "text/plain");
    d.set("ETag", "1");
    // Writing through another spelling replaces the value and the spelling but keeps the slot: the
    // entry stays ahead of ETag, and the size below is 3, not 4.
    d["content-TYPE"] = "application/json";
    d.set("X-New", "n");
    EXPECT_EQ(items(d),
              (Pairs{{"content-TYPE", "application/json"}, {"ETag", "1"}, {"X-New", "n"}}));
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.at("CONTENT-type"), "application/json");
    EXPECT_TRUE(d.contains("etag"));

    // Deleting and inserting again moves the key to the end.
    d.erase("ETAG");
    d.set("etag", "2");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"content-TYPE", "X-New", "etag"}));
    EXPECT_EQ(d.lower_items(),
              (Pairs{{"content-type", "application/json"}, {"x-new", "n"}, {"etag", "2"}}));
}

TEST(CaseInsensitiveDict, MissingKeysFailLikeAnyMap) {
    CaseInsensitiveDict<std::string> d{{"A", "1"}};
    EXPECT_THROW(d.at("b"), std::out_of_range);
    EXPECT_THROW(d.erase("b"), std::out_of_range);
    // A miss here neither throws nor inserts the fallback; the size is still 1 at the end.
    EXPECT_EQ(d.get("b", "fallback"), "fallback");
    EXPECT_EQ(d.find("b"), nullptr);
    EXPECT_EQ(d.size(), 1u);
}

TEST(CaseInsensitiveDict, ConstructionFromMapsAndPairsLaterEntriesWin) {
    std::map<std::string, std::string> m{{"Accept", "*/*"}, {"Host", "h"}};
    // The map goes in first and the list after it, so ACCEPT takes over the first slot with its
    // own spelling, and X is appended behind Host.
    CaseInsensitiveDict<std::string> d(m, {{"ACCEPT", "text/html"}, {"X", "y"}});
    EXPECT_EQ(items(d), (Pairs{{"ACCEPT", "text/html"}, {"Host", "h"}, {"X", "y"}}));

    CaseInsensitiveDict<std::string> from_pairs(Pairs{{"a", "1"}, {"A", "2"}});
    EXPECT_EQ(items(from_pairs), (Pairs{{"A", "2"}}));
}

TEST(CaseInsensitiveDict, EqualityComparesLowerCaseKeysAndValuesInAnyOrder) {
    CaseInsensitiveDict<std::string> d{{"Content-Type", "x"}, {"ETag", "1"}};
    struct Case {
        std::map<std::string, std::string> other;
        bool equal;
    };
    const Case cases[] = {
        {{{"etag", "1"}, {"CONTENT-TYPE", "x"}}, true},
        {{{"etag", "1"}, {"content-type", "X"}}, false},  // values keep their case
        {{{"etag", "1"}}, false},
        {{{"etag", "1"}, {"content-type", "x"}, {"extra", ""}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(d == c.other, c.equal);
    EXPECT_TRUE(d == (CaseInsensitiveDict<std::string>{{"etag", "1"}, {"content-type", "x"}}));
    EXPECT_TRUE(d == (Pairs{{"ETAG", "1"}, {"Content-type", "x"}}));
}

TEST(CaseInsensitiveDict, CopiesAreIndependent) {
    CaseInsensitiveDict<std::string> d{{"A", "1"}};
    auto c = d.copy();
    c.set("a", "2");
    c.set("B", "3");
    EXPECT_EQ(d.at("A"), "1");
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(c.at("A"), "2");
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "B"}));
    // A copy's lookups use its own entries, not the original's.
    d.erase("A");
    EXPECT_EQ(c.at("a"), "2");
}

TEST(CaseInsensitiveDict, TextFormReadsLikeAPlainMap) {
    CaseInsensitiveDict<std::string> d{{"Content-Type", "text/plain"}, {"X-Q", "it's"}};
    // The apostrophe in the value comes out with a backslash before it. The int value below is
    // printed without quotes.
    EXPECT_EQ(d.str(), "{'Content-Type': 'text/plain', 'X-Q': 'it\\'s'}");
    CaseInsensitiveDict<int> n{{"Count", 3}};
    EXPECT_EQ(n.str(), "{'Count': 3}");
    EXPECT_EQ(CaseInsensitiveDict<std::string>().str(), "{}");
}
