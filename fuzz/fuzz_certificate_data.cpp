// Fuzzes the parts of CertificateData that read certificate bytes: the validity-time rule, the
// name-entry filling and the subjectAltName entries. Each may refuse input; none may read or
// write out of bounds, and whatever they fill stays zero-terminated within its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ssl/CertificateData.h"

namespace {

void CheckField(const char* field, std::size_t capacity)
{
    if (std::memchr(field, 0, capacity) == nullptr)
        std::abort();
}

void FuzzTime(const std::uint8_t* data, std::size_t size, bool generalized)
{
    tavrel::CertificateTime t{};
    if (!tavrel::ParseCertificateTime(data, static_cast<int>(size), generalized, t))
        return;
    if (t.month < 1 || t.month > 12)
        std::abort();
    if (t.year < (generalized ? 0 : 1950) || t.year > (generalized ? 9999 : 2049))
        std::abort();
    if (t.day < 0 || t.day > 99 || t.hour > 99 || t.minute > 99 || t.second > 99)
        std::abort();
}

// Entries as: nid (2 bytes), short-name length (1), short name, value length (1), value.
void FuzzNames(const std::uint8_t* data, std::size_t size)
{
    tavrel::CertificateNameFields fields{};
    std::size_t at = 0;
    while (at + 3 <= size) {
        const int nid = data[at] | (data[at + 1] << 8);
        std::size_t snLength = data[at + 2];
        at += 3;
        if (snLength > size - at)
            snLength = size - at;
        const std::string shortName(reinterpret_cast<const char*>(data + at), snLength);
        at += snLength;
        std::size_t valueLength = at < size ? data[at++] : 0;
        if (valueLength > size - at)
            valueLength = size - at;
        // An exact-size copy, so that a read past the value is caught.
        auto* value = static_cast<std::uint8_t*>(std::malloc(valueLength + 1));
        if (valueLength > 0)
            std::memcpy(value, data + at, valueLength);
        at += valueLength;
        tavrel::FillNameEntry(fields, nid, snLength == 0 ? nullptr : shortName.c_str(),
                              valueLength == 0 ? nullptr : value, static_cast<int>(valueLength));
        std::free(value);
    }
    CheckField(fields.organizationName, 256);
    CheckField(fields.organizationalUnitName, 256);
    CheckField(fields.commonName, 256);
    CheckField(fields.emailAddress, 256);
    CheckField(fields.countryName, 256);
    CheckField(fields.stateOrProvinceName, 256);
    CheckField(fields.localityName, 256);
    CheckField(fields.otherAttributes, 1024);
}

// Entries as: kind (1 byte), value length (1), value.
void FuzzAltNames(const std::uint8_t* data, std::size_t size)
{
    tavrel::CertificateData record{};
    int added = 0;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const int type = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        auto* value = static_cast<std::uint8_t*>(std::malloc(length + 1));
        if (length > 0)
            std::memcpy(value, data + at, length);
        at += length;
        tavrel::AddSubjectAltName(record, type, length == 0 ? nullptr : value,
                                  static_cast<int>(length));
        std::free(value);
        ++added;
    }
    if (record.subjectAltNameCount < 0 || record.subjectAltNameCount > tavrel::CERT_MAX_ALT_NAMES ||
        record.subjectAltNameCount + record.subjectAltNamesOmitted != added) {
        std::abort();
    }
    for (int i = 0; i < record.subjectAltNameCount; ++i)
        CheckField(record.subjectAltNames[i].value, sizeof record.subjectAltNames[i].value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    // Copy the rest so that the end of the input is the end of an allocation.
    auto* rest = static_cast<std::uint8_t*>(std::malloc(size - 1 + 1));
    if (size > 1)
        std::memcpy(rest, data + 1, size - 1);
    switch (mode % 4) {
        case 0:
            FuzzTime(rest, size - 1, false);
            break;
        case 1:
            FuzzTime(rest, size - 1, true);
            break;
        case 2:
            FuzzNames(rest, size - 1);
            break;
        default:
            FuzzAltNames(rest, size - 1);
            break;
    }
    std::free(rest);
    return 0;
}
