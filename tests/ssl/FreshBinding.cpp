// Each test starts with the binding unloaded, as a test process of its own would: the binding
// outlives its last session, and what one test left in it (a CA in the shared context's store)
// must not reach the next when the suite runs in one process.
#include <gtest/gtest.h>

#include "ssl/TlsLibrary.h"

namespace tavrel {
namespace {

class FreshBinding : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { UnloadIdleTlsLibrary(); }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshBinding);
    return true;
}();

}  // namespace
}  // namespace tavrel
