// Native calls and the end of the interpreter.
//
// Once CPython 3.11's finalisation has begun, a thread other than the ending
// one that asks for the interpreter lock is ended on the spot (pthread_exit),
// and on glibc that unwinds its stack without the lock: the destructors of our
// frames would then drop Python references unlocked, and the process aborts
// instead of ending with its own status. So no frame of ours may be left on
// another thread by then. Every function a module exposes runs as a counted
// native call (NativeCall, through `native_call`); an exit handler, run by the
// atexit module before finalisation begins, asks every other thread inside one
// to stop (SystemExit) and waits until none is left. From then on no other
// thread may enter, and the long native loops' interrupt check stops them too.
#pragma once

#include <pybind11/pybind11.h>

namespace tesvar::bind {

namespace py = pybind11;

namespace detail {
struct ThreadCalls;
}

// Joins this module to the process's record of native calls; the first module
// to load makes it (and the exit handler). Run by every module's start-up.
void attach_native_calls();

// One native call on this thread, for as long as it lives: pybind11 makes one
// around each call of a function given `native_call`. Once the process is
// ending, entering raises SystemExit (nothing is run) on every thread but the
// ending one, inside another native call too: that thread is being stopped.
// Costs a thread-local read, a flag read and a counter update: the kernel's
// functions are called per term.
class NativeCall {
public:
    NativeCall();
    ~NativeCall();
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;

private:
    detail::ThreadCalls& calls_;
};

// The extra for m.def, py::cpp_function and py::class_::def that runs a
// function as a native call; ClassBuilder adds it itself.
inline constexpr py::call_guard<NativeCall> native_call{};

// Whether this thread's native work has to stop because the process is ending
// (never true on the ending thread itself).
bool native_work_must_stop();

// Raises SystemExit on this thread as error_already_set, taking back the one
// the exit handler may have sent already, so that it is not raised again once
// this one has unwound the run.
[[noreturn]] void stop_native_work();

}  // namespace tesvar::bind
