// Owners of GLib and GIO handles, and the text rule of D-Bus strings (the Linux tray and opener).
#pragma once
#include <gio/gio.h>

#include <memory>
#include <string>

namespace quillet::gio {

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct MainContextUnref {
    void operator()(GMainContext* c) const {
        if (c) g_main_context_unref(c);
    }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct MainLoopUnref {
    void operator()(GMainLoop* l) const {
        if (l) g_main_loop_unref(l);
    }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct SourceDestroy {
    void operator()(GSource* s) const {
        if (s) {
            g_source_destroy(s);
            g_source_unref(s);
        }
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const {
        if (n) g_dbus_node_info_unref(n);
    }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

struct Free {
    void operator()(gpointer p) const { g_free(p); }
};
template <class T>
using FreePtr = std::unique_ptr<T, Free>;
using CharPtr = FreePtr<gchar>;

// An out-parameter for GLib calls that frees what it receives.
class ErrorOut {
  public:
    ErrorOut() = default;
    ~ErrorOut() { clear(); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;

    GError** out() {
        clear();
        return &error_;
    }
    const GError* get() const { return error_; }
    std::string message() const { return error_ ? error_->message : "unknown error"; }
    bool matches(GQuark domain, gint code) const { return g_error_matches(error_, domain, code); }

  private:
    void clear() {
        if (error_) g_error_free(error_);
        error_ = nullptr;
    }
    GError* error_ = nullptr;
};

// Makes the calling thread's GLib callbacks run in `context` while the object lives.
class ThreadDefaultContext {
  public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

  private:
    GMainContext* context_;
};

// Text that D-Bus accepts as a string: invalid UTF-8 (a file name in another encoding) becomes
// U+FFFD, and the text ends at an embedded NUL.
inline std::string valid_utf8(const std::string& text) {
    CharPtr valid(g_utf8_make_valid(text.c_str(), -1));
    return valid.get();
}

}  // namespace quillet::gio

namespace quillet {

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket under
// XDG_RUNTIME_DIR when it exists, else "" (no session bus). Never starts a bus.
std::string session_bus_address();

}  // namespace quillet
