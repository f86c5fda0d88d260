// Threads started the daemons' way: named, and with an alternate signal stack
// that lives exactly as long as it is needed. That a stack overflow on such a
// thread still reaches the crash dumper is shown by the frame tests.

#include "common/daemon/daemon_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

using vorn::AlternateSignalStack;
using vorn::StartThread;

stack_t CurrentAlternateStack() {
    stack_t current{};
    sigaltstack(nullptr, &current);
    return current;
}

bool IsEnabled(const stack_t& stack) { return (stack.ss_flags & SS_DISABLE) == 0; }

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// True when no mapping covers the page holding `address`.
bool IsUnmapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == -1 && errno == ENOMEM;
}

struct NameCase {
    std::string given;
    std::string seen;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.given << '"'; }

class StartedThread : public ::testing::TestWithParam<NameCase> {};

TEST_P(StartedThread, CarriesItsNameAndAnAlternateStack) {
    std::string name;
    stack_t stack{};
    StartThread(GetParam().given, [&] {
        name = ThreadName();
        stack = CurrentAlternateStack();
    }).join();
    EXPECT_EQ(name, GetParam().seen);
    EXPECT_TRUE(IsEnabled(stack));  // the helper's own, or the sanitizer's it keeps
}

INSTANTIATE_TEST_SUITE_P(Names, StartedThread,
                         ::testing::Values(NameCase{"storage_presence", "storage_presenc"}, NameCase{"dbus", "dbus"},
                                           NameCase{"", ThreadName()}));

// Whatever stack the thread had (the sanitizers give each thread theirs) is
// set aside, so that the object's own stack is the one seen.
TEST(AlternateSignalStack, IsInstalledWhileItLivesAndUnmappedAfter) {
    StartThread("altstack", [] {
        stack_t before{};
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ASSERT_EQ(sigaltstack(&off, &before), 0);

        stack_t during{};
        {
            const AlternateSignalStack stack;
            during = CurrentAlternateStack();
        }
        const stack_t after = CurrentAlternateStack();
        const bool unmapped = IsUnmapped(during.ss_sp);
        sigaltstack(&before, nullptr);

        EXPECT_TRUE(IsEnabled(during));
        EXPECT_GE(during.ss_size, 64u * 1024);
        EXPECT_FALSE(IsEnabled(after));
        EXPECT_TRUE(unmapped);
    }).join();
}

TEST(AlternateSignalStack, LeavesAStackThatIsThereAlone) {
    StartThread("altstack", [] {
        const stack_t outer = CurrentAlternateStack();
        ASSERT_TRUE(IsEnabled(outer));
        { const AlternateSignalStack inner; }
        const stack_t after = CurrentAlternateStack();
        EXPECT_TRUE(IsEnabled(after));
        EXPECT_EQ(after.ss_sp, outer.ss_sp);
    }).join();
}

}  // namespace
