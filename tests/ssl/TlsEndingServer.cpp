/*
 * Plays one scripted TLS connection on its own thread: accept a client, bring the SSL object to
 * the script's point, then end the connection as told. The SSL object never touches the socket;
 * ReadInto feeds received bytes into its memory input and SendFlight carries its output out, so
 * this code decides exactly which bytes leave. The owner's thread follows progress through atomic
 * flags and reads the strings under m_mutex. Received data and errors stay readable until the
 * object is destroyed.
 */
#include "tests/ssl/TlsEndingServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "tests/ssl/TestServerContext.h"

namespace tavrel::test {

namespace {

constexpr int ACCEPT_TIMEOUT_MS = 10000;
constexpr int STEP_TIMEOUT_MS = 5000;

BIO* WriteSide(SSL* ssl)
{
    return SSL_get_wbio(ssl);
}

}  // namespace

// When listening fails no thread is started, and m_done is set so that a caller waiting for Done()
// does not hang. The thread starts last because Run uses the listener and the wake pipe at once.
TlsEndingServer::TlsEndingServer(Script script) : m_script(std::move(script))
{
    m_listenFd = PosixListen(1, m_port);
    if (m_listenFd < 0 || !m_wake.Open()) {
        m_error = "cannot listen";
        m_done = true;
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

TlsEndingServer::~TlsEndingServer()
{
    // The flag is set before the wake, so the woken thread finds it. The listener is closed only
    // after the join, since Run may still be polling it.
    m_stop = true;
    m_wake.Wake();
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

std::string TlsEndingServer::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::string TlsEndingServer::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void TlsEndingServer::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first reason is kept; later ones are usually just its consequences.
    if (m_error.empty())
        m_error = why;
}

void TlsEndingServer::Run()
{
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
    // A time-out, a wake from the destructor and a failed accept all give -1 and end the script
    // the same way.
    const int fd = ::poll(fds, 2, ACCEPT_TIMEOUT_MS) > 0 && (fds[0].revents & POLLIN) != 0
                       ? ::accept(m_listenFd, nullptr, nullptr)
                       : -1;
    if (fd < 0) {
        Fail("no client came");
        m_done = true;
        return;
    }
    SSL* ssl = SSL_new(TestServerContext());
    BIO* in = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // an empty input asks to retry
    // SSL_set_bio takes ownership of both BIOs, so SSL_free below releases them too.
    SSL_set_bio(ssl, in, BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl);
    // BeforeHello matches none of the branches, so it goes straight to its ending.
    bool reached = true;
    if (m_script.point == Point::AfterHello) {
        reached = ReadInto(ssl, fd, STEP_TIMEOUT_MS);
    } else if (m_script.point == Point::InFlight) {
        // The ClientHello may come in pieces: the flight exists once all of it has.
        while ((reached = ReadInto(ssl, fd, STEP_TIMEOUT_MS))) {
            // The result is ignored on purpose: the handshake cannot finish here, and pending
            // output is the sign that the first flight has been written.
            SSL_do_handshake(ssl);
            if (BIO_pending(WriteSide(ssl)) > 0)
                break;
        }
        reached = reached && SendFlight(ssl, fd, m_script.flightBytes);
    } else if (m_script.point == Point::AfterHandshake) {
        reached = m_script.beforeClientFinished
                      ? SendBeforeClientFinished(ssl, fd) && Handshake(ssl, fd)
                      : Handshake(ssl, fd) && SendPlaintext(ssl, fd, m_script.send);
        m_sent = reached;
    }
    // The ending runs even when the point was missed, because that is also where the client's
    // socket is given up.
    if (!reached)
        Fail("the client left before the ending's point");
    if (m_script.ending == Ending::AfterClientEnds || m_script.ending == Ending::ResetWhileReading)
        ReadUntilClientEnds(ssl, fd);
    else
        End(ssl, fd);
    SSL_free(ssl);
    ERR_clear_error();
    m_done = true;
}

// Reads what arrives (waiting at most timeoutMs for the first byte) into the SSL object's input.
bool TlsEndingServer::ReadInto(SSL* ssl, int fd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
    // A hang-up or an error counts as readable so that recv can report it. A wake alone returns
    // false, which stops the handshake loops.
    if (::poll(fds, 2, timeoutMs) <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    BIO_write(SSL_get_rbio(ssl), buffer, static_cast<int>(n));
    return true;
}

// Sends at most `limit` bytes of what the SSL object has written; false if the client is gone.
bool TlsEndingServer::SendFlight(SSL* ssl, int fd, std::size_t limit)
{
    // The output is emptied completely, and whatever exceeds the limit is dropped for good. With
    // 3000 bytes pending and a limit of 100, the client gets 100 and the other 2900 are never
    // sent. A limit of static_cast<std::size_t>(-1) cuts nothing.
    std::vector<char> out(static_cast<std::size_t>(BIO_pending(WriteSide(ssl))));
    const int n = BIO_read(WriteSide(ssl), out.data(), static_cast<int>(out.size()));
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (length > limit)
        length = limit;
    for (std::size_t sent = 0; sent < length;) {
        pollfd p{fd, POLLOUT, 0};
        if (m_stop || ::poll(&p, 1, STEP_TIMEOUT_MS) <= 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE
        // would end the whole test process.
        const ssize_t s = ::send(fd, out.data() + sent, length - sent, MSG_NOSIGNAL);
        if (s <= 0)
            return false;
        sent += static_cast<std::size_t>(s);
    }
    return true;
}

bool TlsEndingServer::Handshake(SSL* ssl, int fd)
{
    for (;;) {
        const int r = SSL_do_handshake(ssl);
        // Output goes out before the result is looked at, because a step that finished or failed
        // may also have written something the client needs, such as its last messages or an alert.
        if (!SendFlight(ssl, fd, static_cast<std::size_t>(-1)))
            return false;
        if (r == 1)
            return true;
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !ReadInto(ssl, fd, STEP_TIMEOUT_MS))
            return false;
    }
}

bool TlsEndingServer::SendBeforeClientFinished(SSL* ssl, int fd)
{
    char none[1];
    std::size_t read = 0;
    for (;;) {
        // This call drives the server's side of the handshake up to its own Finished and reports
        // FINISH when the client has no early data. Run then calls Handshake to read the client's
        // Finished.
        const int r = SSL_read_early_data(ssl, none, sizeof none, &read);
        if (r == SSL_READ_EARLY_DATA_FINISH)
            break;
        if (r != SSL_READ_EARLY_DATA_ERROR || SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ ||
            !SendFlight(ssl, fd, static_cast<std::size_t>(-1)) ||
            !ReadInto(ssl, fd, STEP_TIMEOUT_MS)) {
            return false;
        }
    }
    std::size_t written = 0;
    if (SSL_write_early_data(ssl, m_script.send.data(), m_script.send.size(), &written) != 1)
        return false;
    // The flight and the data in one send, as one piece of the client's input.
    return SendFlight(ssl, fd, static_cast<std::size_t>(-1));
}

bool TlsEndingServer::SendPlaintext(SSL* ssl, int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        // 16384 bytes is the most plaintext one TLS record holds. Sending after each piece keeps
        // the memory output small: 40000 bytes go as 16384, 16384 and 7232.
        const int chunk = static_cast<int>(std::min<std::size_t>(16384, bytes.size() - done));
        if (SSL_write(ssl, bytes.data() + done, chunk) != chunk)
            return false;
        done += static_cast<std::size_t>(chunk);
        if (!SendFlight(ssl, fd, static_cast<std::size_t>(-1)))
            return false;
    }
    return true;
}

void TlsEndingServer::ReadUntilClientEnds(SSL* ssl, int fd)
{
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_stop && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // recv gives 0 for a FIN and a negative value for a reset. The flag is stored before
            // m_ended, so a caller that has seen Ended() reads a settled answer.
            m_clientEndedInOrder = n == 0;
            break;
        }
        BIO_write(SSL_get_rbio(ssl), buffer, static_cast<int>(n));
        // One recv may bring several records or only part of one, so reading goes on until nothing
        // complete is left. The buffer can be reused because BIO_write has already copied its
        // contents.
        for (int r; (r = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buffer, static_cast<std::size_t>(r));
        }
        SendFlight(ssl, fd, static_cast<std::size_t>(-1));
        // Received() takes m_mutex itself, so this must stay outside the loop above, whose lock is
        // released by now.
        if (m_script.ending == Ending::ResetWhileReading &&
            Received().size() >= m_script.resetAfterBytes) {
            // Set before the reset, so a test that sees the connection break already finds Ended()
            // true.
            m_ended = true;
            PosixReset(fd);  // with the upload still coming in
            return;
        }
    }
    m_ended = true;
    ::close(fd);
}

void TlsEndingServer::End(SSL* ssl, int fd)
{
    const Ending ending = m_script.ending;
    if (ending == Ending::Reset) {
        m_ended = true;
        PosixReset(fd);
        return;
    }
    if (ending == Ending::CloseNotifyThenFin || ending == Ending::CloseNotifyThenWait) {
        // SSL_shutdown only writes the close alert into the memory output; SendFlight puts it on
        // the wire. The client's own alert is not waited for.
        SSL_shutdown(ssl);
        SendFlight(ssl, fd, static_cast<std::size_t>(-1));
    }
    // SHUT_WR sends the FIN but leaves the reading side open for the wait below. For
    // CloseNotifyThenWait the FIN goes out only with the final close.
    if (ending != Ending::CloseNotifyThenWait)
        ::shutdown(fd, SHUT_WR);
    m_ended = true;
    WaitForClientClose(fd);
    ::close(fd);
}

// Reads and drops what the client still sends until it closes (or the server is stopped), so
// the server's own close is never a reset.
void TlsEndingServer::WaitForClientClose(int fd)
{
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 100 ms polls let the loop look at m_stop and the 20-second limit even when the client
    // stays silent.
    while (!m_stop && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.ReadEnd(), POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}

}  // namespace tavrel::test
