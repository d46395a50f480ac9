// The interpreter internals that the operator kernel's hot paths lean on: the
// digit layout of small ints, presized dictionaries, inserts with a known
// hash, and the tuple hash rule. Each holds for CPython 3.11 only (3.12
// changed the int layout, 3.13 hid the dictionary calls); under any other
// version the public API stands in, with the same results, a little slower.
#pragma once

#include <Python.h>

#include <cstddef>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define TESVAR_CPYTHON_311 1
#else
#define TESVAR_CPYTHON_311 0
#endif

namespace tesvar::bind::cpython {

// Whether the shortcuts below are the interpreter's own internals.
inline constexpr bool kInternals = TESVAR_CPYTHON_311 != 0;

// An exact int read without running any code: true with its value, false for
// anything else (on 3.11 also for an int of more than one 30-bit digit, which
// the callers' ranges never take anyway).
inline bool small_int(PyObject* o, long& out) {
    if (!PyLong_CheckExact(o)) return false;
#if TESVAR_CPYTHON_311
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    const long digit = static_cast<long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
    out = size == 0 ? 0 : (size > 0 ? digit : -digit);
    return true;
#else
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(o, &overflow);
    return overflow == 0;
#endif
}

// A new empty dict that holds n entries without growing (null with the
// interpreter's error set when it cannot be made).
inline PyObject* new_dict(std::size_t n) {
#if TESVAR_CPYTHON_311
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
    (void)n;
    return PyDict_New();
#endif
}

// d[key] = value where `hash` is hash(key); the public path hashes again.
inline int dict_insert(PyObject* d, PyObject* key, PyObject* value, Py_hash_t hash) {
#if TESVAR_CPYTHON_311
    return _PyDict_SetItem_KnownHash(d, key, value, hash);
#else
    (void)hash;
    return PyDict_SetItem(d, key, value);
#endif
}

// The interpreter's tuple hash (xxHash-style lanes, 64-bit), folded one item
// hash at a time. Callers compare it with the interpreter's own on a first
// key before they trust it, so a different rule only costs the shortcut.
class TupleHash {
public:
    void add(Py_uhash_t lane) {
        acc_ += lane * kPrime2;
        acc_ = (acc_ << 31) | (acc_ >> 33);
        acc_ *= kPrime1;
    }
    Py_hash_t finish(Py_ssize_t len) const {
        const Py_uhash_t acc = acc_ + (static_cast<Py_uhash_t>(len) ^ (kPrime5 ^ 3527539UL));
        if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
        return static_cast<Py_hash_t>(acc);
    }

private:
    static constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
    static constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
    static constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
    Py_uhash_t acc_ = kPrime5;
};
static_assert(sizeof(Py_uhash_t) == 8, "the tuple hash rule above is the 64-bit one");

}  // namespace tesvar::bind::cpython
