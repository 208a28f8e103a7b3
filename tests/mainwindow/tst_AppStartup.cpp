#include "AppRestarter.h"
#include "AppStartup.h"
#include "CUnify.h"
#include "CredentialStore.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "LogReader.h"
#include "LoginWidget.h"
#include "MainWidget.h"
#include "MainWidgetProbe.h"
#include "PeerProcess.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

namespace {

const QString concurrencyKey = QStringLiteral("download/concurrency");
const QString phone = QStringLiteral("13800138000");
const QString password = QStringLiteral("test-password-1");

// The long-lived objects of one run, found the way a user sees them.
struct Shell
{
    LoginWidget *login = nullptr;
    MainWidget *main = nullptr;
    QDialog *settings = nullptr;
    QMenuBar *menuBar = nullptr;
};

Shell findShell()
{
    Shell shell;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *login = qobject_cast<LoginWidget *>(widget))
            shell.login = login;
        else if (auto *main = qobject_cast<MainWidget *>(widget))
            shell.main = main;
        else if (auto *dialog = qobject_cast<QDialog *>(widget);
                 dialog && dialog->windowTitle() == QStringLiteral("设置"))
            shell.settings = dialog;
    }
    if (shell.main)
        shell.menuBar = shell.main->findChild<QMenuBar *>();
    return shell;
}

QMenu *menuOf(QMenuBar *bar, const QString &title)
{
    for (QAction *action : bar->actions()) {
        if (action->menu() && action->text() == title)
            return action->menu();
    }
    return nullptr;
}

QAction *actionOf(QMenuBar *bar, const QString &menu, const QString &text)
{
    QMenu *found = menuOf(bar, menu);
    if (!found)
        return nullptr;
    for (QAction *action : found->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void activate(QWidget *window)
{
    window->activateWindow();
    QApplication::setActiveWindow(window);
}

} // namespace

class TestAppStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readDownloadConcurrency_data();
    void readDownloadConcurrency();

    void startsAndShutsDownInOrder();
    void menusAreBuiltAsListed();
    void qtOwnTextsAreChinese();
    void settingsDialogStoresOnlyCommittedValues();
    void quitWithOnlyLoginWindowQuitsAtOnce();
    void quitWaitsForMainWindowToClose();
    void editActionsActOnFocusedLineEditOnly();
    void shortcutsWorkInBothWindows();
    void loginAndLogoutThroughTheService();
    void sessionEndingReplyRestartsOnce();

private:
    // Runs the program's start-up with scenario called from its event loop. A scenario that fails ends the run
    // with 98; one that never ends it is stopped after limitMs with 97.
    int runWith(std::function<void(const Shell &shell)> scenario, int limitMs = 60000);
    void waitForStartupCheck();
    void logIn(const Shell &shell);

    QTemporaryDir m_home;
    QTemporaryDir m_certs;
    std::unique_ptr<PeerProcess> m_service;
    QList<QString> m_boxes;
    QList<QMessageBox::StandardButton> m_answers;
    int m_restarts = 0;
};

void TestAppStartup::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_certs.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/cache")));
    mSettings = new SettingsStore(m_home.path() + QStringLiteral("/config.plist"), PlistFormat::format());
    CredentialStore::setBackendForTesting(CredentialStore::Backend::Memory);

    m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), m_certs.path());
    QVERIFY(m_service->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(m_service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(m_service->origin());

    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        m_boxes.append(box.windowTitle() + QLatin1Char('|') + box.text());
        if (!m_answers.isEmpty())
            return m_answers.takeFirst();
        return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
    });
    UrlOpener::setOpenerForTesting([](const QUrl &) { return true; });
    MainWidget::setTipSoundSinkForTesting([](const QUrl &) {});
}

void TestAppStartup::init()
{
    QVERIFY(m_service->control(QStringLiteral("reset")).isObject());
    m_boxes.clear();
    m_answers.clear();
    m_restarts = 0;
    AppRestarter::setStarterForTesting([this](const QString &, const QString &) {
        ++m_restarts;
        return true;
    });
}

int TestAppStartup::runWith(std::function<void(const Shell &shell)> scenario, int limitMs)
{
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(97); });
    QTimer::singleShot(0, [&limit, limitMs, scenario] {
        limit.start(limitMs);
        scenario(findShell());
        if (QTest::currentTestFailed())
            QCoreApplication::exit(98);
    });
    return AppStartup::run();
}

// The login window checks the version from the event loop right after start-up.
void TestAppStartup::waitForStartupCheck()
{
    QTRY_VERIFY(!m_service->control(QStringLiteral("requests")).toArray().isEmpty());
    QTest::qWait(50);
}

void TestAppStartup::logIn(const Shell &shell)
{
    shell.login->findChild<QLineEdit *>(QStringLiteral("phoneLineEdit"))->setText(phone);
    shell.login->findChild<QLineEdit *>(QStringLiteral("pwdLineEdit"))->setText(password);
    QTest::mouseClick(shell.login->findChild<QToolButton *>(QStringLiteral("loginButton")), Qt::LeftButton);
    QTRY_VERIFY(shell.main->isVisible());
}

void TestAppStartup::readDownloadConcurrency_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing") << QVariant() << 2;
    QTest::newRow("zero") << QVariant(0) << 1;
    QTest::newRow("negative") << QVariant(-3) << 1;
    QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << 1;
    QTest::newRow("in range") << QVariant(3) << 3;
    QTest::newRow("number as text") << QVariant(QStringLiteral("4")) << 4;
    QTest::newRow("upper bound") << QVariant(5) << 5;
    QTest::newRow("too large") << QVariant(9) << 5;
}

void TestAppStartup::readDownloadConcurrency()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    SettingsStore settings(m_home.path() + QStringLiteral("/concurrency.plist"), PlistFormat::format());
    if (stored.isValid())
        settings.setValue(concurrencyKey, stored);
    else
        settings.remove(concurrencyKey);
    QCOMPARE(AppStartup::readDownloadConcurrency(settings), expected);
}

void TestAppStartup::startsAndShutsDownInOrder()
{
    QStringList destroyed;
    bool sdkDuringRun = false;
    const int code = runWith([&](const Shell &shell) {
        QVERIFY(shell.login && shell.main && shell.settings && shell.menuBar);
        QVERIFY(shell.login->isVisible());
        QVERIFY(!shell.main->isVisible());
        QVERIFY(!shell.settings->isVisible());
        QVERIFY(!shell.settings->isModal());
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("KorvessaGlimtide"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("3.7"));
        QVERIFY(!QApplication::windowIcon().isNull());
        sdkDuringRun = oss::IsSdkInitialized();
        const QList<std::pair<QObject *, QString>> watched { { shell.menuBar, QStringLiteral("menu bar") },
            { shell.settings, QStringLiteral("settings dialog") }, { shell.main, QStringLiteral("main window") },
            { shell.login, QStringLiteral("login window") } };
        for (const auto &[object, name] : watched) {
            const QString label = name;
            connect(object, &QObject::destroyed, [&destroyed, label] { destroyed << label; });
        }
        waitForStartupCheck();
        QCoreApplication::exit(3);
    });

    QCOMPARE(code, 3);
    QVERIFY(sdkDuringRun);
    QVERIFY(!oss::IsSdkInitialized());
    QCOMPARE(destroyed,
        (QStringList { QStringLiteral("menu bar"), QStringLiteral("settings dialog"), QStringLiteral("main window"),
            QStringLiteral("login window") }));
    const Shell after = findShell();
    QVERIFY(!after.login && !after.main && !after.settings);

    const QStringList names = LogReader::eventNames();
    const int ready = names.lastIndexOf(QStringLiteral("app.ready_to_initialize"));
    QVERIFY(ready >= 0);
    QVERIFY(names.indexOf(QStringLiteral("http.start"), ready) > ready);
    QCOMPARE(names.last(), QStringLiteral("app.exit"));
    QCOMPARE(LogReader::events(QStringLiteral("app.exit")).last().value(QStringLiteral("code")).toInt(-1), 3);
    QCOMPARE(LogReader::events(QStringLiteral("app.ready_to_initialize")).last().size(), 1);
}

void TestAppStartup::menusAreBuiltAsListed()
{
    const int code = runWith([&](const Shell &shell) {
        QMenuBar *bar = shell.menuBar;
        QVERIFY(bar);
        QVERIFY(!bar->isNativeMenuBar());
        // The bar sits above the form, which keeps its own size.
        QVERIFY(bar->height() > 0);
        QCOMPARE(shell.main->width(), 900);
        QCOMPARE(shell.main->height(), 429 + bar->height());
        shell.main->show();
        QTest::qWait(50);
        QCOMPARE(shell.main->width(), 900);
        QCOMPARE(shell.main->height(), 429 + bar->height());
        QCOMPARE(shell.main->findChild<QWidget *>(QStringLiteral("userGroupBox"))->mapTo(shell.main, QPoint(0, 0)).y(),
            bar->height() + 4);
        shell.main->hide();

        QStringList titles;
        for (QAction *action : bar->actions())
            titles << action->text();
        QCOMPARE(titles,
            (QStringList {
                QStringLiteral("文件"), QStringLiteral("编辑"), QStringLiteral("窗口"), QStringLiteral("帮助") }));

        QAction *about = actionOf(bar, QStringLiteral("文件"), QStringLiteral("关于 KorvessaGlimtide"));
        QAction *preferences = actionOf(bar, QStringLiteral("文件"), QStringLiteral("设置…"));
        QAction *quit = actionOf(bar, QStringLiteral("文件"), QStringLiteral("退出 KorvessaGlimtide"));
        QVERIFY(about && preferences && quit);
        QCOMPARE(about->menuRole(), QAction::AboutRole);
        QCOMPARE(preferences->menuRole(), QAction::PreferencesRole);
        QCOMPARE(preferences->shortcutContext(), Qt::ApplicationShortcut);
        QCOMPARE(quit->menuRole(), QAction::QuitRole);
        QCOMPARE(quit->shortcut(), QKeySequence(QKeySequence::Quit));
        QCOMPARE(actionOf(bar, QStringLiteral("编辑"), QStringLiteral("全选"))->shortcut(),
            QKeySequence(QKeySequence::SelectAll));
        QCOMPARE(actionOf(bar, QStringLiteral("窗口"), QStringLiteral("最小化"))->shortcut(),
            QKeySequence(QStringLiteral("Ctrl+M")));
        QCOMPARE(actionOf(bar, QStringLiteral("窗口"), QStringLiteral("关闭窗口"))->shortcut(),
            QKeySequence(QKeySequence::Close));
        QCOMPARE(menuOf(bar, QStringLiteral("编辑"))->actions().size(), 7);
        QVERIFY(menuOf(bar, QStringLiteral("编辑"))->actions().at(2)->isSeparator());

        preferences->trigger();
        QVERIFY(shell.settings->isVisible());
        shell.settings->hide();

        // The help menu reaches the main window's folder slots by name.
        QList<QUrl> opened;
        UrlOpener::setOpenerForTesting([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        actionOf(bar, QStringLiteral("帮助"), QStringLiteral("打开日志文件夹"))->trigger();
        actionOf(bar, QStringLiteral("帮助"), QStringLiteral("打开系统诊断报告文件夹"))->trigger();
        UrlOpener::setOpenerForTesting([](const QUrl &) { return true; });
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened.at(0).toLocalFile(), m_home.path() + QStringLiteral("/Library/Logs/Glimtide"));
        QCOMPARE(opened.at(1).toLocalFile(), m_home.path() + QStringLiteral("/Library/Logs/DiagnosticReports"));
        QCoreApplication::exit(0);
    });
    QCOMPARE(code, 0);
}

// The folder chooser and the standard buttons come from Qt; after start-up they speak the program's language.
void TestAppStartup::qtOwnTextsAreChinese()
{
    const int code = runWith([&](const Shell &) {
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));

        // The chooser as Qt builds it where the platform offers no dialog of its own.
        QFileDialog chooser;
        chooser.setOption(QFileDialog::DontUseNativeDialog);
        chooser.setFileMode(QFileDialog::Directory);
        chooser.setOption(QFileDialog::ShowDirsOnly);
        QCOMPARE(chooser.findChild<QLabel *>(QStringLiteral("lookInLabel"))->text(), QStringLiteral("查找范围："));
        QCOMPARE(chooser.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Open)->text(),
            QStringLiteral("选择(&C)"));
        QCoreApplication::exit(0);
    });
    QCOMPARE(code, 0);
}

void TestAppStartup::settingsDialogStoresOnlyCommittedValues()
{
    mSettings->setValue(concurrencyKey, 9);
    const int code = runWith([&](const Shell &shell) {
        auto *spin = shell.settings->findChild<QSpinBox *>();
        QVERIFY(spin);
        QCOMPARE(spin->value(), 5);
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 5);
        QCOMPARE(spin->accessibleName(), QStringLiteral("下载并发数量"));
        QCOMPARE(spin->toolTip(), QStringLiteral("变更在下一轮下载生效"));
        QCOMPARE(mSettings->value(concurrencyKey).toInt(), 9);

        shell.settings->show();
        spin->selectAll();
        QTest::keyClicks(spin, QStringLiteral("4"));
        QCOMPARE(spin->text(), QStringLiteral("4"));
        QCOMPARE(mSettings->value(concurrencyKey).toInt(), 9);
        QTest::keyClick(spin, Qt::Key_Enter);
        QCOMPARE(mSettings->value(concurrencyKey), QVariant(4));
        QCOMPARE(AppStartup::readDownloadConcurrency(*mSettings), 4);

        QTest::keyClick(spin, Qt::Key_Down);
        QCOMPARE(mSettings->value(concurrencyKey), QVariant(3));
        shell.settings->hide();
        QCoreApplication::exit(0);
    });
    QCOMPARE(code, 0);
}

void TestAppStartup::quitWithOnlyLoginWindowQuitsAtOnce()
{
    bool addAlbumEnabled = true;
    const int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        QAction *addAlbum = actionOf(shell.menuBar, QStringLiteral("文件"), QStringLiteral("添加修图相册…"));
        QVERIFY(addAlbum);
        QVERIFY(!addAlbum->isEnabled());
        emit menuOf(shell.menuBar, QStringLiteral("文件"))->aboutToShow();
        addAlbumEnabled = addAlbum->isEnabled();
        actionOf(shell.menuBar, QStringLiteral("文件"), QStringLiteral("退出 KorvessaGlimtide"))->trigger();
    });
    QCOMPARE(code, 0);
    QVERIFY(!addAlbumEnabled);
    QVERIFY(m_boxes.isEmpty());
}

void TestAppStartup::quitWaitsForMainWindowToClose()
{
    bool stillRunning = false;
    bool addAlbumEnabled = false;
    const int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        logIn(shell);
        emit menuOf(shell.menuBar, QStringLiteral("文件"))->aboutToShow();
        addAlbumEnabled = actionOf(shell.menuBar, QStringLiteral("文件"), QStringLiteral("添加修图相册…"))->isEnabled();

        MainWidgetProbe(*shell.main).running() = true;
        QAction *quit = actionOf(shell.menuBar, QStringLiteral("文件"), QStringLiteral("退出 KorvessaGlimtide"));
        quit->trigger();
        QTest::qWait(100);
        stillRunning = shell.main->isVisible();
        QCOMPARE(m_boxes, QList<QString> { QStringLiteral("提示|Glimtide正在运行，请先停止后再退出！") });

        MainWidgetProbe(*shell.main).running() = false;
        m_answers = { QMessageBox::No };
        quit->trigger();
        QTest::qWait(100);
        QVERIFY(shell.main->isVisible());

        m_answers = { QMessageBox::Yes };
        quit->trigger();
    });
    QCOMPARE(code, 0);
    QVERIFY(stillRunning);
    QVERIFY(addAlbumEnabled);
    QCOMPARE(m_boxes.size(), 3);
    QCOMPARE(m_boxes.last(), QStringLiteral("确认关闭|确定要关闭Glimtide？"));
}

void TestAppStartup::editActionsActOnFocusedLineEditOnly()
{
    const int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        auto *field = shell.login->findChild<QLineEdit *>(QStringLiteral("phoneLineEdit"));
        auto *remember = shell.login->findChild<QCheckBox *>(QStringLiteral("remPwdCheckBox"));
        activate(shell.login);
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
        field->clear();
        QTest::keyClicks(field, QStringLiteral("139"));

        const auto trigger
            = [&shell](const QString &text) { actionOf(shell.menuBar, QStringLiteral("编辑"), text)->trigger(); };
        trigger(QStringLiteral("全选"));
        QCOMPARE(field->selectedText(), QStringLiteral("139"));
        trigger(QStringLiteral("剪切"));
        QCOMPARE(field->text(), QString());
        trigger(QStringLiteral("撤销"));
        QCOMPARE(field->text(), QStringLiteral("139"));

        remember->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(remember));
        trigger(QStringLiteral("重做"));
        trigger(QStringLiteral("全选"));
        trigger(QStringLiteral("剪切"));
        QCOMPARE(field->text(), QStringLiteral("139"));
        QCoreApplication::exit(0);
    });
    QCOMPARE(code, 0);
}

void TestAppStartup::shortcutsWorkInBothWindows()
{
    const QKeySequence close(QKeySequence::Close);
    if (close.isEmpty())
        QSKIP("this platform binds no key to closing a window");

    // In the login window: it closes, and with no other window shown the program ends.
    int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        activate(shell.login);
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(shell.login));
        QTest::keySequence(shell.login, close);
    });
    QCOMPARE(code, 0);
    QVERIFY(m_boxes.isEmpty());

    // In the main window it goes through the close confirmation.
    code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        logIn(shell);
        activate(shell.main);
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(shell.main));
        m_answers = { QMessageBox::No };
        QTest::keySequence(shell.main, close);
        QVERIFY(shell.main->isVisible());
        m_answers = { QMessageBox::Yes };
        QTest::keySequence(shell.main, close);
    });
    QCOMPARE(code, 0);
    QCOMPARE(m_boxes,
        (QList<QString> {
            QStringLiteral("确认关闭|确定要关闭Glimtide？"), QStringLiteral("确认关闭|确定要关闭Glimtide？") }));
}

void TestAppStartup::loginAndLogoutThroughTheService()
{
    const int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        logIn(shell);
        QVERIFY(!shell.login->isVisible());
        QCOMPARE(shell.main->windowTitle(), QStringLiteral("KorvessaGlimtide v3.7"));
        QCOMPARE(
            shell.main->findChild<QLabel *>(QStringLiteral("userNameLabel"))->text(), QStringLiteral("测试修图师"));
        QCOMPARE(shell.main->findChild<QLabel *>(QStringLiteral("phoneNumberLabel"))->text(), phone);
        QCOMPARE(MainWidgetProbe(*shell.main).account(), QStringLiteral("10001"));

        QVERIFY(m_service->control(QStringLiteral("clear")).isObject());
        m_answers = { QMessageBox::Yes };
        QTest::mouseClick(shell.main->findChild<QPushButton *>(QStringLiteral("exitButton")), Qt::LeftButton);
        QVERIFY(!shell.main->isVisible());
        QVERIFY(shell.login->isVisible());
        QVERIFY(MainWidgetProbe(*shell.main).account().isEmpty());
        QVERIFY(mToken.isEmpty());
        const QJsonArray requests = m_service->control(QStringLiteral("requests")).toArray();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(
            requests.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/kvs/GtSys/Logout"));
        actionOf(shell.menuBar, QStringLiteral("文件"), QStringLiteral("退出 KorvessaGlimtide"))->trigger();
    });
    QCOMPARE(code, 0);
    QCOMPARE(m_boxes, QList<QString> { QStringLiteral("确认提示|确定要退出Glimtide？") });
    QCOMPARE(m_restarts, 0);
}

void TestAppStartup::sessionEndingReplyRestartsOnce()
{
    bool loginShownAgain = false;
    const int code = runWith([&](const Shell &shell) {
        waitForStartupCheck();
        logIn(shell);

        // The service forgets the session; the next request of the main window is answered with its end.
        QVERIFY(m_service->control(QStringLiteral("reset")).isObject());
        QVERIFY(m_service->control(QStringLiteral("config"), { { QStringLiteral("checkToken"), true } }).isObject());
        PostJsonRequest *request = gUnify->getRequest();
        request->addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
        request->addPostParameter(QStringLiteral("cv"), appVersionId);
        request->addPostParameter(QStringLiteral("tt"), mToken);
        const QJsonObject answer = request->getPostObject(QStringLiteral("/kvs/GtSys/CheckRun"), 10000);
        QCOMPARE(answer.value(QStringLiteral("Code")).toInt(), 22);

        QVERIFY(!shell.main->isVisible());
        loginShownAgain = shell.login->isVisible();
        QVERIFY(shell.login->findChild<QLineEdit *>(QStringLiteral("phoneLineEdit"))->text().isEmpty());
        // A second request that ends the same way is absorbed.
        request->addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
        request->addPostParameter(QStringLiteral("cv"), appVersionId);
        request->addPostParameter(QStringLiteral("tt"), QStringLiteral("Kvexpiredg7"));
        request->getPostObject(QStringLiteral("/kvs/GtSys/CheckRun"), 10000);
    });
    QCOMPARE(code, 0);
    QVERIFY(loginShownAgain);
    QCOMPARE(m_boxes, QList<QString> { QStringLiteral("提示|登录已失效，请重新登录") });
    QCOMPARE(m_restarts, 1);
    QCOMPARE(mSettings->value(QStringLiteral("/application/autoLogin")).toBool(), false);
    QCOMPARE(LogReader::events(QStringLiteral("app.exit")).last().value(QStringLiteral("code")).toInt(-1), 0);
}

QTEST_MAIN(TestAppStartup)
#include "tst_AppStartup.moc"
