// Renders the client's three dialogs into PNG files for the README: the main dialog after a run
// through a SOCKS5 proxy (dante) with SSL to `openssl s_server`, the certificate dialog of that
// run, and the About box. Usage: tavrel-screenshots <output directory> [name suffix]; the suffix
// goes before ".png" ("@2x" for the run at twice the scale). scripts/screenshots.sh runs it under
// Xvfb.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include "client/CertificateDlg.h"
#include "client/ClientSettings.h"
#include "client/DemoDlg.h"
#include "client/Resource.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/peers/TlsPeers.h"

using namespace clienttest;
using namespace tavrel::test;

namespace {

QString g_suffix;

bool Save(QWidget* widget, const QDir& dir, const char* name)
{
    QApplication::processEvents();
    const QString path =
        dir.filePath(QString::fromLatin1(name) + g_suffix + QStringLiteral(".png"));
    const bool saved = widget->grab().save(path, "PNG");
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    return saved;
}

int Fail(const std::string& why)
{
    std::fprintf(stderr, "screenshots: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    afx::AfxInitThreadQueue();
    afx::CWinApp app;
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs"));
    g_suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // The screenshots show the window at its first size and fields, not what a developer's run
    // kept, and they remember no certificate in the developer's store.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    CClientSettings::UseFile(settings.filePath(QStringLiteral("settings.conf")));
    if (!dir.exists() && !QDir().mkpath(dir.path()))
        return Fail("cannot make the output directory");

    LabTargets targets;
    DantePeer dante;
    const PeerStart started = dante.Start(DantePeer::Auth::None, targets);
    if (started.status != PeerStart::Ok)
        return Fail("dante: " + started.why);
    TlsServer server;
    if (!server.Start(
            {.cert = CertKind::RsaFullSubject, .greeting = "220 Tavrel demo server ready\r\n"})) {
        return Fail("s_server: " + server.Error());
    }

    CDemoDlg dlg;
    app.m_pMainWnd = &dlg;
    if (!dlg.Create())
        return Fail("the main dialog cannot be created");
    bool ok = true;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* certificate = dynamic_cast<CCertificateDlg*>(widget);
        if (!certificate)
            return;
        ok = Save(certificate, dir, "certificate-dialog") && ok;
        Click(*certificate, win::IDOK);
    });
    SelectRadio(dlg, IDC_PROXY_NONE, 3);
    SetText(dlg, IDC_PROXY_HOST, QStringLiteral("127.0.0.1"));
    SetText(dlg, IDC_PROXY_PORT, QString::number(dante.Port()));
    SetText(dlg, IDC_HOST, QStringLiteral("127.0.0.1"));
    SetText(dlg, IDC_PORT, QString::number(server.Port()));
    SetCheck(dlg, IDC_USE_SSL, true);
    Click(dlg, win::IDOK);
    if (!WaitFor([&] { return StatusLines(dlg).contains("220 Tavrel demo server ready"); },
                 20000)) {
        return Fail("no reply through the proxy:\n" + StatusText(dlg).toStdString());
    }
    WaitIdle();
    ok = Save(&dlg, dir, "main-dialog") && ok;

    script.Then([&](QWidget* widget) {
        ok = Save(widget, dir, "about-box") && ok;
        if (auto* about = dynamic_cast<afx::CDialog*>(widget))
            Click(*about, win::IDOK);
    });
    QTest::keyClick(dlg.GetDlgItem(IDC_HOST), Qt::Key_F1);
    return ok && script.Done() ? 0 : 1;
}
