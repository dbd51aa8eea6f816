/*
 * Turns the raw parts of a certificate record into display text and into the key for the store of
 * remembered certificates. A SHA-256 field of all zero bytes means the record has no fingerprint,
 * which gives empty text and the verdict Unknown. The dialog's grouped form is cut from the same
 * pairs as the stored form, so the two cannot differ in their digits. Names and reasons pass
 * through VisiblePeerText before they are shown.
 */
#include "client/CertificateFacts.h"

#include <QStringList>

#include <algorithm>

#include "client/StatusText.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string FingerprintText(const unsigned char* digest, std::size_t size)
{
    std::string text;
    if (!digest)
        return text;
    // Two digits and a colon per byte; the first byte has no colon, so 32 bytes need 95 of the 96
    // characters reserved.
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += ':';
        // The high half comes first: 0xAF gives "AF". Both indexes stay within 0 to 15 because the
        // byte is unsigned.
        text += kHexDigits[digest[i] >> 4];
        text += kHexDigits[digest[i] & 0x0F];
    }
    return text;
}

afx::CString GroupedFingerprint(const unsigned char* digest, std::size_t size, int pairsPerLine)
{
    const std::string pairs = FingerprintText(digest, size);
    afx::CString text;
    // A count of zero or less puts all pairs on one line, and also keeps the remainder below from
    // dividing by zero when there are bytes to write.
    const std::size_t perLine = pairsPerLine > 0 ? static_cast<std::size_t>(pairsPerLine) : size;
    for (std::size_t i = 0; i < size; ++i) {
        // The line break replaces the colon: with 16 pairs per line, 32 bytes give two lines of 47
        // characters.
        if (i > 0)
            text += (i % perLine == 0) ? QLatin1Char('\n') : QLatin1Char(':');
        // Pair i starts at offset i * 3, so the third byte's digits are at 6 and 7.
        text += QLatin1String(pairs.data() + i * 3, 2);
    }
    return text;
}

namespace {

bool HasSha256(const tavrel::CertificateData& data)
{
    for (const unsigned char byte : data.sha256Fingerprint) {
        if (byte != 0)
            return true;
    }
    return false;
}

const char* AltNamePrefix(std::int32_t type)
{
    switch (type) {
        case tavrel::CERT_ALT_NAME_DNS:
            return "DNS:";
        case tavrel::CERT_ALT_NAME_IP:
            return "IP:";
        case tavrel::CERT_ALT_NAME_EMAIL:
            return "email:";
        case tavrel::CERT_ALT_NAME_URI:
            return "URI:";
        default:
            // A name of another type is still listed, without a prefix.
            return "";
    }
}

}  // namespace

std::string Sha256Text(const tavrel::CertificateData& data)
{
    if (!HasSha256(data))
        return std::string();
    return FingerprintText(data.sha256Fingerprint, sizeof data.sha256Fingerprint);
}

afx::CString GroupedSha256(const tavrel::CertificateData& data)
{
    if (!HasSha256(data))
        return afx::CString();
    return GroupedFingerprint(data.sha256Fingerprint, sizeof data.sha256Fingerprint);
}

afx::CString SubjectAltNamesText(const tavrel::CertificateData& data)
{
    QStringList names;
    // The count comes from the record, so it is held to the array's limits before it is used as an
    // index bound.
    const int count = std::clamp(data.subjectAltNameCount, 0, tavrel::CERT_MAX_ALT_NAMES);
    for (int i = 0; i < count; ++i) {
        const tavrel::CertificateAltName& name = data.subjectAltNames[i];
        // A negative length reads as 0, and one too large is cut to one less than the field's
        // size.
        const std::size_t stored = std::min<std::size_t>(
            static_cast<std::size_t>(std::max(name.length, 0)), sizeof name.value - 1);
        // A zero byte inside a name stays in it, and is shown.
        names << QString::fromLatin1(AltNamePrefix(name.type)) +
                     VisiblePeerText(TextFromField(name.value, stored));
    }
    // With 3 omitted, an empty list reads "3 entries of other kinds", and a list holding one name
    // reads "DNS:a and 3 more".
    const int omitted = std::max(data.subjectAltNamesOmitted, 0);
    if (names.isEmpty())
        return omitted > 0 ? QStringLiteral("%1 entries of other kinds").arg(omitted)
                           : QStringLiteral("none");
    afx::CString text = names.join(QStringLiteral(", "));
    if (omitted > 0)
        text += QStringLiteral(" and %1 more").arg(omitted);
    return text;
}

afx::CString VerifyReasonText(const tavrel::CertificateData& data)
{
    const afx::CString words =
        VisiblePeerText(TextFromField(data.verifyResultText, sizeof data.verifyResultText));
    // Without words, a result of 0 gives no text and 18 gives "error 18".
    if (words.isEmpty())
        return data.verifyResult == 0 ? afx::CString()
                                      : QStringLiteral("error %1").arg(data.verifyResult);
    return QStringLiteral("%1 (%2)").arg(words).arg(data.verifyResult);
}

tavrel::KnownCertificates::Verdict RememberedVerdict(const tavrel::KnownCertificates& known,
                                                     const afx::CString& host, std::uint16_t port,
                                                     const tavrel::CertificateData& record)
{
    const std::string sha256 = Sha256Text(record);
    // With no fingerprint there is nothing to compare, so this must not be taken for a changed
    // certificate.
    if (sha256.empty())
        return tavrel::KnownCertificates::Verdict::Unknown;
    // The view passed to Check points into this array, so it has to stay alive for the call.
    const QByteArray name = host.toUtf8();
    return known.Check(std::string_view(name.constData(), name.size()), port, sha256);
}
