// CDialog: a dialog built from a resource template in dialog units, with field exchange
// (DoDataExchange/UpdateData), OnInitDialog, command routing and a hidden message window so that
// window messages posted to the dialog (PostMessageA on GetSafeHwnd) arrive through the thread's
// message queue, in order with the socket events.
#pragma once

#include <QDialog>
#include <QIcon>

#include <map>
#include <vector>

#include "client/afx/AfxDataExchange.h"
#include "client/afx/AfxResource.h"
#include "client/afx/AfxTypes.h"

class QAbstractButton;
class QButtonGroup;

namespace afx {

class CDialog : public QDialog {
public:
    explicit CDialog(int templateId, QWidget* parent = nullptr);
    ~CDialog() override;

    // Builds the controls, runs OnInitDialog and a modal loop; returns the EndDialog result, or
    // -1 when the dialog cannot be created. Without a parent the main window becomes the owner.
    virtual int DoModal();
    // The same without a modal loop: the dialog stays shown until EndDialog.
    BOOL Create();
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    void EndDialog(int result);
    bool IsEnded() const { return m_bEnded; }
    int GetModalResult() const { return m_nModalResult; }

    QWidget* GetDlgItem(int id) const;
    win::HWND GetSafeHwnd() const { return m_hWnd; }
    const DialogBaseUnits& GetBaseUnits() const { return m_baseUnits; }
    void SetIcon(const QIcon& icon, BOOL bigIcon);

    // The radio group that starts at firstId, in resource order.
    std::vector<QAbstractButton*> RadioGroup(int firstId) const;
    void CheckRadioInGroup(int firstId, int index);  // an index outside the group clears all

    // A posted window message reaches the dialog here; unknown ones go to the default handling.
    virtual win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();
    // A push button or key command; returns TRUE when handled.
    virtual BOOL OnCommand(int id);
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnClose();

    void accept() override;
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Enter: the focused push button, else the template's default button, else nothing.
    void keyPressEvent(QKeyEvent* event) override;
    // The arrow keys inside a radio group.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool BuildControls();
    QWidget* BuildControl(const ControlTemplate& control);
    QRect FitLabel(const ControlTemplate& control, const QRect& box) const;
    void LinkMnemonics();
    void ApplyTabOrder();
    // A radio group is one tab stop: its checked button (the first while none is).
    void UpdateRadioTabStop(int firstId);
    bool MoveInRadioGroup(QAbstractButton* from, int step);
    void LayOutControls();
    void FocusFirstTabStop();
    bool PrepareRun();

    int m_nIDTemplate;
    const DialogTemplate* m_pTemplate;
    DialogBaseUnits m_baseUnits;
    std::map<int, QWidget*> m_controls;
    std::map<int, std::vector<QAbstractButton*>> m_radioGroups;
    std::vector<QWidget*> m_ordered;         // every control in resource order
    std::vector<QRect> m_placed;             // their geometry at the template's size
    std::map<QObject*, int> m_radioGroupOf;  // radio button -> the first id of its group
    win::HWND m_hWnd;
    int m_nModalResult;
    bool m_bBuilt;
    bool m_bEnded;
    QWidget* m_pPendingFocus;
};

}  // namespace afx
