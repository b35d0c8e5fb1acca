// quillet-sign: signs a domain record for publication, or makes a signing key pair.
//
//   quillet-sign [-o OUTPUT] PRIVATE_KEY.pem SUBJECT.json
//   quillet-sign --generate-key PRIVATE_KEY.pem PUBLIC_KEY.pem
//
// The subject is a JSON object with "url", "accessUrl" and "expiration" (seconds since 1970 UTC)
// and any further host keys ending in "url". Its keys keep the order of the file, which is part of
// what is signed. The signed document {"signature": ..., "subject": ...} is written to OUTPUT
// (replaced as a whole) or to standard output. A key pair is written as a PKCS #8 private key
// (owner-only) and a SubjectPublicKeyInfo public key; existing files are never overwritten.
//
// Exit status: 0 done, 1 failure (message on standard error), 2 usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"
#include "validator/signed_subject.hpp"

using namespace quillet;
using namespace quillet::validator;

namespace {

// Largest subject or key file read.
constexpr std::size_t kMaxInputBytes = 1024 * 1024;

constexpr const char* kUsage =
    "usage: quillet-sign [-o OUTPUT] PRIVATE_KEY.pem SUBJECT.json\n"
    "       quillet-sign --generate-key PRIVATE_KEY.pem PUBLIC_KEY.pem\n";

std::runtime_error os_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::string read_input(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw os_error("cannot open", path);
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxInputBytes)
            throw std::runtime_error(path + " is larger than " + std::to_string(kMaxInputBytes) +
                                     " bytes");
    }
    return out;
}

void write_all(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes a new file that must not exist yet.
void write_new_file(const std::string& path, const std::string& text, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) throw os_error("cannot create", path);
    write_all(fd.get(), text, path);
    if (::fchmod(fd.get(), mode) != 0 || !fd.close()) throw os_error("cannot write", path);
}

// Replaces `path` as a whole: written beside it, then renamed into place.
void replace_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    try {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) throw os_error("cannot create", tmp);
        write_all(fd.get(), text, tmp);
        if (!fd.close()) throw os_error("cannot write", tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error("cannot replace", path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

int generate(const std::string& private_path, const std::string& public_path) {
    const DomainKeyPair pair = generate_domain_key_pair();
    write_new_file(private_path, pair.private_pem, 0600);
    try {
        write_new_file(public_path, pair.public_pem, 0644);
    } catch (...) {
        ::unlink(private_path.c_str());
        throw;
    }
    return 0;
}

int sign(const std::string& key_path, const std::string& subject_path,
         const std::optional<std::string>& output) {
    const DomainPrivateKey key(read_input(key_path));
    const OrderedJson subject = OrderedJson::parse(read_input(subject_path), nullptr, false);
    if (!subject.is_object()) throw std::runtime_error(subject_path + " is not a JSON object");
    for (const char* field : {"url", "accessUrl", "expiration"})
        if (!subject.contains(field))
            std::cerr << "quillet-sign: warning: the subject has no \"" << field
                      << "\"; the service refuses such a record\n";
    const std::string text = signed_document(key, subject).dump(2, ' ', true) + "\n";
    if (output)
        replace_file(*output, text);
    else
        std::cout << text << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
            std::cout << kUsage;
            return 0;
        }
        if (!args.empty() && args[0] == "--generate-key") {
            if (args.size() != 3) {
                std::cerr << kUsage;
                return 2;
            }
            return generate(args[1], args[2]);
        }
        std::optional<std::string> output;
        std::vector<std::string> positional;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "-o" || args[i] == "--output") {
                if (i + 1 >= args.size()) {
                    std::cerr << kUsage;
                    return 2;
                }
                output = args[++i];
            } else if (args[i].size() > 1 && args[i][0] == '-') {
                std::cerr << kUsage;
                return 2;
            } else {
                positional.push_back(args[i]);
            }
        }
        if (positional.size() != 2) {
            std::cerr << kUsage;
            return 2;
        }
        return sign(positional[0], positional[1], output);
    } catch (const std::exception& e) {
        std::cerr << "quillet-sign: " << e.what() << "\n";
        return 1;
    }
}
