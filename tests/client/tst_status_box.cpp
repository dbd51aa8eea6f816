// The status box: a line appended gives the same text as rewriting the whole box, the box keeps
// its newest lines under the limit and says so once, a new line scrolls into view only while the
// user has not scrolled up, and the context menu copies and saves the lines as shown.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <memory>

#include "client/StatusBox.h"
#include "client/afx/AfxApp.h"
#include "tests/client/support/ClientTestSupport.h"

using namespace clienttest;

// Drives one CStatusBox attached to a real, shown QPlainTextEdit and checks what a user would
// meet: the text, the scroll position, the clipboard, a saved file and the messages. The box lives
// as long as the test object while init makes a new widget for each test, so every test starts by
// attaching and cleanup detaches before the widget goes. Menu tests reach the box through
// MenuChoice. Save tests swap the static file chooser and must put the former one back.
class StatusBoxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { afx::AfxInitThreadQueue(); }
    void init();
    void cleanup();

    void appendGivesTheWholeText_data();
    void appendGivesTheWholeText();
    void keepsTheNewestLinesAndSaysSoOnce();
    void aReplacedTextForgetsTheNotice();
    void newLinesFollowOnlyAtTheBottom();
    void droppedLinesKeepTheReadLinesInView();
    void contextMenuOffersCopyAllAndSaveAs();
    void copyAllTakesTheLinesAsShown();
    void saveAsWritesTheLinesAsShown();
    void saveAsFailureIsReported();
    void cancelledSaveAsWritesNothing();

private:
    // Opens the context menu and chooses entry (none: closes it); returns the menu's entries.
    QStringList MenuChoice(const QString& entry);
    // Asked for on each call, because init replaces the widget and a kept pointer would dangle.
    QScrollBar* Bar() { return m_widget->verticalScrollBar(); }
    // The point lies a few pixels inside the corner, so it hits the first visible line.
    QString TopLine() { return m_widget->cursorForPosition(QPoint(4, 4)).block().text(); }

    std::unique_ptr<QPlainTextEdit> m_widget;
    CStatusBox m_box;
};

void StatusBoxTest::init()
{
    m_widget = std::make_unique<QPlainTextEdit>();
    m_widget->setReadOnly(true);
    // Without wrapping each line takes one row, so scroll bar values count lines.
    m_widget->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The height is small on purpose: the scrolling tests need 30 or 40 lines to overflow the
    // view.
    m_widget->resize(300, 120);
    m_widget->show();
    m_box.Attach(m_widget.get());
    // The limit belongs to the box, which outlives the test; without this a limit of 3 or 5 would
    // leak into the next one.
    m_box.SetLineLimit(CStatusBox::kDefaultLineLimit);
}

void StatusBoxTest::cleanup()
{
    // Detach first, so that the box holds no pointer to the widget deleted on the next line.
    m_box.Attach(nullptr);
    m_widget.reset();
}

void StatusBoxTest::appendGivesTheWholeText_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("one line") << QStringList{"Connecting, please wait..."};
    QTest::newRow("several") << QStringList{"a", "b", "c"};
    // The reply ends in its own line break and AppendLine adds another, so the expected text has
    // an empty line before "after".
    QTest::newRow("a reply with its own line breaks")
        << QStringList{"Server reply:", "220 hello\r\nsecond line\r\n", "after"};
    QTest::newRow("an empty line") << QStringList{"", "x", ""};
}

void StatusBoxTest::appendGivesTheWholeText()
{
    QFETCH(QStringList, lines);
    // The expected text is built independently: each line as given plus one CRLF, so an empty line
    // adds just the CRLF.
    QString rewritten;
    for (const QString& line : lines) {
        m_box.AppendLine(line);
        rewritten += line + QStringLiteral("\r\n");
    }
    QCOMPARE(m_box.GetWindowText(), rewritten);
    QVERIFY(!m_box.OldLinesDropped());
}

void StatusBoxTest::keepsTheNewestLinesAndSaysSoOnce()
{
    m_box.SetLineLimit(5);
    for (int i = 1; i <= 4; ++i)
        m_box.AppendLine(QStringLiteral("line %1").arg(i));
    QVERIFY(!m_box.OldLinesDropped());
    for (int i = 5; i <= 12; ++i)
        m_box.AppendLine(QStringLiteral("line %1").arg(i));
    const QString notice = CStatusBox::DroppedNotice(5) + QStringLiteral("\r\n");
    QCOMPARE(m_box.GetWindowText(),
             notice + QStringLiteral("line 9\r\nline 10\r\nline 11\r\nline 12\r\n"));
    QCOMPARE(m_box.LineCount(), 5);
    QVERIFY(m_box.OldLinesDropped());
    // A block of several lines at once: the oldest go, the notice stays the only one.
    m_box.AppendLine(QStringLiteral("r1\r\nr2\r\nr3"));
    QCOMPARE(m_box.GetWindowText(), notice + QStringLiteral("line 12\r\nr1\r\nr2\r\nr3\r\n"));
    QCOMPARE(m_box.GetWindowText().count(CStatusBox::DroppedNotice(5)), 1);
    // The wording is spelled out here because the comparisons above take the notice from
    // DroppedNotice itself and would not see it change.
    QCOMPARE(CStatusBox::DroppedNotice(5),
             QStringLiteral("Older lines were dropped: the status box keeps the last 5 lines."));
}

void StatusBoxTest::aReplacedTextForgetsTheNotice()
{
    m_box.SetLineLimit(3);
    for (int i = 0; i < 6; ++i)
        m_box.AppendLine(QStringLiteral("x"));
    QVERIFY(m_box.OldLinesDropped());
    m_box.Clear();  // Connect clears the box
    // Clearing must reset the flag as well as the text, or the next line would appear below a
    // notice about lines no longer relevant.
    QVERIFY(!m_box.OldLinesDropped());
    QCOMPARE(m_box.LineCount(), 0);
    m_box.AppendLine(QStringLiteral("fresh"));
    QCOMPARE(m_box.GetWindowText(), QStringLiteral("fresh\r\n"));
}

void StatusBoxTest::newLinesFollowOnlyAtTheBottom()
{
    for (int i = 0; i < 40; ++i)
        m_box.AppendLine(QStringLiteral("line %1").arg(i));
    // Without a scroll range the next check would compare 0 with 0 and prove nothing.
    QVERIFY(Bar()->maximum() > 0);
    QCOMPARE(Bar()->value(), Bar()->maximum());
    // Scrolled up to read: the view stays where the user put it.
    Bar()->setValue(3);
    m_box.AppendLine(QStringLiteral("while reading"));
    QCOMPARE(Bar()->value(), 3);
    // Back at the bottom: the next line comes into view again.
    Bar()->setValue(Bar()->maximum());
    m_box.AppendLine(QStringLiteral("followed"));
    QCOMPARE(Bar()->value(), Bar()->maximum());
    // Blocks are numbered from 0, so the last line is LineCount() - 1. The text is compared before
    // the rectangle to show that the cursor is on the right line.
    QTextCursor last(m_widget->document()->findBlockByNumber(m_box.LineCount() - 1));
    QCOMPARE(last.block().text(), QStringLiteral("followed"));
    const QRect shown = m_widget->cursorRect(last);
    QVERIFY(shown.top() >= 0 && shown.bottom() <= m_widget->viewport()->height());
}

void StatusBoxTest::droppedLinesKeepTheReadLinesInView()
{
    m_box.SetLineLimit(30);
    for (int i = 0; i < 30; ++i)
        m_box.AppendLine(QStringLiteral("line %1").arg(i));
    Bar()->setValue(10);
    const QString reading = TopLine();
    for (int i = 30; i < 34; ++i)
        m_box.AppendLine(QStringLiteral("line %1").arg(i));
    QVERIFY(m_box.OldLinesDropped());
    QCOMPARE(TopLine(), reading);
}

// The script is set up before the event is sent and fills entries by reference, so the menu must
// be finished when sendEvent returns. A failed check inside the lambda leaves just the lambda, and
// the caller then compares an empty list.
QStringList StatusBoxTest::MenuChoice(const QString& entry)
{
    QStringList entries;
    ModalScript script;
    script.Then([&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        QVERIFY2(menu, "no context menu");
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator())
                entries << action->text();
            // The text includes the ampersand of the shortcut, so callers must pass it too, as in
            // "Copy &all".
            if (action->text() == entry)
                menu->setActiveAction(action);
        }
        if (entry.isEmpty()) {
            menu->close();
        } else {
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    const QPoint where(10, 10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, where, m_widget->mapToGlobal(where));
    // A scroll area takes its mouse and context menu events through the viewport, so the event
    // goes there and not to the widget.
    QApplication::sendEvent(m_widget->viewport(), &event);
    return entries;
}

void StatusBoxTest::contextMenuOffersCopyAllAndSaveAs()
{
    m_box.AppendLine(QStringLiteral("a line"));
    QCOMPARE(MenuChoice(QString()),
             (QStringList{QStringLiteral("&Copy"), QStringLiteral("Copy &all"),
                          QStringLiteral("&Save as...")}));
}

void StatusBoxTest::copyAllTakesTheLinesAsShown()
{
    m_box.AppendLine(QStringLiteral("Connecting, please wait..."));
    m_box.AppendLine(QStringLiteral("Server reply:"));
    m_box.AppendLine(QStringLiteral("220 hello\r\n"));
    // Emptied first, so that text left by something else cannot pass for the copy.
    QGuiApplication::clipboard()->clear();
    MenuChoice(QStringLiteral("Copy &all"));
    // Line breaks come out as a bare newline. The last line brought its own break, hence two
    // newlines at the end.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("Connecting, please wait...\nServer reply:\n220 hello\n\n"));
}

void StatusBoxTest::saveAsWritesTheLinesAsShown()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.txt"));
    m_box.AppendLine(QStringLiteral("Status: Connected to server."));
    // One character outside ASCII checks the UTF-8 encoding; the backslash, x, 0 and d are four
    // plain characters that must not turn into a carriage return.
    m_box.AppendLine(QString::fromUtf8("caf\xc3\xa9 \\x0d"));
    QString suggested;
    QWidget* parent = nullptr;
    const auto previous = CStatusBox::SetFileChooser([&](QWidget* owner, const QString& name) {
        parent = owner;
        suggested = name;
        return path;
    });
    MessageLog log;
    MenuChoice(QStringLiteral("&Save as..."));
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave a
    // chooser that refers to dead local variables.
    CStatusBox::SetFileChooser(previous);
    QCOMPARE(suggested, QStringLiteral("tavrel-status.txt"));
    QCOMPARE(parent, m_widget->window());
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()),
             QString::fromUtf8("Status: Connected to server.\ncaf\xc3\xa9 \\x0d\n"));
    QVERIFY(log.texts.empty());
}

void StatusBoxTest::saveAsFailureIsReported()
{
    // Nobody can make a file there, not even root.
    const QString path = QStringLiteral("/proc/tavrel-status-test.txt");
    m_box.AppendLine(QStringLiteral("a line"));
    QString error;
    // Called directly first to get the system's error text, which the message from SaveAs must
    // repeat below.
    QVERIFY(!m_box.SaveTo(path, &error));
    QVERIFY(!error.isEmpty());
    const auto previous =
        CStatusBox::SetFileChooser([&](QWidget*, const QString&) { return path; });
    MessageLog log;
    m_box.SaveAs();
    CStatusBox::SetFileChooser(previous);
    QCOMPARE(log.texts,
             std::vector<QString>{
                 QStringLiteral("The status lines could not be saved to %1: %2").arg(path, error)});
    QCOMPARE(log.types, std::vector<unsigned>{win::MB_ICONERROR});
}

void StatusBoxTest::cancelledSaveAsWritesNothing()
{
    // An empty path is how a chooser reports that the user cancelled; SaveAs must then end without
    // an error message.
    const auto previous =
        CStatusBox::SetFileChooser([](QWidget*, const QString&) { return QString(); });
    MessageLog log;
    m_box.AppendLine(QStringLiteral("a line"));
    m_box.SaveAs();
    CStatusBox::SetFileChooser(previous);
    QVERIFY(log.texts.empty());
}

// The class is declared in a .cpp file, so the moc output has to be included after it.
QTEST_MAIN(StatusBoxTest)
#include "tst_status_box.moc"
