// How often the layer asks the layer below for ciphertext: once per record that arrives, not once
// per Receive. A server of the test's own sends whole records that are all waiting below before
// the client reads any; readers that take 4 KiB per notification, less, or everything until the
// layer would block get every byte in order, the close after them, and cost about one receive
// below per record (and a few for the ends).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/ssl/SslTestClient.h"
#include "tests/ssl/TlsEndingServer.h"
#include "tests/ssl/UnreliableBelow.h"

namespace tavrel {
namespace {

using test::RunUntil;
using test::RunUntilIdle;
using test::SslTestClient;
using test::TlsEndingServer;
using test::UnreliableBelow;

constexpr int kRecords = 6;  // all of them fit into the socket's receive buffer
constexpr int kRecord = 16384;

struct ReaderCase {
    const char* name;
    int readLimit;  // one Receive of this many bytes per OnReceive; 0: until it would block
    int recvLimit;  // the layer below hands out at most this much per receive; 0: all it has
    int maxReceivesBelow;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

// A Receive that asks below each time takes 29, 80 and 17 receives for the first three, and 31
// for the pieces.
const ReaderCase kReaders[] = {
    {"FourKiBPerNotification", 4096, 0, kRecords + 6},
    {"PartOfARecordPerNotification", 1000, 0, kRecords + 6},
    {"UntilItWouldBlock", 0, 0, kRecords + 6},
    // Pieces of 5000 bytes: every record takes four receives, and no more than that.
    {"LayerBelowHandsOutPieces", 0, 5000, 4 * kRecords + 4},
};

class ReceiveBelow : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReceiveBelow, OncePerRecordWhateverTheReaderTakes)
{
    const ReaderCase& c = GetParam();
    std::string data;
    for (int i = 0; data.size() < kRecords * kRecord; ++i)
        data += "record data " + std::to_string(i) + "\n";
    data.resize(kRecords * kRecord);
    TlsEndingServer server({.point = TlsEndingServer::Point::AfterHandshake,
                            .ending = TlsEndingServer::Ending::CloseNotifyThenWait,
                            .send = data});
    ASSERT_NE(server.Port(), 0) << server.Error();
    UnreliableBelow below;
    below.recvLimit = c.recvLimit;
    SslTestClient client;
    client.readLimit = c.readLimit;
    ASSERT_TRUE(client.Open(server.Port(), &below));
    ASSERT_TRUE(RunUntil([&] { return client.Ready(); }, 10000)) << server.Error();
    // Everything waits below before the client reads a byte of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.Sent() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(server.Sent());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and has crossed loopback
    const int receivesBefore = below.recvCalls;
    ASSERT_TRUE(RunUntil([&] { return client.closes > 0; }, 10000))
        << client.received.size() << " of " << data.size();
    RunUntilIdle();
    EXPECT_TRUE(client.received == data) << client.received.size() << " of " << data.size();
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.lastCloseError, 0);
    EXPECT_EQ(client.Failures(), 0);
    EXPECT_LE(below.recvCalls - receivesBefore, c.maxReceivesBelow);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReceiveBelow, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
