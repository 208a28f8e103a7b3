#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class LoginWidget;
class MainWidget;
class QTableWidget;

// A retoucher's way through the running program: it finds the windows that the program's start-up built and
// uses them by their object names, as a person would with the mouse and keyboard. Every step returns an empty
// text when it worked, else what went wrong. Message boxes and folder dialogs are answered by the seams the
// caller installed.
class AppJourney
{
public:
    // The login window and main window of the running program; both are null outside AppStartup::run.
    AppJourney();

    LoginWidget *loginWindow() const { return m_login; }
    MainWidget *mainWindow() const { return m_main; }

    QString logIn(const QString &phone, const QString &password);
    // Opens the album picker, ticks the albums of the given codes and adds them with "批量添加".
    QString addAlbums(const QStringList &codes);
    // Opens the album's "下载设置", chooses the photo style ("0", "1" or "2") and the photographer folders, and
    // confirms with "确定"; waits until the album's row shows the service's new summary.
    QString setConditions(const QString &code, const QString &photoStyle, bool byPhotographer);
    // Presses both folder buttons; the folder chooser seam answers.
    QString chooseFolders();
    QString start();
    // Stops the work and waits until the run button is back at "启动".
    QString stop();
    // The logout button, confirmed; waits until the login window is shown.
    QString logOut();
    // Closes the login window, which ends the program's event loop when no other window is shown.
    void closeLoginWindow();

    // The album table's cell text at the row of the album with this code, or a null text.
    QString albumCell(const QString &code, int column) const;

    // The texts of the error list, oldest first.
    QStringList errorRows() const;

    // Runs the event loop until condition holds or timeoutMs pass; whether it holds.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs);

private:
    QTableWidget *albumTable() const;
    int albumRow(const QString &code) const;

    LoginWidget *m_login = nullptr;
    MainWidget *m_main = nullptr;
};
