// A certificate the TLS layer could not verify (a pin has decided before this): one remembered
// for the host and port is accepted, any other is put to the user on the terminal, or refused
// when there is none.
#include <ctime>

#include "cli/CertificateText.h"
#include "cli/Probe.h"

namespace tavrel::probe {

namespace {

// The fingerprint in the form the store and --pin use, or "" when info.sha256 cannot be parsed.
// Callers take "" to mean that the certificate can be neither looked up nor remembered.
std::string Fingerprint(const CertificateInfo& info)
{
    const std::optional<std::string> sha256 = ParseSha256Fingerprint(info.sha256);
    return sha256 ? *sha256 : "";
}

}  // namespace

// Decides at once when the store knows the certificate or no terminal can be opened; otherwise the
// answer comes later, through AskTerminal. Each path ends in Decide, which gives the answer.
void Probe::OnCertificate(const CertificateInfo& info, const CertificateAnswer& answer)
{
    const std::string fingerprint = Fingerprint(info);
    std::string why;
    // A store that cannot be loaded does not end the run: it leads to a note, and later to a
    // question without "always".
    const bool storeUsable = m_known.Load(&why);
    if (!storeUsable)
        m_reporter.Note("known certificates not used: " + why, m_connection.GetStage());
    const std::uint16_t port = m_options.chain.port;
    if (!fingerprint.empty() && m_known.Check(m_options.chain.host, port, fingerprint) ==
                                    KnownCertificates::Verdict::Known) {
        Decide(info, answer, true, "known");
        return;
    }
    if (!m_terminal.Open()) {
        // Tells the user how to accept this certificate without a terminal; ParsePin takes the
        // fingerprint with its colons. Without a fingerprint there is nothing to suggest.
        const std::string hint =
            fingerprint.empty() ? "" : "; --pin sha256//" + fingerprint + " accepts it";
        Decide(info, answer, false, "no terminal", "no terminal to ask" + hint);
        return;
    }
    AskTerminal(info, answer, storeUsable);
}

// Puts the question and returns; the decision is made in the callback.
void Probe::AskTerminal(const CertificateInfo& info, const CertificateAnswer& answer,
                        bool storeUsable)
{
    const std::string fingerprint = Fingerprint(info);
    const std::uint16_t port = m_options.chain.port;
    // A fingerprint remembered for this host and port goes into the question, so that the text can
    // take account of it. The pointer is used only here and is not kept for the callback.
    const KnownCertificates::Entry* remembered =
        fingerprint.empty() ? nullptr : m_known.Find(m_options.chain.host, port);
    const std::string text = CertificateQuestionText(
        info, port, remembered ? remembered->sha256 : "", std::time(nullptr));
    // "Always" needs a fingerprint to remember and a store that may be written.
    const bool offerAlways = storeUsable && !fingerprint.empty();
    // info and answer are references that may be gone when the user replies, so the callback
    // captures copies of them.
    m_terminal.Ask(m_loop, text, offerAlways, [this, info, answer](Answer given) {
        if (given == Answer::No) {
            Decide(info, answer, false, "terminal", "refused at the terminal");
            return;
        }
        if (given == Answer::Always) {
            std::string why;
            // If storing fails, the user's yes still stands: a note is written and the certificate
            // is accepted below. The fingerprint is not empty here, since "always" is offered only
            // when there is one.
            if (!m_known.Remember(m_options.chain.host, m_options.chain.port, Fingerprint(info),
                                  &why)) {
                m_reporter.Note("the certificate is trusted for this run only: " + why,
                                m_connection.GetStage());
            }
        }
        Decide(info, answer, true, given == Answer::Always ? "always" : "terminal");
    });
}

// The one place where an answer is given. It keeps the certificate and the reason for a refusal,
// reports the decision, and then answers. An acceptance passes no reason, so it also clears one
// left by an earlier refusal.
void Probe::Decide(const CertificateInfo& info, const CertificateAnswer& answer, bool accept,
                   const char* by, std::string refusal)
{
    m_certificate = info;
    m_refusal = std::move(refusal);
    JsonObject details;
    details.Add("subject", info.subject)
        .Add("issuer", info.issuer)
        .Add("notBefore", info.notBefore)
        .Add("notAfter", info.notAfter)
        .Add("sha256", info.sha256)
        .Add("sha1", info.sha1)
        .Add("decision", accept ? "accepted" : "refused")
        .Add("by", by);
    m_reporter.Event("certificate", m_connection.GetStage(), "tls", info.verifyResult, info.reason,
                     &details);
    // Comes last, so that m_certificate and m_refusal are already set for whatever the answer sets
    // off in the connection, and the certificate event is reported ahead of what follows from it.
    accept ? answer.Accept() : answer.Reject();
}

}  // namespace tavrel::probe
