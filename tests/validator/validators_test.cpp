/*
 * Feeds tables of texts to the single validators for length, URL, path, file extension, control
 * characters and domain, and compares the refusal message of each row with the expected one. A
 * shared helper turns a pass into an empty message and also checks that the value came back
 * unchanged. The domain validator asks an installed check, so its tests put in a recording fake
 * and remove it after each test. The recorded calls show which origin and options the validator
 * handed on.
 */
#include "validator/validators.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quillet::validator;

namespace {

// The message of the refusal of `value` by `v`, or "" when it passes (and comes back unchanged).
template <class V>
std::string refusal(const V& v, const Json& value) {
    try {
        const Json out = v.validate(value);
        // None of the validators tested here converts its input, so a value that passes must come
        // out equal to what went in. A difference fails the test even though the message returned
        // is empty.
        EXPECT_EQ(out, value);
        return "";
    } catch (const Invalid& e) {
        // Only Invalid counts as a refusal; any other exception leaves the helper and fails the
        // test.
        return e.what();
    }
}

struct Case {
    std::string value;
    std::string message;  // "" when the value passes
};

TEST(LengthTest, CountsCodePointsAgainstTheBounds) {
    // The default bounds are 1 and no upper limit, and Length(0) is what lets empty text through.
    // For broken text, "\xc3\xa9\xa9" counts as 2: one letter in two bytes and one stray byte. The
    // cut-off "\xe2\x82" also counts as 2, since its bytes do not form a whole character.
    const std::vector<std::tuple<Length, std::string, std::string>> cases = {
        {Length(), "", "Should have length between 1 and inf"},
        {Length(), "a", ""},
        {Length(), std::string(100000, 'x'), ""},
        {Length(1, 1), "\xc3\xa9", ""},  // one code point in two bytes
        {Length(1, 1), "\xc3\xa9\xc3\xa9", "Should have length between 1 and 1"},
        {Length(1, 1), "\xf0\x9f\x98\x80", ""},  // above U+FFFF
        {Length(2, 3), "a", "Should have length between 2 and 3"},
        {Length(2, 3), "abc", ""},
        {Length(2, 3), "abcd", "Should have length between 2 and 3"},
        {Length(0), "", ""},
        // Bytes that are not UTF-8 count one each, stray continuation bytes included.
        {Length(), "\xbf", ""},
        {Length(1, 1), "\x80\x80", "Should have length between 1 and 1"},
        {Length(1, 2), "\xc3\xa9\xa9", ""},
        {Length(2, 2), "\xe2\x82", "Should have length between 2 and 2"},
    };
    for (const auto& [v, value, message] : cases) EXPECT_EQ(refusal(v, value), message) << value;
}

TEST(UrlTest, AcceptsOnlySchemeHostAndPort) {
    const std::string not_url = "Should be an URL";
    // The form is judged before the scheme, so only a well-formed URL can get the https message.
    // Even a bare trailing slash breaks the form, as do user names, bracketed addresses and a
    // colon without a numeric port. The scheme is compared without regard to case, and a host of
    // 10000 letters passes because length is not limited here.
    const std::vector<Case> cases = {
        {"https://broval.example", ""},
        {"HTTPS://Broval.EXAMPLE:8443", ""},
        {"https://broval.example.",
         ""},                           // a trailing dot is still a host; the domain check decides
        {"https://a%2Eb.example", ""},  // so are percent escapes
        {"https://b\xc3\xbc"
         "cher.example",
         ""},
        {"https://" + std::string(10000, 'a') + ".example", ""},
        {"https://broval.example/", not_url},
        {"https://broval.example/edit", not_url},
        {"https://broval.example?x=1", not_url},
        {"https://broval.example#top", not_url},
        {"https://user@broval.example", not_url},
        {"https://user:pw@broval.example", not_url},
        {"https://broval.example:", not_url},
        {"https://broval.example:84a", not_url},
        {"https://broval.example:8443/", not_url},
        {"https://[::1]", not_url},
        {"https://[::1]:443", not_url},
        {"https://", not_url},
        {"https:/broval.example", not_url},
        {"broval.example", not_url},
        {"", not_url},
        {" https://broval.example", not_url},
        {"https://broval.example\n", not_url},
        {"https://bro val.example", not_url},
        {"https://bro\xc2\xa0val.example", not_url},  // a no-break space is white space too
        {"https://bro\xff"
         "val.example",
         not_url},  // not UTF-8
        {"http://broval.example", "Should be https scheme"},
        {"ftp://broval.example:21", "Should be https scheme"},
        {"https_x://broval.example", "Should be https scheme"},
    };
    const Url url("https");
    for (const auto& c : cases) EXPECT_EQ(refusal(url, c.value), c.message) << c.value;
}

TEST(UrlTest, WithoutSchemeAnySchemePassesAndNonTextIsRefused) {
    // The same scheme would be refused by Url("https"). Without a scheme argument only the form
    // counts, so the trailing slash in the next check is still refused.
    EXPECT_EQ(refusal(Url(), "ftp://host:21"), "");
    EXPECT_EQ(refusal(Url(), "ftp://host/"), "Should be an URL");
    // The scheme given to the constructor may be in any case as well.
    EXPECT_EQ(refusal(Url("HTTPS"), "https://host"), "");
    // A number gets the text message and not the URL one, so the type is tested first.
    EXPECT_EQ(refusal(Url("https"), 42), "Should be a text");
}

TEST(PathTest, RefusesEachInvalidPathRule) {
    // One message serves every path rule, so a row shows that a path is refused but not which rule
    // did it.
    const std::string bad = "Should not contain characters forbidden for path";
    // Dots and blanks are judged by their place: at the start or inside a name they pass, but
    // before a slash or at the end of the path they are refused. That also covers "." and "..".
    // Empty names and a final slash are refused too. The row with the NUL gives its length, 6 + 8
    // + 1 + 4 = 19, because a string built from the bare literal would stop at the NUL and test
    // only "/docs/evil.exe".
    std::vector<Case> cases = {
        {"/Shared/a.docx", ""},
        {"Shared/a.docx", ""},
        {"/.hidden/.a.docx", ""},    // leading dots
        {"/ Shared/ a b.docx", ""},  // leading and inner blanks
        {"/Shared/\xc3\xa9t\xc3\xa9.docx", ""},
        {"/Shared/a\xe2\x80\xa6/b.docx", ""},  // an ellipsis is not a dot
        {"/Shared//a.docx", bad},
        {"//", bad},
        {"/", bad},
        {"/Shared/a.docx/", bad},
        {"/Shared/dir./a.docx", bad},
        {"/Shared/../a.docx", bad},
        {"/Shared/./a.docx", bad},
        {"/Shared/a.", bad},
        {"/Shared/dir /a.docx", bad},
        {"/Shared/dir\t/a.docx", bad},
        {"/Shared/dir\xc2\xa0/a.docx", bad},  // no-break space before a slash
        {"/Shared/a.docx ", bad},
        {"/Shared/a.docx\n", bad},
        {"/Shared/a\xff.docx", bad},  // not UTF-8
        // Control characters, NUL first: a name cut at it is not the name that was checked.
        {std::string("/docs/evil.exe\0.txt", 19), bad},
        {"/docs/a\x01b.txt", bad},
        {"/docs/a\x1f.txt", bad},
        {"/docs/a\x7f.txt", bad},
        {"/docs\r/a.txt", bad},
    };
    // Adds two rows for each of the eight characters, one with it in the file name and one in a
    // folder name, so a check of the last name alone would not be enough.
    for (const char c : std::string("\":<>|*?\\")) {
        cases.push_back({"/Shared/a" + std::string(1, c) + ".docx", bad});
        cases.push_back({"/Sh" + std::string(1, c) + "ared/a.docx", bad});
    }
    for (const auto& c : cases) EXPECT_EQ(refusal(Path(), c.value), c.message) << c.value;
}

TEST(FileExtensionTest, RefusesABlockedLastExtensionNamingItAsWritten) {
    // Only what follows the last dot of the last name counts: "a.exe.txt" and "a.exe/b.doc" pass,
    // while "a.tar.gz" is refused for .gz. A name without a dot, such as "exe", has no extension,
    // but ".sh" does. The message repeats the spelling of the value, not that of the list. Broken
    // UTF-8 earlier in the name does not hide a blocked extension.
    const std::vector<Case> cases = {
        {"/Shared/a.docx", ""},
        {"/Shared/a.exe.txt", ""},
        {"/Shared/a.gz.txt", ""},
        {"/Shared/exe", ""},
        {"/Shared/a.pyc", ""},
        {"/Shared/a.xzip", ""},
        {"/Shared/a.exe/b.doc", ""},
        {"/Shared/a.\xc5\xbfh", ""},  // a long s is not an s
        {"/Shared/\xff.exe", "Should not have a .exe extension"},
        {"/Shared/setup.Exe", "Should not have a .Exe extension"},
        {"/Shared/a.tar.gz", "Should not have a .gz extension"},
        {"/Shared/a.TARZ", "Should not have a .TARZ extension"},
        {"/Shared/a.tarZ", "Should not have a .tarZ extension"},
        {"/Shared/a.zipx", "Should not have a .zipx extension"},
        {"/Shared/a.Z", "Should not have a .Z extension"},
        {".sh", "Should not have a .sh extension"},
        {"/Shared/a..bat", "Should not have a .bat extension"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(FileExtension(), c.value), c.message) << c.value;
}

TEST(FileExtensionTest, RefusesTheTypesThatLinuxDesktopsRunWhenOpened) {
    // The last two rows pass although they contain a listed word: one ends in .txt and the other
    // has no dot.
    const std::vector<Case> cases = {
        {"/Shared/app.desktop", "Should not have a .desktop extension"},
        {"/Shared/Tool.AppImage", "Should not have a .AppImage extension"},
        {"/Shared/a.flatpakref", "Should not have a .flatpakref extension"},
        {"/Shared/pkg.deb", "Should not have a .deb extension"},
        {"/Shared/pkg.RPM", "Should not have a .RPM extension"},
        {"/Shared/installer.run", "Should not have a .run extension"},
        {"/Shared/a.desktop.txt", ""},
        {"/Shared/desktop", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(FileExtension(), c.value), c.message) << c.value;
}

TEST(NoControlTest, RefusesControlCharactersInNames) {
    // The NUL row gives its length, 5 + 1 + 3 = 9, so that the text is not cut at the NUL.
    // Accented letters pass, so bytes above 0x7f do not count as control characters; DEL, 0x7f
    // itself, does.
    const std::vector<Case> cases = {
        {"alice", ""},
        {"J\xc3\xa9r\xc3\xb4me O'Brien", ""},
        {std::string("alice\0bob", 9), "Should not contain control characters"},
        {"al\tice", "Should not contain control characters"},
        {"alice\x7f", "Should not contain control characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(NoControl(), c.value), c.message) << c.value;
}

TEST(FileExtensionTest, RefusesEveryListedExtensionInAnyCase) {
    // The words are split at blanks, so each piece of the literal must end with one; otherwise its
    // last word would merge with the first word of the next piece.
    const std::string list =
        "7z a ace action afa alz apk app application ar arj b1 ba bat bh bin bz2 cab cfs cmd com "
        "command cpio cpl cpt csh dar dd dgc dhtml dmg ear ecc exe gadget gz hki hta htm html ice "
        "inf inf1 ins inx ipa iso isu jar job js jse kgb ksh lha lnk lz lzh lzma lzo mar msc msh "
        "msh1 msh1xml msh2 msh2xml mshxml msi msp mst osx out paf paq6 paq7 paq8 par par2 partimg "
        "pea php pif pim pit pkg pl prg ps1 ps1xml ps2 ps2xml psc1 psc2 psm1 py qda rar rb reg rev "
        "rgs rk run rz s7z scf scr sct sea sen sfark sh shar shb shs shtml sit sitx sqx swf tar "
        "tarbz2 targz tarlzma tarZ tbz2 tgz tlz u3p uca uha url vb vbe vbs vbscript war wim "
        "workflow ws wsc wsf wsh xar xhtml xp3 xz yz1 z zip zipx zoo zpaq zt zz";
    std::istringstream in(list);
    std::string ext;
    while (in >> ext) {
        std::string upper = ext;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Every word is tried three ways. For "7z" these are "/d/f.7z" and "/d/f.7Z", both refused
        // in their own spelling, and "/d/f.7zq", which must pass.
        EXPECT_EQ(refusal(FileExtension(), "/d/f." + ext),
                  "Should not have a ." + ext + " extension");
        EXPECT_EQ(refusal(FileExtension(), "/d/f." + upper),
                  "Should not have a ." + upper + " extension");
        // This holds only while no listed extension equals another one with a "q" added, so keep
        // that in mind when the list grows.
        EXPECT_EQ(refusal(FileExtension(), "/d/f." + ext + "q"), "") << ext;  // only whole names
    }
}

// A domain check that answers from a set of signed values and records its calls.
class FakeDomainCheck : public DomainSignatureCheck {
  public:
    struct Call {
        std::optional<std::string> origin;
        std::string value;
        std::optional<bool> cau;
        bool fetch;
    };
    bool validate(const std::optional<std::string>& origin, const std::string& value,
                  std::optional<bool> cau, bool fetch) override {
        // Guards the list of calls, should validate be entered from more than one thread.
        std::lock_guard g(m);
        // Recorded before the throw below, so a call that fails still appears in the list.
        calls.push_back({origin, value, cau, fetch});
        if (value == "https://throws.example") throw std::runtime_error("storage failed");
        return value == "https://signed.example";
    }
    bool answers_now(const std::optional<std::string>&) const override { return true; }
    std::mutex m;
    std::vector<Call> calls;
};

class BrovalDomainTest : public ::testing::Test {
  protected:
    // Removes the fake after each test, even one that stopped at a failed ASSERT.
    void TearDown() override { set_domain_signature_check(nullptr); }
};

TEST_F(BrovalDomainTest, WithoutAnInstalledCheckEveryDomainIsRefused) {
    // Set explicitly so that the result does not depend on what ran before. The URL is one that
    // the fake would sign, so the refusal comes from the missing check alone.
    set_domain_signature_check(nullptr);
    EXPECT_EQ(refusal(BrovalDomain(), "https://signed.example"),
              "Should be a legitimate Broval domain");
}

TEST_F(BrovalDomainTest, PassesTheCheckOptionsAndTheRequestOrigin) {
    // The test keeps its own reference, through which it reads the recorded calls at the end.
    auto fake = std::make_shared<FakeDomainCheck>();
    set_domain_signature_check(fake);
    EXPECT_EQ(refusal(BrovalDomain(), "https://signed.example"), "");
    {
        // The origin applies while this object lives. The call before the block must record no
        // origin, and the closing brace must clear it again.
        const RequestOriginScope scope("https://page.example");
        EXPECT_EQ(refusal(BrovalDomain(false, false), "https://other.example"),
                  "Should be a legitimate Broval domain");
        // The fake throws a runtime error for this URL. The validator must turn it into the
        // ordinary domain refusal, because the helper would not catch anything else.
        EXPECT_EQ(refusal(BrovalDomain(true, true), "https://throws.example"),
                  "Should be a legitimate Broval domain");
    }
    EXPECT_FALSE(RequestOriginScope::current());
    // An ASSERT, not an EXPECT, because the lines below index the list and would read past its end
    // if calls were missing.
    ASSERT_EQ(fake->calls.size(), 3u);
    EXPECT_EQ(fake->calls[0].origin, std::nullopt);
    // With no arguments, cau stays empty and fetch is on. An empty cau differs from an explicit
    // false, which the second call records.
    EXPECT_EQ(fake->calls[0].cau, std::nullopt);
    EXPECT_TRUE(fake->calls[0].fetch);
    EXPECT_EQ(fake->calls[1].origin, "https://page.example");
    EXPECT_EQ(fake->calls[1].value, "https://other.example");
    EXPECT_EQ(fake->calls[1].cau, std::optional<bool>(false));
    EXPECT_FALSE(fake->calls[1].fetch);
    EXPECT_EQ(fake->calls[2].cau, std::optional<bool>(true));
}

}  // namespace
