#include "client/ClientSettings.h"

#include <QSettings>

#include <memory>

namespace {

constexpr const char* kOrganization = "tavrel";
constexpr const char* kApplication = "tavrel-demo";
constexpr const char* kMainWindowSize = "mainWindow/size";

QString& OverridePath()
{
    static QString path;
    return path;
}

std::unique_ptr<QSettings> Open()
{
    if (!OverridePath().isEmpty())
        return std::make_unique<QSettings>(OverridePath(), QSettings::IniFormat);
    // The native format: on Linux an INI-style ~/.config/<organization>/<application>.conf.
    return std::make_unique<QSettings>(QString::fromLatin1(kOrganization),
                                       QString::fromLatin1(kApplication));
}

}  // namespace

QSize CClientSettings::MainWindowSize()
{
    const QSize size = Open()->value(QString::fromLatin1(kMainWindowSize)).toSize();
    return size.isValid() ? size : QSize();
}

void CClientSettings::SetMainWindowSize(const QSize& size)
{
    Open()->setValue(QString::fromLatin1(kMainWindowSize), size);
}

void CClientSettings::UseFile(const QString& path)
{
    OverridePath() = path;
}
