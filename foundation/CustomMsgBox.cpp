#include "CustomMsgBox.h"

#include <QAbstractButton>

namespace {
CustomMsgBox::Responder &responder()
{
    static CustomMsgBox::Responder value;
    return value;
}
} // namespace

CustomMsgBox::CustomMsgBox(QWidget *parent) : QMessageBox(parent)
{
    setWindowTitle(QStringLiteral("Custom MessageBox"));
}

CustomMsgBox::~CustomMsgBox() = default;

QMessageBox::StandardButton CustomMsgBox::information(QWidget *parent, const QString &title, const QString &text,
                                                      StandardButtons buttons, StandardButton defaultButton)
{
    return showMessageBox(parent, Information, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton CustomMsgBox::question(QWidget *parent, const QString &title, const QString &text,
                                                   StandardButtons buttons, StandardButton defaultButton)
{
    return showMessageBox(parent, Question, title, text, buttons, defaultButton);
}

QString CustomMsgBox::noticeTitle()
{
    return QStringLiteral("提示");
}

QMessageBox::StandardButton CustomMsgBox::showMessageBox(QWidget *parent, Icon icon, const QString &title,
                                                         const QString &text, StandardButtons buttons,
                                                         StandardButton defaultButton)
{
    CustomMsgBox box(parent);
    box.setIcon(icon);
    box.setWindowTitle(title);
    // Texts often come from the service; they are never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(buttons);
    box.setDefaultButton(defaultButton);
    if (QAbstractButton *ok = box.button(Ok))
        ok->setText(QStringLiteral("确定"));
    if (QAbstractButton *yes = box.button(Yes))
        yes->setText(QStringLiteral("确定"));
    if (QAbstractButton *no = box.button(No))
        no->setText(QStringLiteral("取消"));
    box.setStyleSheet(QStringLiteral("QMessageBox { background-color: #F0F0F0; }"
                                     "QPushButton { min-width: 80px; padding: 5px; }"));
    if (responder())
        return responder()(box);
    return static_cast<StandardButton>(box.exec());
}

void CustomMsgBox::setResponderForTesting(Responder value)
{
    responder() = std::move(value);
}
