// The application shell: InitInstance runs the main dialog modally as the main window, with the
// application icon, and ends the application when the dialog ends.
#include <QTest>

#include "client/DemoApp.h"
#include "client/DemoDlg.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;

class DemoAppTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void runsMainDialogAndEndsWithIt();
};

void DemoAppTest::runsMainDialogAndEndsWithIt()
{
    CDemoApp app;
    QCOMPARE(afx::AfxGetApp(), static_cast<afx::CWinApp*>(&app));
    bool wasMainWindow = false;
    bool hasIcon = false;
    QString title;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* dlg = dynamic_cast<CDemoDlg*>(widget);
        QVERIFY2(dlg, "the main dialog did not open");
        wasMainWindow = afx::AfxGetMainWnd() == dlg;
        hasIcon = !dlg->windowIcon().availableSizes().isEmpty();
        title = dlg->windowTitle();
        dlg->close();
    });
    QCOMPARE(app.InitInstance(), afx::FALSE);
    QCOMPARE(script.Handled(), 1);
    QVERIFY(wasMainWindow);
    QVERIFY(hasIcon);
    QCOMPARE(title, QStringLiteral("Tavrel Demo"));
    QCOMPARE(afx::AfxGetMainWnd(), nullptr);
}

QTEST_MAIN(DemoAppTest)
#include "tst_demo_app.moc"
