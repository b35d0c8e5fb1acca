// What the error-reporting protocol needs from the system: random bytes for event ids, the
// thread id, the raw stack of the calling thread and the naming of its frames. One back end per
// system; everything else of the protocol is shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "error_reporting/sentry_protocol.hpp"

namespace quillet::sentry_wire::detail {

// A process-wide object that is never destroyed, so that frames captured while static objects
// are torn down at exit still find it.
template <class T>
class NoDestructor {
  public:
    NoDestructor() { std::construct_at(ptr()); }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& get() { return *ptr(); }

  private:
    T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Fills `size` bytes from the system's random generator; false when it could not.
bool system_random(unsigned char* bytes, std::size_t size);

// The operating-system family named in every report's platform context: the kernel's name
// ("Linux") on Linux, "Mac" and "Windows" on the others.
std::string os_family();

// The running program's short name, as the system's process list shows it.
std::string process_name();

// The calling thread's id as the system's tools show it.
std::uint64_t current_thread_id();

// Return addresses of the calling thread's stack, innermost first (the back end's own frames
// included): at most `max` of them into `addresses`; returns how many.
int raw_backtrace(void** addresses, int max);

// The readable form of a compiler's symbol name; other names unchanged.
std::string demangle(const std::string& name);

// Names frames: their object file and, where the system can tell, their function and the load
// address of their object file. Made for one captured stack, so that each object file it needs is
// opened at most once for it.
class FrameNamer {
  public:
    FrameNamer();
    ~FrameNamer();
    FrameNamer(const FrameNamer&) = delete;
    FrameNamer& operator=(const FrameNamer&) = delete;

    // Names the frame at `frame.instruction_addr`, a return address. Never throws but for lack
    // of memory.
    void name(Frame& frame);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillet::sentry_wire::detail
