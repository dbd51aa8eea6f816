/*
 * Scans field texts unit by unit or measures their UTF-8 size. An empty text passes all three
 * tests, so callers check for emptiness themselves.
 */
#include "client/FieldRules.h"

namespace {

constexpr qsizetype kSocks5FieldMax = 255;

}  // namespace

bool IsHostNameText(const afx::CString& text)
{
    for (const QChar c : text) {
        switch (c.category()) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Separator_Space:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                return false;
            default:
                break;
        }
    }
    return true;
}

bool IsCredentialText(const afx::CString& text)
{
    for (const QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\0')
            return false;
    }
    return true;
}

bool FitsSocks5Field(const afx::CString& text)
{
    // Measured after encoding: 127 letters é make 254 bytes and fit, 128 make 256 and do not.
    return text.toUtf8().size() <= kSocks5FieldMax;
}
