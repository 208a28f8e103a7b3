#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

// Reads and dismisses the next message box, so that no test waits on a modal box.
class MessageBoxReader : public QObject
{
public:
    MessageBoxReader() { QTimer::singleShot(0, this, &MessageBoxReader::poll); }

    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;

private:
    void poll()
    {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen = true;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->done(QMessageBox::Ok);
            return;
        }
        QTimer::singleShot(5, this, &MessageBoxReader::poll);
    }
};
