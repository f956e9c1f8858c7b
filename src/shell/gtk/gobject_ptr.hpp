// Owning holders for GLib handles: a GObject reference, a GError, a GBytes and a g_malloc'd
// text. Each releases what it holds when it goes, so no early return or exception leaks one.
//
// Thread safety: that of the handle held; the holders add nothing.
#pragma once

#include <glib-object.h>

#include <memory>

namespace orvu::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GFree {
  void operator()(gpointer data) const { g_free(data); }
};

// Holds one reference: from a *_new call, or from g_object_ref.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GCharPtr = std::unique_ptr<char, GFree>;

// Takes over a reference that the caller owns.
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// The error of a call that reports one through GError**: pass out(), then read it.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { reset(); }

  GError** out() {
    reset();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's message, or fallback when there is none.
  const char* message(const char* fallback) const { return error_ ? error_->message : fallback; }

 private:
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace orvu::gtk
