/*
 * Checks the message formatter by pairing finished results with the expected text in tables: the
 * calls run while a table is built, and a loop then compares each pair. One test covers templates
 * that format; the other covers broken templates, which must give back a text and not throw.
 */
#include <gtest/gtest.h>

#include "log/format.hpp"

using quillet::log::arg;
using quillet::log::safe_format;

TEST(SafeFormat, FormatsPositionalNumberedNamedAndRepr) {
    struct Case {
        std::string got, want;
    };
    // Some rows pin exact details: 0.125 is halfway between 0.12 and 0.13 and comes out as the
    // even 0.12, and 1.0 keeps its ".0".
    const Case cases[] = {
        {safe_format("Editing: {!r}, {}", "a.docx", "bob"), "Editing: 'a.docx', bob"},
        {safe_format("{1} before {0}", 1, 2), "2 before 1"},
        {safe_format("{0!r} and {0}", "x"), "'x' and x"},
        {safe_format("Tracking: {body}", arg("body", "{...}")), "Tracking: {...}"},
        {safe_format("{{literal}} {}", 5), "{literal} 5"},
        {safe_format("no fields"), "no fields"},
        {safe_format("{!r}", "it's\n"), "'it\\'s\\n'"},
        {safe_format("{} {} {}", true, nullptr, 1.5), "True None 1.5"},
        {safe_format("after {wait} seconds", arg("wait", 1.0)), "after 1.0 seconds"},
        {safe_format("{:>4}|{:.2f}", 7, 0.125), "   7|0.12"},
        {safe_format("%s text", 3), "%s text"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A failed call returns the template unchanged, then ": unable to format: " and the reason, so the
// log line still shows what was meant. Width 9999 is accepted while 711111111 is refused before
// any padding is built.
TEST(SafeFormat, FailuresKeepTheTemplateAndSayWhy) {
    const std::pair<std::string, std::string> cases[] = {
        {safe_format("{name} missing"), "{name} missing: unable to format: 'name'"},
        {safe_format("{} {}", 1),
         "{} {}: unable to format: Replacement index 1 out of range for positional args tuple"},
        {safe_format("open {", 1), "open {: unable to format: expected '}' before end of string"},
        {safe_format("close }"), "close }: unable to format: Single '}' encountered in format string"},
        {safe_format("{11111111111111111111111}", 1),
         "{11111111111111111111111}: unable to format: Replacement index 11111111111111111111111 out "
         "of range for positional args tuple"},
        {safe_format("{:711111111}|{:.99999f}", 1, 0.5),
         "{:711111111}|{:.99999f}: unable to format: Invalid format specifier: width or precision too "
         "large"},
        {safe_format("{:9999}", 1).size() == 9999 ? "fits" : "no", "fits"},
        {safe_format("{0} {}", 1, 2),
         "{0} {}: unable to format: cannot switch from manual to automatic field numbering"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
