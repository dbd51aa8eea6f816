// What the engine tells about its session: the verification result, the peer certificate as a
// CertificateData record, and the protocol, cipher and key of the session summary.
#include <cstdio>
#include <cstring>

#include "ssl/CertificateData.h"
#include "ssl/SslEngine.h"
#include "ssl/TlsLibrary.h"

namespace tavrel {

namespace {

// Entries are filed in the certificate's order, so for a repeated known attribute the last one
// stays. FillNameEntry appends to otherAttributes, so the fields must be zeroed beforehand, as
// DescribePeerCertificate does.
void FillNameFields(CertificateNameFields& fields, const X509_NAME* name)
{
    if (name == nullptr)
        return;
    const int count = g_tls.X509_NAME_entry_count(name);
    for (int index = 0; index < count; ++index) {
        const X509_NAME_ENTRY* entry = g_tls.X509_NAME_get_entry(name, index);
        if (entry == nullptr)
            continue;
        const ASN1_STRING* data = g_tls.X509_NAME_ENTRY_get_data(entry);
        // A pointer into the certificate, not a copy, and with no promise of a closing zero, which
        // is why the length goes along with it.
        const unsigned char* value = data != nullptr ? g_tls.ASN1_STRING_get0_data(data) : nullptr;
        const int length = data != nullptr ? g_tls.ASN1_STRING_length(data) : 0;
        const int nid = g_tls.OBJ_obj2nid(g_tls.X509_NAME_ENTRY_get_object(entry));
        FillNameEntry(fields, nid, g_tls.OBJ_nid2sn(nid), value, length);
    }
}

bool ReadTime(const ASN1_TIME* time, CertificateTime& out)
{
    if (time == nullptr)
        return false;
    // The string's type decides how many digits the year has, and the text alone cannot tell:
    // "240101000000Z" is 2024 as UTCTime but would be read as year 2401 as GeneralizedTime.
    const bool generalized = g_tls.ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    return ParseCertificateTime(g_tls.ASN1_STRING_get0_data(time), g_tls.ASN1_STRING_length(time),
                                generalized, out);
}

void FillAltNames(CertificateData& data, X509* cert)
{
    // Decodes the extension into a new list that this function owns. Null comes back when the
    // extension is absent or cannot be decoded, and then both counters keep the zeros set by the
    // caller.
    auto* names = static_cast<GENERAL_NAMES*>(
        g_tls.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return;
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
    const int count = g_tls.OPENSSL_sk_num(stack);
    for (int index = 0; index < count; ++index) {
        const auto* name = static_cast<const GENERAL_NAME*>(g_tls.OPENSSL_sk_value(stack, index));
        if (name == nullptr)
            continue;
        // The member of the union d that may be read depends on the type. Other kinds leave this
        // null, so AddSubjectAltName gets no bytes and just counts the entry as omitted.
        const ASN1_STRING* value = nullptr;
        if (name->type == GEN_EMAIL || name->type == GEN_DNS || name->type == GEN_URI)
            value = name->d.ia5;
        else if (name->type == GEN_IPADD)
            value = name->d.iPAddress;
        AddSubjectAltName(data, name->type,
                          value != nullptr ? g_tls.ASN1_STRING_get0_data(value) : nullptr,
                          value != nullptr ? g_tls.ASN1_STRING_length(value) : 0);
    }
    // The values passed on above point into this list, so it can go only after the loop.
    g_tls.GENERAL_NAMES_free(names);
}

void CopyText(char* field, std::size_t capacity, const char* text)
{
    std::snprintf(field, capacity, "%s", text != nullptr ? text : "");
}

// "<bits> bit RSA" or "<bits> bit DSA"; empty for any other key.
void DescribeKey(X509* cert, char* text, std::size_t size)
{
    // Set first, so a missing key or an elliptic-curve one leaves an empty string for
    // DescribeSession to print.
    text[0] = 0;
    EVP_PKEY* key = g_tls.X509_get_pubkey(cert);
    if (key == nullptr)
        return;
    const int type = g_tls.EVP_PKEY_get_base_id(key);
    const int bits = g_tls.EVP_PKEY_get_bits(key);
    if (type == EVP_PKEY_RSA && bits > 0) {
        std::snprintf(text, size, "%d bit RSA", bits);
    } else if (type == EVP_PKEY_DSA && bits > 0) {
        std::snprintf(text, size, "%d bit DSA", bits);
    }
    g_tls.EVP_PKEY_free(key);
}

}  // namespace

// OpenSSL also answers X509_V_OK (0) when the peer presented no certificate, so 0 alone does not
// prove that one was verified.
long CSslEngine::VerifyResult() const
{
    return g_tls.SSL_get_verify_result(m_pSslObject);
}

const char* CSslEngine::VerifyResultText(long result)
{
    return g_tls.X509_verify_cert_error_string(result);
}

bool CSslEngine::IsResumed() const
{
    return m_pSslObject != nullptr && g_tls.SSL_session_reused(m_pSslObject) == 1;
}

bool CSslEngine::DescribePeerCertificate(CertificateData& data) const
{
    if (m_pSslObject == nullptr)
        return false;
    // This takes a reference of its own, so each return below has to free it.
    X509* cert = g_tls.SSL_get1_peer_certificate(m_pSslObject);
    if (cert == nullptr)
        return false;
    // Must come before the filling: names and alternative names are added to what the record
    // already holds, and notificationId stays 0.
    std::memset(&data, 0, sizeof data);
    FillNameFields(data.subject, g_tls.X509_get_subject_name(cert));
    FillNameFields(data.issuer, g_tls.X509_get_issuer_name(cert));
    // On failure the record is left partly filled, with the names already in it, so the caller
    // must go by the result.
    if (!ReadTime(g_tls.X509_get0_notBefore(cert), data.notBefore) ||
        !ReadTime(g_tls.X509_get0_notAfter(cert), data.notAfter)) {
        g_tls.X509_free(cert);
        return false;
    }
    // X509_digest only reports the size through length and does not check the room: SHA-1 writes
    // 20 bytes and SHA-256 writes 32, exactly what the two arrays hold.
    unsigned int length = sizeof data.sha1Fingerprint;
    g_tls.X509_digest(cert, g_tls.EVP_sha1(), data.sha1Fingerprint, &length);
    length = sizeof data.sha256Fingerprint;
    g_tls.X509_digest(cert, g_tls.EVP_sha256(), data.sha256Fingerprint, &length);
    FillAltNames(data, cert);
    const long result = VerifyResult();
    data.verifyResult = static_cast<std::int32_t>(result);
    CopyText(data.verifyResultText, sizeof data.verifyResultText, VerifyResultText(result));
    g_tls.X509_free(cert);
    return true;
}

void CSslEngine::DescribeSession(char* text, std::size_t size) const
{
    const SSL_CIPHER* cipher = g_tls.SSL_get_current_cipher(m_pSslObject);
    char keyText[4096] = "";
    if (X509* cert = g_tls.SSL_get1_peer_certificate(m_pSslObject)) {
        DescribeKey(cert, keyText, sizeof keyText);
        g_tls.X509_free(cert);
    }
    // Gives for example "Using TLSv1.3, cipher TLSv1.3: TLS_AES_256_GCM_SHA384, 2048 bit RSA".
    // Without a cipher or a described key those places stay empty but the punctuation remains.
    std::snprintf(text, size, "Using %s, cipher %s: %s, %s", g_tls.SSL_get_version(m_pSslObject),
                  cipher != nullptr ? g_tls.SSL_CIPHER_get_version(cipher) : "",
                  cipher != nullptr ? g_tls.SSL_CIPHER_get_name(cipher) : "", keyText);
}

}  // namespace tavrel
