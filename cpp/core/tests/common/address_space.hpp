// Runs a piece of a test under an address-space limit a given room above what
// the process has mapped, and puts the old limit back when it ends.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace tesvar::core::test {

class AddressSpaceRoom {
public:
    explicit AddressSpaceRoom(double room) {
        if (getrlimit(RLIMIT_AS, &saved_) != 0) return;
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        if (pages <= 0) return;
        const double mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        // A hard limit already below the room cannot be raised.
        if (saved_.rlim_max != RLIM_INFINITY && static_cast<double>(saved_.rlim_max) < mapped + room)
            return;
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(mapped + room);
        set_ = setrlimit(RLIMIT_AS, &low) == 0;
    }
    ~AddressSpaceRoom() { restore(); }
    AddressSpaceRoom(const AddressSpaceRoom&) = delete;
    AddressSpaceRoom& operator=(const AddressSpaceRoom&) = delete;

    // False when the limit could not be set (the test should skip).
    bool active() const { return set_; }
    // Puts the old limit back early, before the test's own checks allocate.
    void restore() {
        if (set_) set_ = setrlimit(RLIMIT_AS, &saved_) != 0;
    }

private:
    rlimit saved_{};
    bool set_ = false;
};

}  // namespace tesvar::core::test
