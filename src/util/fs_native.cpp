// The parts of the file layer that are the same on every system.
#include <utility>

#include "util/fs_native.hpp"

namespace quillet::native_fs {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
}

File::~File() {
    close();
}

}  // namespace quillet::native_fs
