/*
 * Runs JSON values through composed checks and compares either the converted value or the
 * refusal's message and key path. The first tests build small checks from the generic parts; the
 * later ones use the ready-made edit and status body schemas. The edit body needs a domain check
 * to be installed, so its fixture puts a stub in place before each test and takes it out
 * afterwards. The stub counts its calls, which lets a test prove that a malformed URL never gets
 * as far as the domain question.
 */
#include "validator/schema.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "validator/request_hook.hpp"
#include "validator/validators.hpp"

using namespace quillet::validator;

namespace {

struct Refusal {
    std::string message;
    std::string key_path;
};

// The refusal of `value` by `check`, or an empty message when it passes.
Refusal refusal(const Check& check, const Json& value) {
    // Only Invalid is caught. Another exception type would escape and fail the test, which is how
    // the Doubler cases prove that foreign errors were turned into refusals.
    try {
        check.validate(value);
        return {};
    } catch (const Invalid& e) {
        return {e.what(), e.key_path()};
    }
}

// A validator of our own: doubles an integer, refuses 13 with a runtime error.
struct Doubler {
    Json validate(const Json& v) const {
        if (v == 13) throw std::runtime_error("unlucky");
        // For text, the comparison with 13 is simply false and get<int>() then throws the JSON
        // library's type error. That gives the tests a second kind of foreign error besides the
        // runtime error.
        return v.get<int>() * 2;
    }
};

TEST(SchemaTest, TypeChecksAndLiterals) {
    struct Case {
        Check check;
        Json value;
        std::string message;
    };
    // The number checks go by JSON type, not by value: 1.5, true and "7" are no integers, and true
    // does not match literal(1). A literal compares text with exact case, so "cfs" fails against
    // "CFS" unless a conversion runs first. A list check reports the refusal of its element, as
    // [1, "2"] shows.
    const std::vector<Case> cases = {
        {text(), "a", ""},
        {text(), 1, "Should be a text"},
        {text(), nullptr, "Should be a text"},
        {integer(), 7, ""},
        {integer(), -7, ""},
        {integer(), 1.5, "Should be an integer"},
        {integer(), true, "Should be an integer"},
        {integer(), "7", "Should be an integer"},
        {map(), Json::object(), ""},
        {map(), Json::array(), "Should be a map"},
        {list_of(integer()), Json::array(), ""},
        {list_of(integer()), Json::array({1, 2}), ""},
        {list_of(integer()), Json::array({1, "2"}), "Should be an integer"},
        {list_of(integer()), Json::object(), "Should be a list"},
        {literal("CFS"), "CFS", ""},
        {literal("CFS"), "cfs", "Should be \"CFS\""},
        {literal(1), true, "Should be 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.check, c.value).message, c.message) << c.value;
}

TEST(SchemaTest, ConversionsChainInOrderAndStopAtTheFirstRefusal) {
    // Blanks are removed at both ends only; the one inside the name stays.
    EXPECT_EQ(strip().validate(" \t\n bob smith \r\n"), "bob smith");
    // No-break space, ideographic space, line separator and a file separator control are blanks.
    EXPECT_EQ(strip().validate("\xc2\xa0\xe3\x80\x80"
                               "b\xc3\xa9\xe2\x80\xa8\x1f"),
              "b\xc3\xa9");
    // Text made only of blanks becomes empty text and is not refused here. Refusing it is left to
    // a Length that runs afterwards.
    EXPECT_EQ(strip().validate("   "), "");
    EXPECT_EQ(upper().validate("cfs-\xc3\xa9"), "CFS-\xc3\xa9");  // ASCII letters only

    // Each check receives the output of the one before, so the order matters. "   " becomes "" and
    // then fails Length with 0 characters; with Length ahead of strip, the three blanks would have
    // passed.
    const Check user = all_of({text(), strip(), Length()});
    EXPECT_EQ(user.validate("  bob "), "bob");
    EXPECT_EQ(refusal(user, "   ").message, "Should have length between 1 and inf");
    EXPECT_EQ(refusal(user, 5).message, "Should be a text");  // text() first: strip never sees it

    // 3 becomes 6 and then 12. A chain that handed the original value to each step would give 6.
    const Check twice = all_of({Doubler(), Doubler()});
    EXPECT_EQ(twice.validate(3), 12);
}

TEST(SchemaTest, AnyValidatorStandsInAndItsOtherErrorsBecomeRefusals) {
    const Check c = Doubler();
    EXPECT_EQ(c.validate(4), 8);
    EXPECT_EQ(refusal(c, 13).message, "unlucky");
    // A JSON type error inside the validator is a refusal too.
    EXPECT_FALSE(refusal(c, "x").message.empty());
}

TEST(SchemaTest, KeysRequiredOptionalAndExtra) {
    const Check inner = keys({required("n", integer())});
    const Check c = keys({required("a", text()), optional("b", inner)});
    EXPECT_EQ(c.validate(Json{{"a", "x"}, {"z", 1}}), (Json{{"a", "x"}}));  // extra dropped
    EXPECT_EQ(c.validate(Json{{"a", "x"}, {"b", {{"n", 1}}}}),
              (Json{{"a", "x"}, {"b", {{"n", 1}}}}));

    struct Case {
        Json value;
        std::string message;
        std::string key_path;
    };
    // The key path joins the keys from the outside in with dots, and is empty when the top value
    // itself is wrong. In the "m" row, the extra key is not what gets refused: the missing "n" is,
    // and it is reported at "b.n", the place where it should have been.
    const std::vector<Case> cases = {
        {Json::array(), "Should be a map", ""},
        {Json::object(), "Required key is missing", "a"},
        {Json{{"a", 1}}, "Should be a text", "a"},
        {Json{{"a", "x"}, {"b", {{"m", 1}}}}, "Required key is missing", "b.n"},
        {Json{{"a", "x"}, {"b", {{"n", "1"}}}}, "Should be an integer", "b.n"},
    };
    for (const auto& k : cases) {
        const auto r = refusal(c, k.value);
        EXPECT_EQ(r.message, k.message) << k.value;
        EXPECT_EQ(r.key_path, k.key_path) << k.value;
    }
    // "a" is valid here, so the refusal can only come from "z", and the path names that extra key.
    const Check strict = keys({required("a", text())}, Extra::refuse);
    const auto r = refusal(strict, Json{{"a", "x"}, {"z", 1}});
    EXPECT_EQ(r.message, "Key is not allowed");
    EXPECT_EQ(r.key_path, "z");
}

// A domain check that signs one file-server URL and counts its calls.
class OneDomain : public DomainSignatureCheck {
  public:
    bool validate(const std::optional<std::string>&, const std::string& value,
                  std::optional<bool> cau, bool fetch) override {
        // Counted before the answer is worked out, so refused URLs count as well.
        ++calls;
        // An empty optional does not equal false. The URL is therefore signed only if the caller
        // passes cau as an explicit false and turns fetch off, so an edit body passes only when
        // its schema asks in just that way.
        return value == "https://files.example" && cau == false && !fetch;
    }
    bool answers_now(const std::optional<std::string>&) const override { return true; }
    int calls = 0;
};

class BodySchemaTest : public ::testing::Test {
  protected:
    void SetUp() override { set_domain_signature_check(domain); }
    // Removes the stub so that a later test does not meet a check left over from this one.
    void TearDown() override { set_domain_signature_check(nullptr); }
    // The fixture keeps its own reference to read the counter. GoogleTest builds a new fixture
    // object for each test, so calls starts at 0 every time.
    std::shared_ptr<OneDomain> domain = std::make_shared<OneDomain>();
};

// The blanks around the user and the lower-case type are deliberate: they are valid input that
// must come back changed, as "bob" and "CFS".
Json good_edit() {
    return {{"cfs_url", "https://files.example"},
            {"fs_path", "/Shared/a.docx"},
            {"user", " bob "},
            {"type", "cfs"},
            {"cookies", {{"sid", "1"}}}};
}

TEST_F(BodySchemaTest, EditBodyIsConvertedAndExtraKeysDropped) {
    Json body = good_edit();
    body["extra"] = "ignored";
    Json expected = good_edit();
    expected["user"] = "bob";
    expected["type"] = "CFS";
    EXPECT_EQ(edit_schema().validate(body), expected);
    // Cookies are optional, and leaving them out must not make the schema add a default.
    body.erase("cookies");
    expected.erase("cookies");
    EXPECT_EQ(edit_schema().validate(body), expected);
}

TEST_F(BodySchemaTest, EditBodyRefusals) {
    struct Case {
        std::string key;
        Json value;  // null: the key is removed
        std::string message;
    };
    const std::vector<Case> cases = {
        {"cfs_url", nullptr, "Required key is missing"},
        {"cfs_url", 1, "Should be a text"},
        {"cfs_url", "https://files.example/", "Should be an URL"},
        {"cfs_url", "http://files.example", "Should be https scheme"},
        {"cfs_url", "https://other.example", "Should be a legitimate Broval domain"},
        {"fs_path", nullptr, "Required key is missing"},
        {"fs_path", "", "Should have length between 1 and inf"},
        {"fs_path", "/Shared//a.docx", "Should not contain characters forbidden for path"},
        {"fs_path", "/Shared/setup.Exe", "Should not have a .Exe extension"},
        {"fs_path", Json::array(), "Should be a text"},
        {"user", nullptr, "Required key is missing"},
        {"user", " \t ", "Should have length between 1 and inf"},
        {"type", "CFSX", "Should be \"CFS\""},
        {"type", nullptr, "Required key is missing"},
        {"cookies", Json::array(), "Should be a map"},
        {"cookies", "sid=1", "Should be a map"},
    };
    for (const auto& c : cases) {
        Json body = good_edit();
        if (c.value.is_null())
            body.erase(c.key);
        else
            body[c.key] = c.value;
        // Each row alters one key of a good body, so both the message and the path must belong to
        // that key.
        const auto r = refusal(edit_schema(), body);
        EXPECT_EQ(r.message, c.message) << c.key << "=" << c.value;
        EXPECT_EQ(r.key_path, c.key);
    }
}

TEST_F(BodySchemaTest, MalformedUrlIsRefusedBeforeAnyDomainCheck) {
    Json body = good_edit();
    body["cfs_url"] = "https://user@files.example";
    EXPECT_EQ(refusal(edit_schema(), body).message, "Should be an URL");
    body["cfs_url"] = "http://files.example";
    EXPECT_EQ(refusal(edit_schema(), body).message, "Should be https scheme");
    // Both bodies above were refused for the form or scheme of their URL, so the domain check was
    // not asked. The good body below then raises the count to 1, which shows that the stub really
    // was installed.
    EXPECT_EQ(domain->calls, 0);
    EXPECT_EQ(refusal(edit_schema(), good_edit()).message, "");
    EXPECT_EQ(domain->calls, 1);
}

TEST(StatusSchemaTest, TokensAreAListOfIntegers) {
    EXPECT_EQ(status_schema().validate(Json{{"tokens", {1, 2}}, {"x", 0}}),
              (Json{{"tokens", {1, 2}}}));
    // An empty list is accepted, while a missing "tokens" key is refused in the first row below.
    EXPECT_EQ(status_schema().validate(Json{{"tokens", Json::array()}}),
              (Json{{"tokens", Json::array()}}));
    const std::vector<std::pair<Json, std::string>> bad = {
        {Json::object(), "Required key is missing"},
        {Json{{"tokens", 1}}, "Should be a list"},
        {Json{{"tokens", {1, "2"}}}, "Should be an integer"},
        {Json{{"tokens", {1.5}}}, "Should be an integer"},
        {Json{{"tokens", {true}}}, "Should be an integer"},
        {Json::array(), "Should be a map"},
    };
    for (const auto& [value, message] : bad)
        EXPECT_EQ(refusal(status_schema(), value).message, message) << value;
}

}  // namespace
