/*
 * Drives the running program by looking up controls by object name and sending them mouse and key
 * events. The two window pointers taken in the constructor are the shared state: lookups start
 * from them, and a null pointer makes a lookup come back empty, which the steps turn into an error
 * text. Effects that may arrive after a click are awaited with waitFor, which keeps the event loop
 * turning. logIn has to come before the album and run steps, as these work on the main window it
 * opens; start and stop press one button and tell its state by its label.
 */
#include "AppJourney.h"

#include "AddRetouchAlbumDialog.h"
#include "DownloadSetDialog.h"
#include "LoginWidget.h"
#include "MPushButton.h"
#include "MainWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

namespace {

// Limits a single wait, not a whole step: setConditions waits twice, so it can spend about 30000
// ms before it gives up.
constexpr int stepTimeoutMs = 15000;

// Searches all levels below parent. Passing null through lets a caller chain lookups and test the
// results together, as addAlbums does with a picker that may not have opened.
template <typename T> T *child(QWidget *parent, const char *name)
{
    return parent ? parent->findChild<T *>(QLatin1String(name)) : nullptr;
}

// Picks by type and visibility, so a dialog that was closed but still exists as a hidden child is
// passed over. Unlike child, it needs a parent that is not null.
template <typename T> T *visibleChild(QWidget *parent)
{
    for (T *candidate : parent->findChildren<T *>()) {
        if (candidate->isVisible())
            return candidate;
    }
    return nullptr;
}

void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace

// Create this after the windows exist: the search runs once and is not repeated, so windows built
// later leave the pointers null. The journey does not own them.
AppJourney::AppJourney()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *login = qobject_cast<LoginWidget *>(widget))
            m_login = login;
        else if (auto *main = qobject_cast<MainWidget *>(widget))
            m_main = main;
    }
}

bool AppJourney::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. It is called about every 20 ms and should therefore be cheap and free of side
    // effects.
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

QString AppJourney::logIn(const QString &phone, const QString &password)
{
    if (!m_login || !m_main)
        return QStringLiteral("the program's windows are not there");
    // The version check starts from the event loop right after start-up and has ended once this wait returns.
    QTest::qWait(100);
    auto *phoneEdit = child<QLineEdit>(m_login, "phoneLineEdit");
    auto *passwordEdit = child<QLineEdit>(m_login, "pwdLineEdit");
    auto *button = child<QToolButton>(m_login, "loginButton");
    if (!phoneEdit || !passwordEdit || !button)
        return QStringLiteral("the login window lacks its fields");
    // keyClicks adds to what the field holds, so text left from an earlier login has to go first.
    phoneEdit->clear();
    QTest::keyClicks(phoneEdit, phone);
    passwordEdit->clear();
    QTest::keyClicks(passwordEdit, password);
    click(button);
    // Both halves matter: the main window alone could be visible while the login window is still
    // on screen.
    if (!waitFor([this] { return m_main->isVisible() && !m_login->isVisible(); }, stepTimeoutMs))
        return QStringLiteral("the main window did not open after the login");
    return QString();
}

QStringList AppJourney::errorRows() const
{
    const auto *errors = child<QTableWidget>(m_main, "errorTableWidget");
    QStringList texts;
    for (int row = 0; errors && row < errors->rowCount(); ++row)
        texts << errors->item(row, 0)->text();
    return texts;
}

QTableWidget *AppJourney::albumTable() const
{
    return child<QTableWidget>(m_main, "retouchingAlbumTableWidget");
}

// The code is matched against labels inside the widget of column 0, not against item text. The
// match is exact, the first fitting row wins, and -1 stands for no table or no such album.
int AppJourney::albumRow(const QString &code) const
{
    QTableWidget *table = albumTable();
    for (int row = 0; table && row < table->rowCount(); ++row) {
        QWidget *nameCell = table->cellWidget(row, 0);
        for (QLabel *label : nameCell ? nameCell->findChildren<QLabel *>() : QList<QLabel *>()) {
            if (label->text() == code)
                return row;
        }
    }
    return -1;
}

QString AppJourney::albumCell(const QString &code, int column) const
{
    const int row = albumRow(code);
    // A row of 0 or more proves that the table was found, so it can be used here without a further
    // check.
    const QTableWidgetItem *item = row >= 0 ? albumTable()->item(row, column) : nullptr;
    return item ? item->text() : QString();
}

QString AppJourney::addAlbums(const QStringList &codes)
{
    QTableWidget *table = albumTable();
    auto *albumButton = child<QPushButton>(m_main, "addPhotoAlbumButton");
    if (!table || !albumButton)
        return QStringLiteral("the main window lacks its album table");
    const int rowsBefore = table->rowCount();
    // The picker asks the service for its list before the click returns.
    click(albumButton);
    // The picker is looked up after the click has returned, so opening it must not block the
    // click.
    auto *picker = visibleChild<AddRetouchAlbumDialog>(m_main);
    auto *offered = child<QTableWidget>(picker, "retouchAlbumTableWidget");
    auto *addButton = child<QPushButton>(picker, "addBatchAlbum");
    if (!picker || !offered || !addButton)
        return QStringLiteral("the album picker did not open");
    int ticked = 0;
    for (int row = 0; row < offered->rowCount(); ++row) {
        const QTableWidgetItem *code = offered->item(row, 1);
        QWidget *cell = offered->cellWidget(row, 0);
        auto *box = cell ? cell->findChild<QCheckBox *>() : nullptr;
        if (code && box && codes.contains(code->text())) {
            click(box);
            ++ticked;
        }
    }
    // Each offered row counts once, so a code that is not offered, or one given twice in codes,
    // makes the counts differ. The step then ends before anything is added.
    if (ticked != codes.size())
        return QStringLiteral("the picker offers %1 of the %2 albums").arg(ticked).arg(codes.size());
    click(addButton);
    // The growth must be exact: with 3 rows before and 2 codes, the table has to hold 5 rows now.
    if (picker->isVisible() || table->rowCount() != rowsBefore + codes.size())
        return QStringLiteral("the albums did not reach the album table");
    return QString();
}

QString AppJourney::setConditions(const QString &code, const QString &photoStyle, bool byPhotographer)
{
    const int row = albumRow(code);
    QWidget *cell = row >= 0 ? albumTable()->cellWidget(row, 3) : nullptr;
    auto *settingsButton = cell ? cell->findChild<MPushButton *>() : nullptr;
    if (!settingsButton)
        return QStringLiteral("no \"下载设置\" button for ") + code;
    // Taken before the dialog opens, because the last wait recognises the saved conditions by a
    // change of this text. Conditions that lead to the same summary would end in a timeout, so
    // callers must choose different ones.
    const QString summaryBefore = albumCell(code, 2);
    click(settingsButton);
    // The dialog may be deleted when it closes; the guarded pointer then turns null, and the wait
    // below counts that as closed.
    QPointer<DownloadSetDialog> dialog = visibleChild<DownloadSetDialog>(m_main);
    if (!dialog)
        return QStringLiteral("the conditions dialog did not open");
    // Any style other than "1" or "2", so also "0", selects the live-only button.
    const char *radio = photoStyle == QLatin1String("1") ? "radioButton_onlyOrigi"
        : photoStyle == QLatin1String("2")               ? "radioButton_liveAndOrigi"
                                                         : "radioButton_onlyLive";
    auto *style = child<QRadioButton>(dialog, radio);
    auto *folders = child<QCheckBox>(dialog, "checkBox_saveDownload");
    auto *ok = child<QPushButton>(dialog, "pushButton_OK");
    if (!style || !folders || !ok)
        return QStringLiteral("the conditions dialog lacks its controls");
    click(style);
    // A click toggles the box, so it is pressed only when its state differs from the wanted one.
    if (folders->isChecked() != byPhotographer)
        click(folders);
    click(ok);
    if (!waitFor([&dialog] { return dialog.isNull() || !dialog->isVisible(); }, stepTimeoutMs))
        return QStringLiteral("the conditions dialog stayed open");
    if (!waitFor([&] { return albumCell(code, 2) != summaryBefore; }, stepTimeoutMs))
        return QStringLiteral("the album's summary stayed ") + summaryBefore;
    return QString();
}

QString AppJourney::chooseFolders()
{
    auto *download = child<QPushButton>(m_main, "downloadPathButton");
    auto *retouched = child<QPushButton>(m_main, "retouchSavePathButton");
    // Both buttons are checked before either is pressed, so a missing one leaves the folders
    // untouched.
    if (!download || !retouched)
        return QStringLiteral("the main window lacks its folder buttons");
    click(download);
    click(retouched);
    return QString();
}

QString AppJourney::start()
{
    auto *button = child<QPushButton>(m_main, "runningButton");
    if (!button)
        return QStringLiteral("the main window lacks its run button");
    // A disabled button ignores mouse clicks, so pressing it too early would have no effect.
    if (!waitFor([button] { return button->isEnabled(); }, stepTimeoutMs))
        return QStringLiteral("the run button stayed disabled");
    // The start check with the service runs before the click returns.
    click(button);
    if (button->text() != QStringLiteral("停止"))
        return QStringLiteral("the work did not start; the button reads ") + button->text();
    return QString();
}

QString AppJourney::stop()
{
    auto *button = child<QPushButton>(m_main, "runningButton");
    if (!button)
        return QStringLiteral("the main window lacks its run button");
    if (!waitFor([button] { return button->isEnabled(); }, stepTimeoutMs))
        return QStringLiteral("the run button stayed disabled");
    click(button);
    // The label must have changed by the time the click returns; there is no wait for it here.
    if (button->text() != QStringLiteral("启动"))
        return QStringLiteral("the work did not stop; the button reads ") + button->text();
    return QString();
}

QString AppJourney::logOut()
{
    auto *button = child<QPushButton>(m_main, "exitButton");
    if (!button)
        return QStringLiteral("the main window lacks its logout button");
    click(button);
    // The confirmation box is answered during the click by the installed responder; only the
    // change of windows is awaited.
    if (!waitFor([this] { return m_login->isVisible() && !m_main->isVisible(); }, stepTimeoutMs))
        return QStringLiteral("the login window did not come back after the logout");
    return QString();
}

void AppJourney::closeLoginWindow()
{
    if (auto *close = child<QToolButton>(m_login, "closeButton"))
        click(close);
}
