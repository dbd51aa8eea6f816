// The fault-injecting layer of the TLS tests: it sits under the SSL layer and misbehaves the
// way real sockets may (partial sends, refusals with WSAEWOULDBLOCK, reads cut into pieces, a
// receive that fails with a reset).
#pragma once

#include <algorithm>

#include "socket/SocketLayer.h"

namespace tavrel::test {

// Sits under the SSL layer and passes everything on, but takes at most sendLimit bytes per
// send, refuses every refuseEvery-th send (promising an FD_WRITE as a socket does), and hands
// out at most recvLimit bytes per receive.
class UnreliableBelow : public CSocketLayer {
public:
    int sendLimit = 0;
    int refuseEvery = 0;
    int recvLimit = 0;
    int failReceiveIn = 0;  // the n-th receive after this is set fails with WSAECONNRESET
    int sendCalls = 0;
    int recvCalls = 0;
    int refusals = 0;
    int partials = 0;

    int Send(const void* buffer, int length, int flags) override
    {
        ++sendCalls;
        if (GetState() == LAYER_CONNECTED && refuseEvery > 0 && sendCalls % refuseEvery == 0) {
            ++refusals;
            PostLayerEvent(win::FD_WRITE, 0, FALSE);  // comes back here, then goes up
            win::WSASetLastError(win::WSAEWOULDBLOCK);
            return win::SOCKET_ERROR;
        }
        const int take = sendLimit > 0 ? std::min(length, sendLimit) : length;
        if (take < length && GetState() == LAYER_CONNECTED)
            ++partials;
        return ForwardSend(buffer, take, flags);
    }
    // Events go up through the upper layer's state machine, as every intercepting layer does.
    void OnConnect(int error) override { PostLayerEvent(win::FD_CONNECT, error, TRUE); }
    void OnReceive(int error) override { PostLayerEvent(win::FD_READ, error, TRUE); }
    void OnSend(int error) override { PostLayerEvent(win::FD_WRITE, error, TRUE); }
    void OnClose(int error) override { PostLayerEvent(win::FD_CLOSE, error, TRUE); }

    int Receive(void* buffer, int length, int flags) override
    {
        ++recvCalls;
        if (failReceiveIn > 0 && --failReceiveIn == 0) {
            win::WSASetLastError(win::WSAECONNRESET);
            return win::SOCKET_ERROR;
        }
        return ForwardReceive(buffer, recvLimit > 0 ? std::min(length, recvLimit) : length, flags);
    }
};

}  // namespace tavrel::test
