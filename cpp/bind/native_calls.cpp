#include "native_calls.hpp"

#include <pythread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tesvar::bind {

namespace detail {
// The native calls in progress on one thread, whichever modules they are in.
// Counted and read with the interpreter lock held (every call is entered and
// left under it, and the exit handler reads under it), so relaxed order is
// enough; the atomics only keep the reads defined.
struct ThreadCalls {
    std::atomic<unsigned long> thread{0};  // PyThread_get_thread_ident()
    std::atomic<int> depth{0};
    int modules = 0;  // modules whose thread-local link points here (under the mutex); 0: free
};
}  // namespace detail

namespace {

using detail::ThreadCalls;

// The record shared by every tesvar module of the process. Its layout is one
// build's: the capsule's name carries a version for a change of it.
struct Registry {
    std::atomic<bool> ending{false};     // the exit handler has begun
    std::atomic<unsigned long> ender{0};  // the thread that runs it
    std::mutex mutex;                     // guards `threads` and their `modules`
    std::deque<ThreadCalls> threads;      // never shrinks: records keep their address
};

constexpr const char* kCapsuleName = "tesvar.bind.native_calls.v1";

// Made once and never destroyed: threads that outlive the interpreter (ended
// as above, or still inside foreign code) run their thread-local destructors
// into it while the process's static objects are going.
class ImmortalRegistry {
public:
    ImmortalRegistry() : registry_() {}
    ~ImmortalRegistry() {}
    Registry& get() { return registry_; }

private:
    union {
        Registry registry_;
    };
};

// This module's link to the shared record. Global and per module by
// necessity: each extension module holds its own copy of this code, and a
// call must find the record without asking the interpreter.
Registry* g_registry = nullptr;

// This thread's record, for this module: found once per thread.
thread_local ThreadCalls* t_calls = nullptr;

// Gives the record back when the thread ends.
struct ThreadLink {
    ThreadCalls* calls = nullptr;
    ~ThreadLink() {
        if (calls == nullptr) return;
        t_calls = nullptr;
        std::lock_guard<std::mutex> lock(g_registry->mutex);
        if (--calls->modules == 0) calls->thread.store(0, std::memory_order_relaxed);
    }
};
thread_local ThreadLink t_link;

ThreadCalls& join_thread() {
    if (g_registry == nullptr) {
        // A module's functions exist only once its start-up attached it.
        throw std::logic_error("native call before the module attached its record");
    }
    const unsigned long me = PyThread_get_thread_ident();
    std::lock_guard<std::mutex> lock(g_registry->mutex);
    ThreadCalls* mine = nullptr;
    ThreadCalls* free = nullptr;
    for (ThreadCalls& t : g_registry->threads) {
        if (t.modules == 0) {
            if (free == nullptr) free = &t;
        } else if (t.thread.load(std::memory_order_relaxed) == me) {
            mine = &t;  // another module met this thread first
            break;
        }
    }
    if (mine == nullptr) {
        mine = free != nullptr ? free : &g_registry->threads.emplace_back();
        mine->thread.store(me, std::memory_order_relaxed);
        mine->depth.store(0, std::memory_order_relaxed);
    }
    ++mine->modules;
    t_link.calls = mine;
    t_calls = mine;
    return *mine;
}

bool is_ender() {
    return PyThread_get_thread_ident() == g_registry->ender.load(std::memory_order_relaxed);
}

// A second Ctrl-C while the handler waits: the user wants the process gone.
// It dies of SIGINT, as the interpreter makes one with an unhandled
// KeyboardInterrupt do, rather than return into a finalisation that would
// abort on the threads still running.
[[noreturn]] void end_by_sigint() {
    PyErr_Clear();
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);  // SIGINT blocked in this thread
}

// The ids of the other threads inside a native call now.
std::vector<unsigned long> busy_threads(Registry& r, unsigned long me) {
    std::vector<unsigned long> out;
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const ThreadCalls& t : r.threads) {
        const unsigned long id = t.thread.load(std::memory_order_relaxed);
        if (t.modules > 0 && id != me && t.depth.load(std::memory_order_relaxed) > 0) {
            out.push_back(id);
        }
    }
    return out;
}

bool contains(const std::vector<unsigned long>& ids, unsigned long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Run by the atexit module, with the interpreter lock, before finalisation
// marks the interpreter as ending (see the header).
void stop_native_calls_at_exit() {
    Registry& r = *g_registry;
    const unsigned long me = PyThread_get_thread_ident();
    r.ender.store(me, std::memory_order_relaxed);
    r.ending.store(true, std::memory_order_relaxed);
    std::vector<unsigned long> asked;
    std::vector<unsigned long> absent;
    for (;;) {
        bool waiting = false;
        for (unsigned long id : busy_threads(r, me)) {
            if (contains(absent, id)) continue;
            if (!contains(asked, id)) {
                // SystemExit: a run lets it through, and threading's
                // excepthook ends the thread with it silently. A thread the
                // interpreter does not know is not there (a record left from
                // before a fork): nothing to wait for.
                if (PyThreadState_SetAsyncExc(id, PyExc_SystemExit) == 0) {
                    absent.push_back(id);
                    continue;
                }
                asked.push_back(id);
            }
            waiting = true;
        }
        if (!waiting) return;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() != 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) end_by_sigint();
            PyErr_WriteUnraisable(nullptr);  // a handler's own failure: keep waiting
        }
    }
}

// In a child made by fork only the forking thread goes on; the records of the
// others, left from the parent, would be waited for at exit, or taken over by
// a new thread that gets the same id.
void forget_other_threads_after_fork() {
    Registry& r = *g_registry;
    const unsigned long me = PyThread_get_thread_ident();
    std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // held by a thread that did not come along
    for (ThreadCalls& t : r.threads) {
        if (t.modules > 0 && t.thread.load(std::memory_order_relaxed) != me) {
            t.modules = 0;
            t.depth.store(0, std::memory_order_relaxed);
            t.thread.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace

void attach_native_calls() {
    if (g_registry != nullptr) return;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (state == nullptr) throw py::import_error("the interpreter keeps no state for modules");
    const py::str key("tesvar.bind.native_calls");
    PyObject* found = PyDict_GetItemWithError(state, key.ptr());
    if (found != nullptr) {
        void* shared = PyCapsule_GetPointer(found, kCapsuleName);
        if (shared == nullptr) throw py::error_already_set();  // another build's record
        g_registry = static_cast<Registry*>(shared);
        return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Published before anything below can let another thread in.
    static ImmortalRegistry made;
    py::object capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(&made.get(), kCapsuleName, nullptr));
    if (!capsule || PyDict_SetItem(state, key.ptr(), capsule.ptr()) != 0) {
        throw py::error_already_set();
    }
    g_registry = &made.get();
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&stop_native_calls_at_exit, py::name("_stop_native_calls")));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&forget_other_threads_after_fork,
                                                     py::name("_forget_other_threads")));
}

NativeCall::NativeCall() : calls_(t_calls != nullptr ? *t_calls : join_thread()) {
    if (g_registry->ending.load(std::memory_order_relaxed) && !is_ender()) stop_native_work();
    calls_.depth.store(calls_.depth.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
}

NativeCall::~NativeCall() {
    calls_.depth.store(calls_.depth.load(std::memory_order_relaxed) - 1,
                       std::memory_order_relaxed);
}

bool native_work_must_stop() {
    return g_registry != nullptr && g_registry->ending.load(std::memory_order_relaxed) &&
           !is_ender();
}

void stop_native_work() {
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

}  // namespace tesvar::bind
