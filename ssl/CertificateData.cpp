// The validity-time rule and the name-entry filling of CertificateData, free of OpenSSL so that
// they can be tested and fuzzed on their own.
#include "ssl/CertificateData.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/ws2tcpip.h"

namespace tavrel {

namespace {

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int TwoDigits(const unsigned char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Copies at most capacity-1 bytes of value; the text ends at its first zero byte, as a C string
// reads it. The bytes after such a zero byte are kept in the rest of the field, which is zero
// beyond them, so an owner can still show that the name went on (a name "good.test\0.evil.test"
// must not pass for "good.test"). Returns the length of the text.
std::size_t CopyValue(char* field, std::size_t capacity, const unsigned char* value, int length)
{
    std::size_t kept = 0;
    if (value != nullptr && length > 0)
        kept = std::min(capacity - 1, static_cast<std::size_t>(length));
    if (kept > 0)
        std::memcpy(field, value, kept);
    std::memset(field + kept, 0, capacity - kept);
    return ::strnlen(field, capacity);
}

// Appends as much of text as the field still holds (bounded by length when not negative).
void AppendPiece(char* field, std::size_t capacity, const char* text, int length)
{
    std::size_t used = std::strlen(field);
    for (int i = 0; text != nullptr && (length < 0 || i < length) && text[i] != 0; ++i) {
        if (used + 1 >= capacity)
            break;
        field[used++] = text[i];
    }
    field[used] = 0;
}

char* KnownField(CertificateNameFields& fields, int nid)
{
    switch (nid) {
        case 17:
            return fields.organizationName;
        case 18:
            return fields.organizationalUnitName;
        case 13:
            return fields.commonName;
        case 48:
            return fields.emailAddress;
        case 14:
            return fields.countryName;
        case 16:
            return fields.stateOrProvinceName;
        case 15:
            return fields.localityName;
        default:
            return nullptr;
    }
}

// An iPAddress entry as text: the usual forms for four and sixteen bytes, hex pairs for any
// other length (a malformed entry, shown as it is).
void AddressText(char* field, std::size_t capacity, const unsigned char* value, int length)
{
    field[0] = 0;
    if (value == nullptr || length <= 0)
        return;
    if (length == 4 || length == 16) {
        const int family = length == 4 ? win::AF_INET : win::AF_INET6;
        if (win::inet_ntop(family, value, field, capacity) != nullptr)
            return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t used = 0;
    for (int i = 0; i < length && used + 3 < capacity; ++i) {
        if (i > 0)
            field[used++] = ':';
        field[used++] = kHex[value[i] >> 4];
        field[used++] = kHex[value[i] & 0x0F];
    }
    field[used] = 0;
}

}  // namespace

bool ParseCertificateTime(const unsigned char* text, int length, bool generalizedTime,
                          CertificateTime& out)
{
    // GeneralizedTime carries the century itself; read as UTCTime its "20541231..." would be
    // year 2020, month 54 and be refused, so such a certificate would never reach the owner.
    const int yearDigits = generalizedTime ? 4 : 2;
    const int fixed = yearDigits + 8;
    if (text == nullptr || length < fixed)
        return false;
    for (int i = 0; i < fixed; ++i) {
        if (!IsDigit(text[i]))
            return false;
    }
    CertificateTime t{};
    if (generalizedTime) {
        t.year = TwoDigits(text) * 100 + TwoDigits(text + 2);
    } else {
        const int yy = TwoDigits(text);
        t.year = 1900 + yy + (yy < 50 ? 100 : 0);
    }
    const unsigned char* p = text + yearDigits;
    t.month = TwoDigits(p);
    if (t.month < 1 || t.month > 12)
        return false;
    t.day = TwoDigits(p + 2);
    t.hour = TwoDigits(p + 4);
    t.minute = TwoDigits(p + 6);
    if (length >= fixed + 2 && IsDigit(text[fixed]) && IsDigit(text[fixed + 1])) {
        t.second = TwoDigits(text + fixed);
    }
    out = t;
    return true;
}

void FillNameEntry(CertificateNameFields& fields, int nid, const char* shortName,
                   const unsigned char* value, int valueLength)
{
    if (char* field = KnownField(fields, nid)) {
        CopyValue(field, 256, value, valueLength);
        return;
    }
    char number[16];
    if (shortName == nullptr) {
        std::snprintf(number, sizeof number, "%d", nid);
        shortName = number;
    }
    const std::size_t capacity = sizeof fields.otherAttributes;
    AppendPiece(fields.otherAttributes, capacity, shortName, -1);
    AppendPiece(fields.otherAttributes, capacity, "=", -1);
    AppendPiece(fields.otherAttributes, capacity, reinterpret_cast<const char*>(value),
                value != nullptr ? valueLength : 0);
    AppendPiece(fields.otherAttributes, capacity, ";", -1);
}

void AddSubjectAltName(CertificateData& data, int type, const unsigned char* value, int length)
{
    const bool described = type == CERT_ALT_NAME_EMAIL || type == CERT_ALT_NAME_DNS ||
                           type == CERT_ALT_NAME_URI || type == CERT_ALT_NAME_IP;
    if (!described || data.subjectAltNameCount < 0 ||
        data.subjectAltNameCount >= CERT_MAX_ALT_NAMES) {
        if (data.subjectAltNamesOmitted < INT32_MAX)
            ++data.subjectAltNamesOmitted;
        return;
    }
    CertificateAltName& entry = data.subjectAltNames[data.subjectAltNameCount++];
    entry.type = type;
    if (value == nullptr || length < 0)
        length = 0;
    if (type == CERT_ALT_NAME_IP) {
        AddressText(entry.value, sizeof entry.value, value, length);
        entry.length = static_cast<std::int32_t>(std::strlen(entry.value));
        return;
    }
    CopyValue(entry.value, sizeof entry.value, value, length);
    entry.length = length;
}

}  // namespace tavrel
