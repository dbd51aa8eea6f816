// The look-up worker runs only while there is work: it ends once the last request is answered,
// and a process that exits during a look-up waits for it and leaves nothing behind.
#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/Loop.h"
#include "tests/platform/RecordingWindow.h"

namespace tavrel::test {
namespace {

constexpr win::UINT kDone = win::WM_USER + 1;

int ThreadsOfThisProcess()
{
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    return n;
}

struct alignas(8) LookupBuffer {
    char bytes[win::MAXGETHOSTSTRUCT];
};

TEST(LookupWorker, EndsWhenTheLastRequestIsAnsweredAndComesBackForTheNext)
{
    RecordingWindow wnd;
    const int before = ThreadsOfThisProcess();
    ASSERT_GT(before, 0);
    std::promise<void> release[2];
    std::shared_future<void> released[2] = {release[0].get_future().share(),
                                            release[1].get_future().share()};
    int round = 0;
    win::SetResolverHook([&](const std::string&, std::vector<std::uint32_t>& addrs) {
        released[round].wait();
        addrs.push_back(win::htonl(win::INADDR_LOOPBACK));
        return 0;
    });
    auto buf = std::make_unique<LookupBuffer>();
    for (round = 0; round < 2; ++round) {
        ASSERT_NE(nullptr, win::WSAAsyncGetHostByName(wnd.Handle(), kDone, "held.test", buf->bytes,
                                                      sizeof buf->bytes));
        EXPECT_EQ(before + 1, ThreadsOfThisProcess()) << "round " << round;
        release[round].set_value();
        ASSERT_TRUE(RunUntil([&] { return wnd.Messages().size() == round + 1u; }));
        EXPECT_TRUE(RunUntil([&] { return ThreadsOfThisProcess() == before; }, 2000))
            << "the worker outlived its work (round " << round << ")";
    }
    RunUntilIdle(20);
    EXPECT_EQ(2u, wnd.Messages().size());
    win::SetResolverHook(nullptr);
}

TEST(LookupWorker, ExitDuringALookupWaitsForTheWorkerAndLeavesNothing)
{
    // Under the sanitizer build the leak checker runs at the probe's exit and fails it.
    FILE* probe = ::popen(LOOKUP_AT_EXIT " 2>&1", "r");
    ASSERT_NE(nullptr, probe);
    std::string output;
    char line[256];
    while (std::fgets(line, sizeof line, probe) != nullptr)
        output += line;
    const int status = ::pclose(probe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(0, WEXITSTATUS(status)) << output;
    EXPECT_EQ("exiting\nresolved\n", output) << "the process ended under the worker";
}

}  // namespace
}  // namespace tavrel::test
