#pragma once
// Test helper: a mount namespace of the test's own.

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Moves the calling process into a mount namespace of its own: mounts made
// after this call are seen by this process and its children only, and vanish
// with it, whatever way the test ends.
//
// The new namespace starts as a copy of every mount there is, the loop-mounted
// media of tests running beside this one included. A copy would keep such a
// medium mounted here after its own test has unmounted it, and its loop
// device busy (mkfs finds it "in use"), so the copies are dropped at once.
inline void EnterOwnMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed (tests run as root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error("cannot make the mount tree private");
    }
    // mountinfo: id parent major:minor root target options... - type source super-options
    std::vector<std::string> loopTargets;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream head(line.substr(0, separator)), tail(line.substr(separator + 3));
        std::string id, parent, device, root, target, type, source;
        head >> id >> parent >> device >> root >> target;
        tail >> type >> source;
        if (source.rfind("/dev/loop", 0) == 0) loopTargets.push_back(target);
    }
    // Deepest first, so a mount inside another goes before its parent.
    for (auto target = loopTargets.rbegin(); target != loopTargets.rend(); ++target) {
        umount2(target->c_str(), MNT_DETACH);
    }
}
