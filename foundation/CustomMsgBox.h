#pragma once

#include <QMessageBox>
#include <functional>

// Every notice and question of the program, with one look and the program's own button texts.
class CustomMsgBox : public QMessageBox
{
    Q_OBJECT
public:
    explicit CustomMsgBox(QWidget *parent = nullptr);
    ~CustomMsgBox() override;

    static StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                      StandardButtons buttons = Ok, StandardButton defaultButton = NoButton);
    static StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                   StandardButtons buttons = StandardButtons(Yes | No),
                                   StandardButton defaultButton = NoButton);
    // The title of the program's plain notices.
    static QString noticeTitle();

    static StandardButton showMessageBox(QWidget *parent, Icon icon, const QString &title, const QString &text,
                                         StandardButtons buttons, StandardButton defaultButton);

    // Tests answer boxes through this instead of a modal wait: it receives the fully built box and returns the
    // button "clicked". Without a responder the box runs modally.
    using Responder = std::function<StandardButton(CustomMsgBox &box)>;
    static void setResponderForTesting(Responder responder);
};
