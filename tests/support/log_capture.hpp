// Sets the error log up in a temporary folder for one test and reads its lines back.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/test_support.hpp"

namespace quillet::testing {

class LogCapture {
  public:
    explicit LogCapture(int level = log::DEBUG) {
        log::init(level, {.folder = dir_.str(), .capture_stderr = false});
    }
    ~LogCapture() { log::shutdown(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::filesystem::path& folder() const { return dir_.path(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "error.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Lines at `level` (e.g. "ERROR") whose context tag is `ctx` and whose message is `message`.
    int count(const std::string& level, const std::string& ctx, const std::string& message) const {
        int n = 0;
        const std::string tail = ctx + " " + message;
        for (const auto& l : lines())
            if (l.rfind(level + " ", 0) == 0 && l.size() >= tail.size() &&
                l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        return n;
    }
    bool has(const std::string& level, const std::string& ctx, const std::string& message) const {
        return count(level, ctx, message) > 0;
    }
    // The line that follows the first line at `level` with `message` (the exception text).
    std::string line_after(const std::string& level, const std::string& message) const {
        auto ls = lines();
        for (size_t i = 0; i + 1 < ls.size(); ++i)
            if (ls[i].rfind(level + " ", 0) == 0 && ls[i].find(message) != std::string::npos)
                return ls[i + 1];
        return "";
    }

  private:
    TempDir dir_;
};

}  // namespace quillet::testing
