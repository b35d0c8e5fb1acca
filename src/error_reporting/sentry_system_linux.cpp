// The Linux back end of the error-reporting protocol: random bytes from getrandom, kernel thread
// ids, stacks from backtrace() and frames named from the dynamic symbols or, for functions a
// program does not export, from the ELF symbol table of its object file.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"
#include "error_reporting/sentry_protocol.hpp"
#include "error_reporting/sentry_system.hpp"

namespace quillet::sentry_wire {

using detail::demangle;
using detail::NoDestructor;

namespace {

UniqueFd open_read(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        const ssize_t got = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{
        st.st_dev, st.st_ino, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The function symbols of one object file's full symbol table (".symtab"), which names the
// functions that the dynamic symbol table leaves out: every function of a program that is not
// linked to export its symbols. Only addresses and name offsets are kept; names are read from
// the file when a frame needs one.
struct SymbolIndex {
    struct Entry {
        std::uint64_t start;
        std::uint32_t size;
        std::uint32_t name;
    };
    FileIdentity identity;
    std::uint64_t strtab_offset = 0;
    std::uint64_t strtab_size = 0;
    std::vector<Entry> entries;  // by start

    const Entry* find(std::uint64_t address) const {
        auto it = std::upper_bound(entries.begin(), entries.end(), address,
                                   [](std::uint64_t a, const Entry& e) { return a < e.start; });
        // Symbols may overlap (aliases, nested ranges): look at a few that start below.
        for (int k = 0; k < 8 && it != entries.begin(); ++k) {
            --it;
            if (address - it->start < it->size) return &*it;
        }
        return nullptr;
    }
};

// Bounds on what is read of an object file.
constexpr std::uint64_t MAX_SYMTAB_BYTES = 64u << 20;
constexpr std::uint16_t MAX_SECTIONS = 4096;
constexpr std::size_t MAX_NAME_BYTES = 16 * 1024;

// Builds the index of the object file open on `fd`; an empty index when it has no usable
// symbol table.
SymbolIndex build_index(int fd, const FileIdentity& identity) {
    using Ehdr = ElfW(Ehdr);
    using Shdr = ElfW(Shdr);
    using Sym = ElfW(Sym);
    SymbolIndex index;
    index.identity = identity;
    const auto file_size = static_cast<std::uint64_t>(identity.size);
    const auto fits = [&](std::uint64_t offset, std::uint64_t size) {
        return offset <= file_size && size <= file_size - offset;
    };

    Ehdr eh{};
    if (!read_at(fd, &eh, sizeof eh, 0)) return index;
    const bool native_class =
        eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
    const bool native_order =
        eh.e_ident[EI_DATA] ==
        (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || !native_class || !native_order ||
        eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > MAX_SECTIONS ||
        !fits(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Shdr)))
        return index;

    std::vector<Shdr> sections(eh.e_shnum);
    if (!read_at(fd, sections.data(), sections.size() * sizeof(Shdr), eh.e_shoff)) return index;
    const auto symtab = std::find_if(sections.begin(), sections.end(),
                                     [](const Shdr& s) { return s.sh_type == SHT_SYMTAB; });
    if (symtab == sections.end() || symtab->sh_entsize != sizeof(Sym) ||
        symtab->sh_size > MAX_SYMTAB_BYTES || !fits(symtab->sh_offset, symtab->sh_size) ||
        symtab->sh_link >= sections.size())
        return index;
    const Shdr& strtab = sections[symtab->sh_link];
    if (strtab.sh_type != SHT_STRTAB || !fits(strtab.sh_offset, strtab.sh_size) ||
        strtab.sh_size > UINT32_MAX)
        return index;

    std::array<Sym, 512> chunk{};
    const std::uint64_t count = symtab->sh_size / sizeof(Sym);
    for (std::uint64_t first = 0; first < count; first += chunk.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), count - first);
        if (!read_at(fd, chunk.data(), n * sizeof(Sym), symtab->sh_offset + first * sizeof(Sym)))
            return index;
        for (std::uint64_t k = 0; k < n; ++k) {
            const Sym& s = chunk[k];
            const int type = s.st_info & 0xF;  // the type bits, the same in both classes
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
                s.st_size == 0 || s.st_size > UINT32_MAX || s.st_value == 0 || s.st_name == 0 ||
                s.st_name >= strtab.sh_size)
                continue;
            index.entries.push_back({s.st_value, static_cast<std::uint32_t>(s.st_size), s.st_name});
        }
    }
    std::sort(index.entries.begin(), index.entries.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    index.entries.shrink_to_fit();
    index.strtab_offset = strtab.sh_offset;
    index.strtab_size = strtab.sh_size;
    return index;
}

// The indexes of the object files seen so far, built once each and kept for the process.
class SymbolCache {
  public:
    std::shared_ptr<const SymbolIndex> get(const std::string& path, int fd,
                                           const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        for (const auto& [p, index] : indexes_)
            if (p == path && index->identity == identity) return index;
        if (indexes_.size() >= MAX_OBJECTS) return nullptr;
        auto index = std::make_shared<const SymbolIndex>(build_index(fd, identity));
        indexes_.emplace_back(path, index);
        return index;
    }

  private:
    static constexpr std::size_t MAX_OBJECTS = 32;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<const SymbolIndex>>> indexes_;
};

SymbolCache& symbol_cache() {
    static NoDestructor<SymbolCache> cache;
    return cache.get();
}

// Names the frames of one captured stack: each object file is opened at most once and closed
// when the stack is done.
class Symbolizer {
  public:
    // The mangled name of the function holding `address` (an offset into the object file at
    // `path`), or "".
    std::string lookup(const std::string& path, std::uint64_t address) {
        Open* file = open(path);
        if (file == nullptr || !file->index) return {};
        const SymbolIndex::Entry* entry = file->index->find(address);
        if (entry == nullptr) return {};
        const std::uint64_t available = file->index->strtab_size - entry->name;
        std::string name(std::min<std::uint64_t>(available, MAX_NAME_BYTES), '\0');
        std::size_t got = 0;
        // Most names are short: read a small piece first, more only when no end was found.
        for (std::size_t want = std::min<std::size_t>(name.size(), 256);;
             want = std::min(name.size(), want * 8)) {
            if (!read_at(file->handle.get(), name.data() + got, want - got,
                         file->index->strtab_offset + entry->name + got))
                return {};
            if (const void* end = std::memchr(name.data() + got, '\0', want - got)) {
                name.resize(static_cast<std::size_t>(static_cast<const char*>(end) - name.data()));
                return name;
            }
            got = want;
            if (want == name.size()) return {};
        }
    }

  private:
    struct Open {
        std::string path;
        UniqueFd handle;
        std::shared_ptr<const SymbolIndex> index;
    };

    Open* open(const std::string& path) {
        for (auto& f : open_)
            if (f.path == path) return &f;
        if (open_.size() >= MAX_OPEN) return nullptr;
        open_.reserve(MAX_OPEN);
        Open f{path, open_read(path), nullptr};
        if (f.handle) {
            if (const auto identity = identity_of(f.handle.get()))
                f.index = symbol_cache().get(path, f.handle.get(), *identity);
        }
        open_.push_back(std::move(f));
        return &open_.back();
    }

    static constexpr std::size_t MAX_OPEN = 8;
    std::vector<Open> open_;
};

}  // namespace

std::string program_file() {
    struct Path {
        std::string text;
        Path() {
            std::string buf(4096, '\0');
            const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
            if (n > 0 && static_cast<std::size_t>(n) < buf.size())
                text = buf.substr(0, static_cast<std::size_t>(n));
        }
    };
    static NoDestructor<Path> path;
    return path.get().text;
}

namespace {


// Names the frame at `frame.instruction_addr`, a return address.
void resolve(Frame& frame, Symbolizer& symbolizer) {
    // The call itself is the byte before the return address, which may be the last byte of the
    // calling function.
    void* const call = reinterpret_cast<void*>(frame.instruction_addr - 1);
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(call, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return;
    const bool main_program = map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0';
    if (main_program)
        frame.package = program_file();
    else if (info.dli_fname != nullptr)
        frame.package = info.dli_fname;
    std::string name;
    if (info.dli_sname != nullptr) {
        name = info.dli_sname;
    } else if (map != nullptr) {
        const std::string file = main_program ? "/proc/self/exe" : frame.package;
        if (!file.empty())
            name = symbolizer.lookup(file, reinterpret_cast<std::uintptr_t>(call) - map->l_addr);
    }
    if (!name.empty()) frame.function = demangle(name);
}

}  // namespace

namespace detail {

bool system_random(unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::string os_family() {
    utsname u{};
    ::uname(&u);
    return u.sysname;
}

std::string process_name() { return program_invocation_short_name; }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

int raw_backtrace(void** addresses, int max) { return ::backtrace(addresses, max); }

struct FrameNamer::State {
    Symbolizer symbolizer;
};

FrameNamer::FrameNamer() : state_(std::make_unique<State>()) {}
FrameNamer::~FrameNamer() = default;

void FrameNamer::name(Frame& frame) { resolve(frame, state_->symbolizer); }

}  // namespace detail

}  // namespace quillet::sentry_wire
