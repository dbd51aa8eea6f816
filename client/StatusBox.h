// CStatusBox: the main dialog's status box (IDC_STATUS), the client's only log. A line goes in
// at the end at a cost that does not grow with the box; the box keeps at most LineLimit() lines
// (the oldest go, and its first line then says so, once); a new line scrolls into view only while
// the user has not scrolled up to read; its context menu copies or saves the lines as shown.
#pragma once

#include <QPoint>
#include <QString>

#include <functional>

#include "client/afx/AfxControls.h"

class QPlainTextEdit;
class QWidget;

class CStatusBox : public afx::CEdit {
public:
    static constexpr int kDefaultLineLimit = 5000;

    CStatusBox() = default;
    ~CStatusBox() override;

    // Appends the text and "\r\n": the same result as rewriting the whole text, without the cost.
    void AppendLine(const afx::CString& line);
    void Clear();
    // At least 2: the notice and one line.
    void SetLineLimit(int lines);
    int LineLimit() const { return m_nLineLimit; }
    // The lines in the box, the notice included.
    int LineCount() const;
    bool OldLinesDropped() const;
    static afx::CString DroppedNotice(int lineLimit);

    // The lines as shown, each ended by "\n": what Copy all and Save as... write.
    afx::CString PlainText() const;
    void CopyAll() const;
    // False with the reason in *error when the file cannot be written.
    bool SaveTo(const QString& path, QString* error) const;
    // Asks for a file and saves there; a failure is reported in a message box.
    void SaveAs();

    // Asks where to save, given the suggested file name; an empty answer cancels. Replaceable for
    // tests (an empty chooser restores the file dialog); returns the previous one.
    using FileChooser = std::function<QString(QWidget* parent, const QString& suggested)>;
    static FileChooser SetFileChooser(FileChooser chooser);

protected:
    void PreSubclassWindow() override;

private:
    QPlainTextEdit* Box() const;
    // Drops lines after the notice (adding it the first time); returns how many fewer lines
    // stand above the newest.
    int DropOldest();
    void ShowMenu(const QPoint& where);

    int m_nLineLimit = kDefaultLineLimit;
};
