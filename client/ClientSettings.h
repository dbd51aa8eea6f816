// The client's settings that outlive a run, kept where the platform keeps application settings
// (QSettings; on Linux ~/.config/tavrel/tavrel-demo.conf). Every setting of the desktop client
// is read and written here, under its own key. A value the file holds out of its range reads as
// the default. The proxy password is never kept.
#pragma once

#include <QSize>
#include <QString>

class CClientSettings {
public:
    // The main window's last size; an empty size when none was kept.
    static QSize MainWindowSize();
    static void SetMainWindowSize(const QSize& size);

    // Seconds a connection may take up to "Status: Connected to server." (0: no limit).
    static constexpr int kDefaultConnectTimeout = 30;
    static constexpr int kMaxConnectTimeout = 86400;
    static int ConnectTimeout();
    static void SetConnectTimeout(int seconds);

    // Destination names go to the proxy as typed, never looked up here. Off by default.
    static bool ResolveThroughProxy();
    static void SetResolveThroughProxy(bool enable);

    // Certificates are verified against the system's certificate authorities. On by default.
    static bool UseSystemTrust();
    static void SetUseSystemTrust(bool enable);
    // A file or folder of CA certificates trusted in place of the system's while UseSystemTrust
    // holds (set in the file by hand, or by tests); empty for the system's own.
    static QString TrustedCaPath();
    static void SetTrustedCaPath(const QString& path);

    // The fields of the last connection started, the password excepted; the dialog's own
    // defaults when none was kept.
    struct Fields {
        QString host;
        int port = 21;
        int proxyType = 0;
        QString proxyHost;
        int proxyPort = 0;
        QString proxyUser;
    };
    static Fields LastFields();
    static void SetLastFields(const Fields& fields);

    // Keeps the settings in this file instead (tests); an empty path restores the usual place.
    static void UseFile(const QString& path);
};
