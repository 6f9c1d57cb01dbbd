/*
 * Move-only holder that unrefs its object on destruction or replacement; the constructor adopts a
 * reference the caller already owns, while `ref` adds one for a borrowed pointer.
 */
#pragma once
#include <glib-object.h>

#include <utility>

namespace shell::gtk {

// Owns one reference of a GObject.
template <typename T>
class GPtr {
 public:
  GPtr() = default;
  explicit GPtr(T* adopt) : p_(adopt) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GPtr& operator=(GPtr&& o) noexcept {
    // Self-move keeps the object: `p_` is already null when `reset` runs, so nothing is unreffed.
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~GPtr() { reset(); }
  static GPtr ref(T* p) { return GPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace shell::gtk
