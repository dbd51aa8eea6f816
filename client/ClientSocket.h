// CClientSocket: the client's socket. Owns one proxy layer and one SSL layer (the dialog decides
// which are attached) and turns every event and layer notification of its connection into a
// line in the dialog's status box. A certificate that needs a decision is answered at once from
// the trusted digests or the certificates the user chose to always trust for the server, else
// posted to the main window as WM_VERIFY_CERTIFICATE.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/StatusBox.h"
#include "tavrel/KnownCertificates.h"
#include "proxy/ProxyLayer.h"
#include "socket/LayeredSocket.h"
#include "ssl/SslLayer.h"

// Posted to the main window; wParam: a CertificateData record that the window then owns.
inline constexpr win::UINT WM_VERIFY_CERTIFICATE = win::WM_USER;

using CertificateDigest = std::array<unsigned char, 20>;
// The SHA-1 digests trusted for the run; each element owns its copy. Only ever appended to.
using CTrustedDigestList = std::vector<CertificateDigest>;

class CClientSocket : public tavrel::CLayeredSocket {
public:
    CClientSocket(CStatusBox* statusBox, CTrustedDigestList* trustedDigests);
    // Closes the chain first, so the layers are out of it before they are deleted.
    ~CClientSocket() override;

    void AddStatusLine(const afx::CString& line);
    // False for a null digest and for one already in the list.
    bool AddTrustedDigest(const unsigned char* digest);
    // The user's answer about a certificate this connection asked about: a server that
    // renegotiates with the same certificate is answered from it instead of asking again.
    void RememberAnswer(const unsigned char* digest, bool accepted);
    // The server this connection is for (an IPv6 host without brackets), and the store of
    // certificates remembered per server: one remembered for this host and port is accepted
    // without a question. The store is not owned; null: nothing is remembered.
    void SetServer(const afx::CString& host, std::uint16_t port,
                   const tavrel::KnownCertificates* known);
    const afx::CString& ServerHost() const { return m_strServerHost; }
    std::uint16_t ServerPort() const { return m_nServerPort; }

    void OnConnect(int errorCode) override;
    void OnReceive(int errorCode) override;
    int OnLayerNotification(tavrel::CSocketLayer* layer, int kind, int code,
                            std::intptr_t detail) override;

    tavrel::CProxyLayer* m_pProxyLayer;
    tavrel::CSslLayer* m_pSslLayer;

private:
    int OnStateChange(tavrel::CSocketLayer* layer, int newState, int oldState);
    void OnProxyStatus(int code, std::intptr_t detail);
    int OnSslStatus(int code, std::intptr_t detail);
    int DecideCertificate();
    bool IsTrusted(const unsigned char* digest) const;
    bool IsRemembered(const tavrel::CertificateData& record) const;

    CTrustedDigestList* m_pTrustedDigests;
    CStatusBox* m_pStatusBox;
    afx::CString m_strServerHost;
    std::uint16_t m_nServerPort = 0;
    const tavrel::KnownCertificates* m_pKnownCertificates = nullptr;
    // This connection's questions: posted and not yet answered, and answered.
    std::vector<CertificateDigest> m_asked;
    std::vector<std::pair<CertificateDigest, bool>> m_answers;
};
