// What the client shows and keeps of a certificate beyond the names and dates of its record:
// the SHA-256 fingerprint, the names it was issued for, and why verification failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/afx/AfxTypes.h"
#include "ssl/CertificateData.h"
#include "tavrel/KnownCertificates.h"

// "AB:CD:..." (upper-case pairs joined by colons), as the remembered-certificate store keeps it.
std::string FingerprintText(const unsigned char* digest, std::size_t size);
// The same pairs in lines of pairsPerLine, for the certificate dialog.
afx::CString GroupedFingerprint(const unsigned char* digest, std::size_t size,
                                int pairsPerLine = 16);

// The record's SHA-256 fingerprint as FingerprintText writes it; empty when it has none.
std::string Sha256Text(const tavrel::CertificateData& data);
// The same in lines of 16 pairs, for the certificate dialog.
afx::CString GroupedSha256(const tavrel::CertificateData& data);
// The subjectAltName entries ("DNS:localhost, IP:127.0.0.1"), shown as a peer's text.
afx::CString SubjectAltNamesText(const tavrel::CertificateData& data);
// OpenSSL's words for the verification result, with its number: "self-signed certificate (18)".
afx::CString VerifyReasonText(const tavrel::CertificateData& data);

// What the store remembers for the host and port against the record's certificate (Unknown when
// the record has no SHA-256 fingerprint).
tavrel::KnownCertificates::Verdict RememberedVerdict(const tavrel::KnownCertificates& known,
                                                     const afx::CString& host, std::uint16_t port,
                                                     const tavrel::CertificateData& record);
