/*
 * Builds the text a user reads before deciding on a certificate that could not be verified. The
 * caller passes in the time and any remembered fingerprint, so the result depends on the arguments
 * alone.
 */
#include "cli/CertificateText.h"

#include <tuple>

#include "cli/TextEscape.h"

namespace tavrel::probe {

namespace {

// Tuples compare from the left, so the year decides first and the second last: 2024-12-31 23:59:59
// sorts before 2025-01-01 00:00:00.
auto Key(const CertificateTime& t)
{
    return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

const char* CertificateSummary(const CertificateData& record, std::time_t now)
{
    std::tm utc{};
    gmtime_r(&now, &utc);
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    const CertificateTime current{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                  utc.tm_hour,        utc.tm_min,     utc.tm_sec};
    // Strict on both sides: the exact seconds of notBefore and notAfter still count as valid.
    if (Key(current) > Key(record.notAfter))
        return "Warning! The certificate has expired.";
    if (Key(current) < Key(record.notBefore))
        return "Warning! The certificate is not yet valid.";
    return "The certificate seems to be valid.";
}

std::string CertificateQuestionText(const CertificateInfo& info, std::uint16_t port,
                                    const std::string& remembered, std::time_t now)
{
    const std::string where = TerminalText(HostAndPort(info.host, port));
    std::string text;
    if (!remembered.empty()) {
        text += "WARNING: the certificate of " + where +
                " has changed since you chose to trust it always.\n"
                "Someone may be pretending to be that server. Remembered SHA-256:\n  " +
                remembered + "\n";
    }
    text += "The certificate of " + where + " could not be verified: " + TerminalText(info.reason) +
            " (verify result " + std::to_string(info.verifyResult) + ").\n";
    text += "  Subject:  " + TerminalText(info.subject) + "\n";
    text += "  Issuer:   " + TerminalText(info.issuer) + "\n";
    text += "  Valid:    from " + info.notBefore + " until " + info.notAfter + "\n";
    // SHA-1 is only the fallback for a record without a SHA-256 fingerprint.
    if (!info.sha256.empty())
        text += "  SHA-256:  " + info.sha256 + "\n";
    else
        text += "  SHA-1:    " + info.sha1 + "\n";
    text += std::string(CertificateSummary(info.record, now)) + "\n";
    return text;
}

}  // namespace tavrel::probe
