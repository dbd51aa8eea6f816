// CertificateData: a plain description of a server certificate (no pointers, copyable as a whole),
// and the pure helpers that fill it: the validity-time rule, the name-entry filling and the
// subjectAltName entries.
#pragma once

#include <cstdint>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

struct CertificateNameFields {
    char organizationName[256];        // NID_organizationName (17)
    char organizationalUnitName[256];  // NID_organizationalUnitName (18)
    char commonName[256];              // NID_commonName (13)
    char emailAddress[256];            // NID_pkcs9_emailAddress (48)
    char countryName[256];             // NID_countryName (14)
    char stateOrProvinceName[256];     // NID_stateOrProvinceName (16)
    char localityName[256];            // NID_localityName (15)
    char otherAttributes[1024];        // every other entry as "name=value;" items, cut at 1023
};

struct CertificateTime {
    std::int32_t year;  // four digits
    std::int32_t month;
    std::int32_t day;
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
};

// Kinds of subjectAltName entry (the GeneralName tags).
inline constexpr std::int32_t CERT_ALT_NAME_EMAIL = 1;  // rfc822Name
inline constexpr std::int32_t CERT_ALT_NAME_DNS = 2;    // dNSName
inline constexpr std::int32_t CERT_ALT_NAME_URI = 6;    // uniformResourceIdentifier
inline constexpr std::int32_t CERT_ALT_NAME_IP = 7;     // iPAddress
inline constexpr int CERT_MAX_ALT_NAMES = 16;

struct CertificateAltName {
    std::int32_t type;  // a CERT_ALT_NAME_ kind
    // The bytes the certificate holds (an address: the length of its text). More than 255: the
    // value is cut.
    std::int32_t length;
    // The name as stored (at most 255 bytes, read up to the first zero byte, with any bytes after
    // it kept behind it); an address as text: "127.0.0.1", "::1" (another length than 4 or 16
    // bytes as hex pairs with colons).
    char value[256];
};

struct CertificateData {
    CertificateNameFields subject;
    CertificateNameFields issuer;
    CertificateTime notBefore;  // UTC, as written in the certificate
    CertificateTime notAfter;
    unsigned char sha1Fingerprint[20];
    std::int32_t notificationId;  // pass back to CSslLayer::ReplyToNotification
    unsigned char sha256Fingerprint[32];
    // The subjectAltName entries of the kinds above, in the certificate's order.
    std::int32_t subjectAltNameCount;
    // Further entries: beyond CERT_MAX_ALT_NAMES, or of another kind (otherName, directoryName,
    // ...). Not zero means the list above is not the whole extension.
    std::int32_t subjectAltNamesOmitted;
    CertificateAltName subjectAltNames[CERT_MAX_ALT_NAMES];
    // OpenSSL's verification result for the certificate (0 when it verified) and OpenSSL's words
    // for it ("self-signed certificate", "hostname mismatch").
    std::int32_t verifyResult;
    char verifyResultText[256];
};

// Reads a validity time. UTCTime: YYMMDDHHMM[SS], year 1900 + YY, plus 100 when YY < 50.
// GeneralizedTime (four-digit year, required from 2050 on): YYYYMMDDHHMM[SS]. Fails on a missing
// text, a short one, a non-digit in the fixed part or a month outside 1..12.
bool ParseCertificateTime(const unsigned char* text, int length, bool generalizedTime,
                          CertificateTime& out);

// Files one name entry: the seven known nids into their fields (at most 255 bytes, read up to
// the first zero byte, with any bytes after it kept behind it; a later entry overwrites), any other
// as "shortName=value;" appended to otherAttributes (the nid in decimal when shortName is null),
// cut to the field's capacity.
void FillNameEntry(CertificateNameFields& fields, int nid, const char* shortName,
                   const unsigned char* value, int valueLength);

// Adds one subjectAltName entry of the GeneralName kind `type` with the bytes the certificate
// holds: the four kinds above go into the list while it has room, anything else is counted in
// subjectAltNamesOmitted.
void AddSubjectAltName(CertificateData& data, int type, const unsigned char* value, int length);

}  // namespace tavrel
#pragma GCC visibility pop
