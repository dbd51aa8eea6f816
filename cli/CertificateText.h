// A server certificate as tavrel-probe puts it to the user: its names, validity, fingerprint and
// why it could not be verified, with the desktop client's summary line.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "tavrel/Connection.h"

namespace tavrel::probe {

// The certificate dialog's summary: "Warning! The certificate has expired.", "Warning! The
// certificate is not yet valid." or "The certificate seems to be valid.", against `now` (UTC).
const char* CertificateSummary(const CertificateData& record, std::time_t now);

// The text shown before the question, every peer-given field escaped. `remembered` is the
// fingerprint remembered for this host and port when this certificate differs from it ("" when
// nothing was remembered).
std::string CertificateQuestionText(const CertificateInfo& info, std::uint16_t port,
                                    const std::string& remembered, std::time_t now);

}  // namespace tavrel::probe
