// The MIME table used for upload Content-Types.
#include <gtest/gtest.h>

#include <string>

#include "api/mime.hpp"
#include "support/test_support.hpp"

using quillet::api::MimeTable;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

struct MimeCase {
    const char* path;
    const char* type;
};

constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Two tests run this table, one through the system's table and one with no file to read, so a row
// belongs here only if both give the same type. A type that depends on the machine's own file
// would break the first.
const MimeCase kCommonCases[] = {
    {"/docs/report.docx", kDocx},
    {"/docs/Budget 2024.xlsx", kXlsx},
    {"/scan.pdf", "application/pdf"},
    {"/notes.txt", "text/plain"},
    {"/REPORT.DOCX", kDocx},  // the extension's case does not matter
    {"/archive.tar.unknownext", "application/octet-stream"},
    {"/no-extension", "application/octet-stream"},
    {"/.profile", "application/octet-stream"},         // a leading dot is part of the name
    {"/folder.d/readme", "application/octet-stream"},  // a dot in a folder name is not it
    {"/ends-with-dot.", "application/octet-stream"},
    {"", "application/octet-stream"},
};

TEST(MimeTable, SystemTableKnowsCommonOfficeAndTextTypes) {
    for (const auto& c : kCommonCases)
        EXPECT_EQ(quillet::api::guess_mime_type(c.path), c.type) << c.path;
}

// A file that cannot be found is no error: from_file still returns a table, and its built-in
// entries answer.
TEST(MimeTable, BuiltInEntriesServeWhenTheSystemFileIsMissing) {
    TempDir dir;
    MimeTable table = MimeTable::from_file((dir / "missing.types").string());
    for (const auto& c : kCommonCases) EXPECT_EQ(table.guess_type(c.path), c.type) << c.path;
    EXPECT_EQ(table.guess_type("/clip.mp4"), "video/mp4");
    EXPECT_EQ(table.guess_type("/slides.pptx"),
              "application/vnd.openxmlformats-officedocument.presentationml.presentation");
}

// Both "application/x-first" and "application/x-second" claim "foo", and the later line wins,
// while "bar" stays with the first. Text after "#" is dropped, so "baz" gets no type and the docx
// in the comment line leaves the built-in entry alone.
TEST(MimeTable, FileEntriesOverrideBuiltInsAndLaterLinesWin) {
    TempDir dir;
    write_file(dir / "mime.types",
               "# comment line with docx in it\n"
               "\n"
               "application/x-first\tfoo bar   # trailing comment baz\n"
               "text/x-custom-text\t\ttxt\n"
               "application/x-second foo\n"
               "type/only-no-extensions\n");
    MimeTable table = MimeTable::from_file((dir / "mime.types").string());
    EXPECT_EQ(table.guess_type("/a.foo"), "application/x-second");
    EXPECT_EQ(table.guess_type("/a.bar"), "application/x-first");
    EXPECT_EQ(table.guess_type("/a.baz"), "application/octet-stream");
    EXPECT_EQ(table.guess_type("/a.txt"), "text/x-custom-text");
    EXPECT_EQ(table.guess_type("/a.docx"), kDocx);
    // The lookup takes the extension with its dot and in capitals. Where nothing is known it
    // returns nullopt, and the fallback to application/octet-stream belongs to guess_type.
    EXPECT_EQ(table.type_for_extension(".BAR"), "application/x-first");
    EXPECT_EQ(table.type_for_extension("only-no-extensions"), std::nullopt);
}

TEST(MimeTable, PathExtension) {
    // The text after the last dot comes back with its case unchanged, so "d.Tar.GZ" gives "GZ";
    // folding the case is left to the lookup.
    EXPECT_EQ(quillet::api::path_extension("/a/b.c/d.Tar.GZ"), "GZ");
    EXPECT_EQ(quillet::api::path_extension("/a/..hidden.txt"), "txt");
    // Leading dots belong to the name, however many there are, so a name made of dots has no
    // extension.
    EXPECT_EQ(quillet::api::path_extension("/a/..."), "");
    EXPECT_EQ(quillet::api::path_extension("plain.md"), "md");
}

}  // namespace
