/*
 * Forwards the public calls to a shared ChainSocket, which holds the connection's state and the
 * handlers that the callback members are initialised from. Sharing lets the socket outlive its
 * Connection when that is destroyed inside a callback.
 */
#include "tavrel/Connection.h"

#include "tavrel/ChainSocket.h"
#include "tavrel/EntryWindow.h"

namespace tavrel {

// The callback members are initialised through m_core, so m_core has to be declared before them in
// the class.
Connection::Connection()
    : m_core(std::make_shared<detail::ChainSocket>()),
      onStatus(m_core->handlers.status),
      onConnected(m_core->handlers.connected),
      onData(m_core->handlers.data),
      onDrained(m_core->handlers.drained),
      onClosed(m_core->handlers.closed),
      onCertificate(m_core->handlers.certificate),
      onError(m_core->handlers.error)
{
}

Connection::~Connection()
{
    // Detaching first silences the callbacks, so closing the chain cannot call into an owner that
    // is being destroyed.
    m_core->Detach();
    // Inside one of its handlers the socket's own layers are still on the stack.
    if (m_core->InHandler())
        detail::ReleaseLater(std::move(m_core));
}

bool Connection::Open(const Chain& chain)
{
    return m_core->Open(chain);
}

bool Connection::Send(std::string_view data)
{
    return m_core->QueueSend(data);
}

std::size_t Connection::Pending() const
{
    return m_core->Pending();
}

void Connection::ShutdownSend()
{
    m_core->ShutdownSend();
}

void Connection::Close()
{
    m_core->CloseByOwner();
}

Stage Connection::GetStage() const
{
    return m_core->GetStage();
}

bool Connection::IsOpen() const
{
    return m_core->IsOpen();
}

const Chain& Connection::GetChain() const
{
    return m_core->GetChain();
}

}  // namespace tavrel
