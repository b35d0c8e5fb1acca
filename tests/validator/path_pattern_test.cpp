// The invalid-path pattern against the plain form of its rules, and the cost of searching it.
#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

#include "validator/patterns.hpp"
#include "validator/validators.hpp"

using namespace quillet::validator;

namespace {

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct ContextFree {
    void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

Code compile(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    EXPECT_TRUE(c) << pattern;
    return c;
}

// pcre2_match's answer for `s` (>= 0 a match, NOMATCH, or an error such as the match limit).
int search(const pcre2_code* code, const std::string& s, uint32_t match_limit = 0) {
    const std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create_from_pattern(code, nullptr));
    const std::unique_ptr<pcre2_match_context, ContextFree> ctx(
        pcre2_match_context_create(nullptr));
    if (match_limit) pcre2_set_match_limit(ctx.get(), match_limit);
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(),
                       ctx.get());
}

// The rules tried from every character of the path.
constexpr const char* PLAIN_RULES =
    R"RE((/+(/|$))|(\.+(/|$))|(\s+(/|$))|([":<>|*?\\]+[^/]*(/|$)))RE";

TEST(PathPatternTest, RefusesExactlyWhatThePlainRulesRefuse) {
    const Code plain = compile(PLAIN_RULES);
    const std::vector<std::string> alphabet = {"/", ".", " ", "a", "?", "\n", "\xc2\xa0"};
    std::vector<std::string> level = {""};
    size_t compared = 0;
    for (int len = 0; len <= 5; ++len) {
        std::vector<std::string> next;
        for (const auto& s : level) {
            // Control characters are refused anywhere besides the rules.
            const bool refused =
                search(plain.get(), s) >= 0 || s.find('\n') != std::string::npos;
            bool ours = false;
            try {
                Path().validate(s);
            } catch (const Invalid&) {
                ours = true;
            }
            ASSERT_EQ(ours, refused) << "'" << s << "'";
            ++compared;
            for (const auto& c : alphabet) next.push_back(s + c);
        }
        level = std::move(next);
    }
    EXPECT_GT(compared, 10000u);
}

// Pattern steps taken by a search of `s`: the number of items tried, counted through automatic
// callouts, so cost is measured without a clock.
size_t steps(const char* pattern, const std::string& s) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_AUTO_CALLOUT, &error, &offset,
                                  nullptr));
    EXPECT_TRUE(code);
    const std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const std::unique_ptr<pcre2_match_context, ContextFree> ctx(
        pcre2_match_context_create(nullptr));
    size_t count = 0;
    pcre2_set_callout(
        ctx.get(),
        [](pcre2_callout_block*, void* data) {
            ++*static_cast<size_t*>(data);
            return 0;
        },
        &count);
    EXPECT_EQ(pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                          md.get(), ctx.get()),
              PCRE2_ERROR_NOMATCH);
    return count;
}

TEST(PathPatternTest, SearchingALongRunCostsStepsInProportionToItsLength) {
    // A run of blanks, tabs or dots that no slash follows: tried from each of its characters the
    // search would take about n * n / 2 steps.
    constexpr size_t n = 2000;
    for (const char c : {' ', '.', '\t'}) {
        const std::string s = "/a" + std::string(n, c) + "x";
        EXPECT_LT(steps(RE_INVALID_PATH_PATTERN, s), 100 * n) << int(c);
    }
    EXPECT_GT(steps(PLAIN_RULES, "/a" + std::string(n, ' ') + "x"),
              100 * n);  // the measure can tell
}

}  // namespace
