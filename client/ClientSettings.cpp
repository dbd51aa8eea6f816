/*
 * Each call opens its own QSettings object, reads or writes through it and lets it go, and its
 * destructor saves what was changed. Nothing is cached, so only the override path is shared
 * between calls. Ranges are checked on reading, not on writing, so a value edited by hand is held
 * to the same limits as a stored one.
 */
#include "client/ClientSettings.h"

#include <QSettings>

#include <memory>

namespace {

constexpr const char* kOrganization = "tavrel";
constexpr const char* kApplication = "tavrel-demo";
// These keys are the stored format: renaming one makes an existing value read as its default.
constexpr const char* kMainWindowSize = "mainWindow/size";
constexpr const char* kConnectTimeout = "connection/timeoutSeconds";
constexpr const char* kHost = "connection/host";
constexpr const char* kPort = "connection/port";
constexpr const char* kProxyType = "proxy/type";
constexpr const char* kProxyHost = "proxy/host";
constexpr const char* kProxyPort = "proxy/port";
constexpr const char* kProxyUser = "proxy/user";
constexpr const char* kResolveThroughProxy = "proxy/resolveNamesThroughProxy";
constexpr const char* kUseSystemTrust = "tls/useSystemTrust";
constexpr const char* kTrustedCaPath = "tls/trustedCaPath";

// Upper limit when reading the proxy type; a new type with a higher number would read as the
// default until this is raised.
constexpr int kLastProxyType = 4;  // PROXY_HTTP11
constexpr int kMaxPort = 65535;

QString& OverridePath()
{
    static QString path;
    return path;
}

// In calls such as Open()->value(...) the temporary lives to the end of the full expression, long
// enough for the value to be returned.
std::unique_ptr<QSettings> Open()
{
    if (!OverridePath().isEmpty())
        return std::make_unique<QSettings>(OverridePath(), QSettings::IniFormat);
    // The native format: on Linux an INI-style ~/.config/<organization>/<application>.conf.
    return std::make_unique<QSettings>(QString::fromLatin1(kOrganization),
                                       QString::fromLatin1(kApplication));
}

QString Key(const char* key)
{
    return QString::fromLatin1(key);
}

// A missing key or text that is no number leaves ok false. For the port, "abc", 0 and 70000 all
// give the fallback, 21.
int IntIn(const QSettings& settings, const char* key, int low, int high, int fallback)
{
    bool ok = false;
    const int value = settings.value(Key(key)).toInt(&ok);
    return ok && value >= low && value <= high ? value : fallback;
}

bool BoolOf(const QSettings& settings, const char* key, bool fallback)
{
    // An absent key has to be told apart from a stored false: toBool() on a missing value is
    // false, which would turn UseSystemTrust off by default.
    const QVariant value = settings.value(Key(key));
    return value.isValid() ? value.toBool() : fallback;
}

}  // namespace

QSize CClientSettings::MainWindowSize()
{
    const QSize size = Open()->value(Key(kMainWindowSize)).toSize();
    // A size with only one negative side is replaced too, so callers see a single form of "none
    // kept".
    return size.isValid() ? size : QSize();
}

void CClientSettings::SetMainWindowSize(const QSize& size)
{
    Open()->setValue(Key(kMainWindowSize), size);
}

int CClientSettings::ConnectTimeout()
{
    return IntIn(*Open(), kConnectTimeout, 0, kMaxConnectTimeout, kDefaultConnectTimeout);
}

void CClientSettings::SetConnectTimeout(int seconds)
{
    // Stored as given: 100000 would be written, but reads back as 30.
    Open()->setValue(Key(kConnectTimeout), seconds);
}

bool CClientSettings::ResolveThroughProxy()
{
    return BoolOf(*Open(), kResolveThroughProxy, false);
}

void CClientSettings::SetResolveThroughProxy(bool enable)
{
    Open()->setValue(Key(kResolveThroughProxy), enable);
}

bool CClientSettings::UseSystemTrust()
{
    return BoolOf(*Open(), kUseSystemTrust, true);
}

void CClientSettings::SetUseSystemTrust(bool enable)
{
    Open()->setValue(Key(kUseSystemTrust), enable);
}

QString CClientSettings::TrustedCaPath()
{
    return Open()->value(Key(kTrustedCaPath)).toString();
}

void CClientSettings::SetTrustedCaPath(const QString& path)
{
    // An empty path removes the entry, and reading a missing entry gives an empty path again.
    if (path.isEmpty()) {
        Open()->remove(Key(kTrustedCaPath));
    } else {
        Open()->setValue(Key(kTrustedCaPath), path);
    }
}

CClientSettings::Fields CClientSettings::LastFields()
{
    const std::unique_ptr<QSettings> settings = Open();
    Fields fields;
    fields.host = settings->value(Key(kHost)).toString();
    // Each fallback is the member's own initial value, so the defaults are stated only in the
    // struct. The port starts at 1, while the proxy port also admits 0, its default.
    fields.port = IntIn(*settings, kPort, 1, kMaxPort, fields.port);
    fields.proxyType = IntIn(*settings, kProxyType, 0, kLastProxyType, fields.proxyType);
    fields.proxyHost = settings->value(Key(kProxyHost)).toString();
    fields.proxyPort = IntIn(*settings, kProxyPort, 0, kMaxPort, fields.proxyPort);
    fields.proxyUser = settings->value(Key(kProxyUser)).toString();
    return fields;
}

void CClientSettings::SetLastFields(const Fields& fields)
{
    // One object takes all six values and saves them when it goes out of scope.
    const std::unique_ptr<QSettings> settings = Open();
    settings->setValue(Key(kHost), fields.host);
    settings->setValue(Key(kPort), fields.port);
    settings->setValue(Key(kProxyType), fields.proxyType);
    settings->setValue(Key(kProxyHost), fields.proxyHost);
    settings->setValue(Key(kProxyPort), fields.proxyPort);
    settings->setValue(Key(kProxyUser), fields.proxyUser);
}

void CClientSettings::UseFile(const QString& path)
{
    // Takes effect with the next call, as no open settings object is kept. Values are not carried
    // over from the former place.
    OverridePath() = path;
}
