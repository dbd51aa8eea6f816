/*
 * Runs a log on top of a QPlainTextEdit that the dialog owns. Attaching the widget turns off its
 * undo history and hooks up the context menu; after that AppendLine adds text at the end and calls
 * DropOldest once the line limit is passed. The notice about dropped lines is known by the user
 * state of the first block, not by its text. Copying and saving both take their text from
 * PlainText. Without a bound widget the methods do nothing or return empty values.
 */
#include "client/StatusBox.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QStandardPaths>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>

#include "client/afx/AfxMessageBox.h"

namespace {

// Marks the notice block, so that replacing the whole text (which makes new blocks) forgets it.
constexpr int kNoticeState = 1;

// Holds the one chooser that all status boxes share. A function-local static is constructed on
// first use, and it starts empty, which makes SaveAs open the file dialog.
CStatusBox::FileChooser& CurrentChooser()
{
    static CStatusBox::FileChooser chooser;
    return chooser;
}

QString ChooseWithDialog(QWidget* parent, const QString& suggested)
{
    QFileDialog chooser(parent, QStringLiteral("Save status lines"));
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
    chooser.setDefaultSuffix(QStringLiteral("txt"));
    chooser.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    chooser.selectFile(suggested);
    // A cancelled dialog gives an empty path, which SaveAs takes as the wish not to save.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return QString();
    return chooser.selectedFiles().front();
}

}  // namespace

CStatusBox::~CStatusBox()
{
    // The handler captures this, but the connection lives as long as the widget. If the handle
    // goes first, a later right click would call into a destroyed object. If the widget went
    // first, the QPointer is null and nothing is left to disconnect.
    if (QPlainTextEdit* box = Box())
        QObject::disconnect(box, &QWidget::customContextMenuRequested, box, nullptr);
}

QPlainTextEdit* CStatusBox::Box() const
{
    return qobject_cast<QPlainTextEdit*>(m_pWidget.data());
}

void CStatusBox::PreSubclassWindow()
{
    QPlainTextEdit* box = Box();
    if (!box)
        return;
    // A log is never edited: an undo history would only grow with every line.
    box->setUndoRedoEnabled(false);
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(box, &QWidget::customContextMenuRequested, box,
                     [this](const QPoint& where) { ShowMenu(where); });
}

afx::CString CStatusBox::DroppedNotice(int lineLimit)
{
    return QStringLiteral("Older lines were dropped: the status box keeps the last %1 lines.")
        .arg(lineLimit);
}

void CStatusBox::SetLineLimit(int lines)
{
    // With a limit of 1 the notice alone would fill the box and the newest line would be dropped.
    // A lower limit takes effect at the next AppendLine, not here.
    m_nLineLimit = std::max(lines, 2);
}

int CStatusBox::LineCount() const
{
    const QPlainTextEdit* box = Box();
    if (!box)
        return 0;
    const QTextDocument* document = box->document();
    // The text ends with a line break, which leaves an empty block after the last line.
    return document->blockCount() - (document->lastBlock().length() <= 1 ? 1 : 0);
}

bool CStatusBox::OldLinesDropped() const
{
    const QPlainTextEdit* box = Box();
    return box && box->document()->firstBlock().userState() == kNoticeState;
}

void CStatusBox::AppendLine(const afx::CString& line)
{
    QPlainTextEdit* box = Box();
    if (!box)
        return;
    QScrollBar* bar = box->verticalScrollBar();
    // Read before the insertion, which raises the maximum and would make a box at its end look
    // scrolled up.
    const bool following = bar->value() >= bar->maximum();
    afx::CString text = line + QStringLiteral("\r\n");
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A cursor of its own, so that a selection the user has made is not replaced by the new line.
    QTextCursor end(box->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    const int top = bar->value();
    const int shift = LineCount() > m_nLineLimit ? DropOldest() : 0;
    if (following) {
        bar->setValue(bar->maximum());
    } else if (shift) {
        // Lines went from above what the user reads: keep the same lines in view.
        bar->setValue(std::max(0, top - shift));
    }
}

int CStatusBox::DropOldest()
{
    QTextDocument* document = Box()->document();
    const int excess = LineCount() - m_nLineLimit;
    int cut = excess;
    if (!OldLinesDropped()) {
        QTextCursor start(document);
        start.insertText(DroppedNotice(m_nLineLimit) + QLatin1Char('\n'));
        document->firstBlock().setUserState(kNoticeState);
        // The notice takes up a line itself, so one more has to go. With a limit of 3 and lines A
        // B C D, excess is 1 and cut is 2: A and B go, leaving the notice, C and D. For the next
        // line cut is 1 again.
        ++cut;
    }
    const QTextBlock first = document->findBlockByNumber(1);
    const QTextBlock past = document->findBlockByNumber(1 + cut);
    QTextCursor range(document);
    range.setPosition(first.position());
    if (past.isValid()) {
        range.setPosition(past.position(), QTextCursor::KeepAnchor);
    } else {
        range.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    }
    range.removeSelectedText();
    // The notice makes up for the extra line cut: in the example C moves from index 2 to 1, a
    // shift of 1 and not 2.
    return excess;
}

void CStatusBox::Clear()
{
    SetWindowText(afx::CString());
}

afx::CString CStatusBox::PlainText() const
{
    const QPlainTextEdit* box = Box();
    return box ? box->toPlainText() : afx::CString();
}

void CStatusBox::CopyAll() const
{
    QGuiApplication::clipboard()->setText(PlainText());
}

bool CStatusBox::SaveTo(const QString& path, QString* error) const
{
    QSaveFile file(path);
    const QByteArray bytes = PlainText().toUtf8();
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save leaves an existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

CStatusBox::FileChooser CStatusBox::SetFileChooser(FileChooser chooser)
{
    return std::exchange(CurrentChooser(), std::move(chooser));
}

void CStatusBox::SaveAs()
{
    QPlainTextEdit* box = Box();
    if (!box)
        return;
    const QString suggested = QStringLiteral("tavrel-status.txt");
    const QString path = CurrentChooser() ? CurrentChooser()(box->window(), suggested)
                                          : ChooseWithDialog(box->window(), suggested);
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveTo(path, &error)) {
        // The two-argument arg() fills both places in one pass, so a "%2" within the path is not
        // taken for a placeholder.
        afx::AfxMessageBox(
            QStringLiteral("The status lines could not be saved to %1: %2").arg(path, error),
            win::MB_ICONERROR);
    }
}

void CStatusBox::ShowMenu(const QPoint& where)
{
    QPlainTextEdit* box = Box();
    if (!box)
        return;
    QMenu menu(box);
    QAction* copy = menu.addAction(QStringLiteral("&Copy"));
    copy->setEnabled(box->textCursor().hasSelection());
    menu.addSeparator();
    QAction* copyAll = menu.addAction(QStringLiteral("Copy &all"));
    QAction* saveAs = menu.addAction(QStringLiteral("&Save as..."));
    // Returns null when the menu is dismissed, which matches none of the actions below.
    QAction* chosen = menu.exec(box->viewport()->mapToGlobal(where));
    if (chosen == copy) {
        box->copy();
    } else if (chosen == copyAll) {
        CopyAll();
    } else if (chosen == saveAs) {
        SaveAs();
    }
}
