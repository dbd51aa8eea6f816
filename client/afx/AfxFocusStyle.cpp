/*
 * Lets the application's style paint a push button and then draws the focus frame over it. The
 * style object is created on the first request and shared by later callers; it needs an existing
 * QApplication.
 */
#include "client/afx/AfxFocusStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionButton>

namespace afx {
namespace {

class CFocusFrameStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element != CE_PushButton || !(option->state & State_HasFocus))
            return;
        const int inset = pixelMetric(PM_DefaultFrameWidth, option, widget) + 2;
        // The extra 1 makes up for drawRect painting one pixel past the width: 80 pixels with
        // inset 3 leave 3 free on both sides.
        const QRect frame = option->rect.adjusted(inset, inset, -inset - 1, -inset - 1);
        painter->save();
        QPen pen(option->palette.color(QPalette::ButtonText));
        pen.setStyle(Qt::DotLine);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(frame);
        painter->restore();
    }
};

}  // namespace

QStyle* FocusFrameStyle()
{
    // Becomes null when the application deletes the style, so a later call creates a new one.
    static QPointer<CFocusFrameStyle> style;
    if (!style) {
        style = new CFocusFrameStyle();
        style->setParent(qApp);
    }
    return style;
}

}  // namespace afx
