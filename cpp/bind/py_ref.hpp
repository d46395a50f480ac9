// One owned reference to a Python object, taken and dropped through the C API
// alone: pybind11's object wrappers check the interpreter lock on every
// reference change, which costs more than reading one term of a large
// operator. The per-term paths (the term reader, the kernel's packer and
// result writer) hold what they read with this.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tesvar::bind {

// Owns one reference (or none); released on every way out.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    // A new reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over to the caller (null from then on).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// `p`, or the pending Python error thrown when a C API call returned null.
inline PyObject* checked(PyObject* p) {
    if (p == nullptr) throw pybind11::error_already_set();
    return p;
}

}  // namespace tesvar::bind
