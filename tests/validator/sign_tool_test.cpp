// The signing tool, run as a program; its documents are checked by the service's own check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/bus.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "validator/domain_signature.hpp"
#include "validator/signed_subject.hpp"

using namespace quillet;
using namespace quillet::validator;
using quillet::testing::ChildProcess;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run run_tool(const std::vector<std::string>& args, const TempDir& capture) {
    std::vector<std::string> argv{QUILLET_SIGN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {}, capture.str());
    // The wait is limited to 60 seconds. If it yields no exit status, -1 stands in, which matches
    // none of the statuses expected below (0, 1 and 2), so the test fails instead of hanging.
    const auto status = child.wait(std::chrono::seconds(60));
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

class SignTool : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Makes a key pair with the tool.
    void generate() {
        // The helper returns void because GoogleTest's ASSERT macros can only be used in functions
        // that return nothing.
        const auto r = run_tool({"--generate-key", path("key.pem"), path("pub.pem")}, capture);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    TempDir dir;
    // Kept apart from dir, so that what the child process captures does not mix with the files
    // that the tests look for.
    TempDir capture;
};

}  // namespace

TEST_F(SignTool, GeneratedKeysSignDocumentsTheServiceAccepts) {
    generate();
    struct stat st {};
    ASSERT_EQ(::stat(path("key.pem").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must let the owner read and write the
    // private key and give nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pub = read_file(dir / "pub.pem");
    EXPECT_NO_THROW(DomainPublicKey{pub});
    // The public half derived from the private file must match pub.pem character for character, so
    // the two files belong to one pair.
    EXPECT_EQ(DomainPrivateKey(read_file(dir / "key.pem")).public_pem(), pub);

    // Keys in an unusual order, non-ASCII text, a character above U+FFFF, a slash.
    const std::string subject_text =
        "{\"expiration\": 4102444800, \"url\": \"caf\xc3\xa9.test\", \"accessUrl\": "
        "\"a/b\xf0\x9f\x98\x80\", \"mobileUrl\": \"m.test\"}";
    write_file(dir / "subject.json", subject_text);

    const auto to_file =
        run_tool({"-o", path("signed.json"), path("key.pem"), path("subject.json")}, capture);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const auto doc = OrderedJson::parse(read_file(dir / "signed.json"));
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "signature");
    EXPECT_EQ(doc["subject"], OrderedJson::parse(subject_text));
    // Sorted keys would put "accessUrl" first. Finding "expiration" in front shows that the
    // arrival order survived, and the signed bytes depend on that order.
    EXPECT_EQ(doc["subject"].begin().key(), "expiration");

    EngineBus bus;
    DomainSignatureOptions options;
    options.public_key_pem = pub;
    DomainSignature service(bus, "updates.test", options);
    // The time passed, 1700000000, is smaller than the subject's expiration of 4102444800. Using
    // fixed numbers keeps the case the same from run to run.
    EXPECT_TRUE(service.check_signature(doc["signature"], doc["subject"], 1'700'000'000));

    // Standard output carries the same kind of document; ECDSA signatures differ each time.
    const auto to_stdout = run_tool({path("key.pem"), path("subject.json")}, capture);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    const auto doc2 = OrderedJson::parse(to_stdout.out);
    EXPECT_EQ(doc2["subject"], doc["subject"]);
    EXPECT_TRUE(service.check_signature(doc2["signature"], doc2["subject"], 1'700'000'000));

    // Another key's public half refuses it.
    DomainSignatureOptions other;
    other.public_key_pem = generate_domain_key_pair().public_pem;
    DomainSignature other_service(bus, "updates.test", other);
    // The document and the time are those accepted above, so only the different key can cause the
    // refusal.
    EXPECT_FALSE(other_service.check_signature(doc["signature"], doc["subject"], 1'700'000'000));
}

TEST_F(SignTool, BadInputFailsAndWritesNothing) {
    generate();
    const std::string key_before = read_file(dir / "key.pem");
    write_file(dir / "not_json.json", "{\"url\": ");
    write_file(dir / "list.json", "[1, 2]");
    // A well-formed subject, so the rows with a public or missing key can fail only because of the
    // key.
    write_file(dir / "subject.json", R"({"url": "a.test", "accessUrl": "", "expiration": 1})");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // Status 1 stands for a well-formed command that could not be carried out, and status 2 for
    // wrong arguments. The first row relies on generate() having already made key.pem, which the
    // tool must not replace.
    const std::vector<Case> cases{
        {"overwrite_keys", {"--generate-key", path("key.pem"), path("new-pub.pem")}, 1},
        {"subject_not_json", {"-o", path("out.json"), path("key.pem"), path("not_json.json")}, 1},
        {"subject_not_object", {"-o", path("out.json"), path("key.pem"), path("list.json")}, 1},
        {"public_key_to_sign", {"-o", path("out.json"), path("pub.pem"), path("subject.json")}, 1},
        {"missing_key", {"-o", path("out.json"), path("none.pem"), path("subject.json")}, 1},
        {"one_argument", {path("key.pem")}, 2},
        {"unknown_option", {"--sign", path("key.pem"), path("subject.json")}, 2},
        {"output_without_file", {path("key.pem"), path("subject.json"), "-o"}, 2},
        {"generate_one_file", {"--generate-key", path("x.pem")}, 2},
    };
    for (const auto& c : cases) {
        const auto r = run_tool(c.args, capture);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.name;
    }
    // Checked once after the loop: four rows name out.json as their output, so its absence covers
    // them all. The overwrite row must not leave a new public key behind either.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "new-pub.pem"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.pem"));
    // The refused overwrite must leave the existing private key exactly as it was.
    EXPECT_EQ(read_file(dir / "key.pem"), key_before);
}
