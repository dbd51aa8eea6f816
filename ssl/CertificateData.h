// CertificateData: a plain description of a server certificate (no pointers, copyable as a whole),
// and the two pure helpers that fill it: the validity-time rule and the name-entry filling.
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

struct CertificateData {
    CertificateNameFields subject;
    CertificateNameFields issuer;
    CertificateTime notBefore;  // UTC, as written in the certificate
    CertificateTime notAfter;
    unsigned char sha1Fingerprint[20];
    std::int32_t notificationId;  // pass back to CSslLayer::ReplyToNotification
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

}  // namespace tavrel
#pragma GCC visibility pop
