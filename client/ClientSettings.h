// The client's settings that outlive a run, kept where the platform keeps application settings
// (QSettings; on Linux ~/.config/tavrel/tavrel-demo.conf). Every setting of the desktop client
// is read and written here, under its own key.
#pragma once

#include <QSize>
#include <QString>

class CClientSettings {
public:
    // The main window's last size; an empty size when none was kept.
    static QSize MainWindowSize();
    static void SetMainWindowSize(const QSize& size);

    // Keeps the settings in this file instead (tests); an empty path restores the usual place.
    static void UseFile(const QString& path);
};
