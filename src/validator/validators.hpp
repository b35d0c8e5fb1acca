// Validators of values received from web pages: lengths, URLs, paths, file types and file-server
// domains. Each is immutable, built once with its schema and shared by all request threads.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "validator/schema.hpp"

namespace quillet::validator {

// Number of code points of a UTF-8 text. Text that is not UTF-8 is counted leniently: a lead byte
// with the continuation bytes that follow it (at most as many as it announces) is one, any other
// byte is one.
size_t code_points(const std::string& s);

class Length {
  public:
    explicit Length(size_t min_len = 1, std::optional<size_t> max_len = std::nullopt)
        : min_len_(min_len), max_len_(max_len) {}
    Json validate(const Json& value) const;

  private:
    size_t min_len_;
    std::optional<size_t> max_len_;
};

// "scheme://host" or "scheme://host:port", nothing else; with a scheme set, the value's scheme
// must equal it without regard to case.
class Url {
  public:
    explicit Url(std::optional<std::string> scheme = std::nullopt) : scheme_(std::move(scheme)) {}
    Json validate(const Json& value) const;

  private:
    std::optional<std::string> scheme_;
};

// A path from outside: none of the patterns of forbidden paths, and no control character (NUL
// included: a name cut at it would not be the name that was checked).
class Path {
  public:
    Json validate(const Json& value) const;
};

// A name from outside (a user name): no control character, NUL included.
class NoControl {
  public:
    Json validate(const Json& value) const;
};

// Not one of the blocked file types; on Linux also none of the types that run code when the
// desktop opens them (launchers, self-running images, packages).
class FileExtension {
  public:
    Json validate(const Json& value) const;
};

// The process's check of signed file-server domains. `validate` answers whether `value` (an
// origin or a file-server URL) belongs to a domain with a valid signed record; `origin` is the
// request's "Origin" header. `cau`: under which key of the record the host must appear (true: an
// access-URL key, false: "url", none: either). `fetch`: whether a missing record may be
// downloaded during the check. It never throws and answers within about ten seconds.
class DomainSignatureCheck {
  public:
    virtual ~DomainSignatureCheck() = default;
    virtual bool validate(const std::optional<std::string>& origin, const std::string& value,
                          std::optional<bool> cau, bool fetch) = 0;
    // Whether a validate() of a request with this "Origin" header would answer without waiting
    // on the network, cheaply and without side effects, so that a server can keep requests
    // that may wait apart from the others. A check that cannot tell answers false.
    virtual bool answers_now(const std::optional<std::string>& origin) const {
        (void)origin;
        return false;
    }
};

// Installs (or, with null, removes) the process's domain check.
void set_domain_signature_check(std::shared_ptr<DomainSignatureCheck> check);
std::shared_ptr<DomainSignatureCheck> domain_signature_check();

// The "Origin" header of the request being validated on this thread, set for the duration of a
// scope; none outside one.
class RequestOriginScope {
  public:
    explicit RequestOriginScope(std::optional<std::string> origin);
    ~RequestOriginScope();
    RequestOriginScope(const RequestOriginScope&) = delete;
    RequestOriginScope& operator=(const RequestOriginScope&) = delete;
    static std::optional<std::string> current();

  private:
    std::optional<std::string> origin_;
    const std::optional<std::string>* previous_;
};

// Refuses a value unless the domain check answers true; with no check installed every value is
// refused.
class BrovalDomain {
  public:
    explicit BrovalDomain(std::optional<bool> cau = std::nullopt, bool fetch = true)
        : cau_(cau), fetch_(fetch) {}
    Json validate(const Json& value) const;

  private:
    std::optional<bool> cau_;
    bool fetch_;
};

}  // namespace quillet::validator
