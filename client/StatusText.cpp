#include "client/StatusText.h"

#include <QByteArrayView>
#include <QStringDecoder>

void AppendStatusLine(afx::CEdit& statusBox, const afx::CString& line)
{
    statusBox.SetWindowText(statusBox.GetWindowText() + line + QStringLiteral("\r\n"));
    statusBox.ScrollToEnd();
}

afx::CString TextFromBytes(const char* bytes, std::size_t maxLength)
{
    if (!bytes)
        return afx::CString();
    std::size_t length = 0;
    while (length < maxLength && bytes[length] != '\0')
        ++length;
    const QByteArrayView view(bytes, static_cast<qsizetype>(length));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    afx::CString text = decoder(view);
    if (decoder.hasError())
        return QString::fromLatin1(view);
    return text;
}
