#include "AppStartup.h"

#include "AppEnvironment.h"
#include "Diagnostics.h"
#include "ExtraCaFile.h"
#include "Globals.h"
#include "LoginWidget.h"
#include "MThread.h"
#include "MainWidget.h"
#include "Sdk.h"
#include "SettingsStore.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFormLayout>
#include <QIcon>
#include <QJsonObject>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSpinBox>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTranslator>

#include <functional>

#ifndef GLIMTIDE_BUNDLE_ID
#error "GLIMTIDE_BUNDLE_ID is the program's identifier, set by the build"
#endif

// The icons live in this static library; without an explicit registration the linker would drop them.
static void registerApplicationResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

const QString applicationName = QStringLiteral("KorvessaGlimtide");
const QString concurrencyKey = QStringLiteral("download/concurrency");
constexpr int defaultConcurrency = 2;

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : { 32, 64, 128, 256 })
        icon.addFile(QStringLiteral(":/Images/appicon_%1.png").arg(size), QSize(size, size));
    return icon;
}

// The settings dialog's one setting. A change is stored at once and used from the next scan round on; a batch
// that already runs keeps its concurrency.
QDialog *buildSettingsDialog()
{
    auto *dialog = new QDialog;
    dialog->setWindowTitle(QStringLiteral("设置"));
    dialog->setModal(false);
    auto *form = new QFormLayout(dialog);
    form->setContentsMargins(20, 20, 20, 20);

    auto *concurrency = new QSpinBox(dialog);
    concurrency->setRange(MThread::minConcurrency, MThread::maxConcurrency);
    concurrency->setValue(AppStartup::readDownloadConcurrency(*mSettings));
    // Only the arrows, Enter or leaving the field commit a value, not every digit typed on the way.
    concurrency->setKeyboardTracking(false);
    concurrency->setAccessibleName(QStringLiteral("下载并发数量"));
    concurrency->setToolTip(QStringLiteral("变更在下一轮下载生效"));
    form->addRow(QStringLiteral("下载并发数量"), concurrency);
    QObject::connect(concurrency, QOverload<int>::of(&QSpinBox::valueChanged), dialog,
        [](int value) { mSettings->setValue(concurrencyKey, value); });
    return dialog;
}

// The edit actions act on the focused line edit only (the login window's fields); any other focus ignores them.
void addEditAction(
    QMenu *menu, const QString &text, QKeySequence::StandardKey key, std::function<void(QLineEdit *edit)> operation)
{
    QAction *action = menu->addAction(text);
    QObject::connect(action, &QAction::triggered, menu, [operation]() {
        if (auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget()))
            operation(edit);
    });
    action->setShortcut(QKeySequence(key));
}

void invokeOnMainWindow(MainWidget *mainWindow, const char *slot)
{
    QMetaObject::invokeMethod(mainWindow, slot, Qt::AutoConnection);
}

QMenuBar *buildMenuBar(MainWidget *mainWindow, LoginWidget *loginWindow, QDialog *settingsDialog)
{
    const bool systemMenuBar = AppEnvironment::hasSystemMenuBar();
    auto *bar = new QMenuBar;
    bar->setNativeMenuBar(systemMenuBar);
    const QString name = QCoreApplication::applicationName();

    QMenu *file = bar->addMenu(QStringLiteral("文件"));
    QAction *about = file->addAction(QStringLiteral("关于 %1").arg(name));
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, file, [name]() {
        QMessageBox::about(
            QApplication::activeWindow(), name, QStringLiteral("版本 %1（%2）").arg(appVersion, appBuild));
    });

    QAction *preferences = file->addAction(QStringLiteral("设置…"));
    preferences->setMenuRole(QAction::PreferencesRole);
    preferences->setShortcut(QKeySequence::Preferences);
    preferences->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(preferences, &QAction::triggered, file, [settingsDialog]() {
        settingsDialog->show();
        settingsDialog->raise();
        settingsDialog->activateWindow();
    });

    QAction *addAlbum = file->addAction(QStringLiteral("添加修图相册…"));
    addAlbum->setEnabled(false);
    QObject::connect(file, &QMenu::aboutToShow, addAlbum,
        [addAlbum, mainWindow]() { addAlbum->setEnabled(mainWindow->isVisible()); });
    QObject::connect(addAlbum, &QAction::triggered, file,
        [mainWindow]() { invokeOnMainWindow(mainWindow, "on_addPhotoAlbumButton_released"); });

    QAction *quit = file->addAction(QStringLiteral("退出 %1").arg(name));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence::Quit);
    // The main window may ask first or refuse while the work runs; the program ends only once it has closed.
    QObject::connect(quit, &QAction::triggered, file, [mainWindow]() {
        if (!mainWindow->isVisible() || mainWindow->close())
            QCoreApplication::quit();
    });

    QMenu *edit = bar->addMenu(QStringLiteral("编辑"));
    addEditAction(edit, QStringLiteral("撤销"), QKeySequence::Undo, [](QLineEdit *line) { line->undo(); });
    addEditAction(edit, QStringLiteral("重做"), QKeySequence::Redo, [](QLineEdit *line) { line->redo(); });
    edit->addSeparator();
    addEditAction(edit, QStringLiteral("剪切"), QKeySequence::Cut, [](QLineEdit *line) { line->cut(); });
    addEditAction(edit, QStringLiteral("拷贝"), QKeySequence::Copy, [](QLineEdit *line) { line->copy(); });
    addEditAction(edit, QStringLiteral("粘贴"), QKeySequence::Paste, [](QLineEdit *line) { line->paste(); });
    addEditAction(edit, QStringLiteral("全选"), QKeySequence::SelectAll, [](QLineEdit *line) { line->selectAll(); });

    QMenu *window = bar->addMenu(QStringLiteral("窗口"));
    QAction *minimize = window->addAction(QStringLiteral("最小化"));
    minimize->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_M));
    QObject::connect(minimize, &QAction::triggered, window, []() {
        if (QWidget *active = QApplication::activeWindow())
            active->showMinimized();
    });
    QAction *closeWindow = window->addAction(QStringLiteral("关闭窗口"));
    closeWindow->setShortcut(QKeySequence::Close);
    QObject::connect(closeWindow, &QAction::triggered, window, []() {
        if (QWidget *active = QApplication::activeWindow())
            active->close();
    });

    QMenu *help = bar->addMenu(QStringLiteral("帮助"));
    QObject::connect(help->addAction(QStringLiteral("打开日志文件夹")), &QAction::triggered, help,
        [mainWindow]() { invokeOnMainWindow(mainWindow, "on_logButton_clicked"); });
    QObject::connect(help->addAction(QStringLiteral("打开系统诊断报告文件夹")), &QAction::triggered, help,
        [mainWindow]() { invokeOnMainWindow(mainWindow, "on_openDiagButton_clicked"); });

    if (!systemMenuBar) {
        // The bar is shown in the main window only; the login window takes the same actions so that their
        // shortcuts work there too.
        mainWindow->setMenuBar(bar);
        for (QMenu *menu : { file, edit, window, help })
            loginWindow->addActions(menu->actions());
    }
    return bar;
}

// The build's extra certificate authorities (GLIMTIDE_EXTRA_CA_FILE) are trusted by the service's requests as they
// are by the storage client, besides the system's own.
void trustExtraCertificateAuthorities()
{
    const QString caFile = ExtraCaFile::path();
    if (caFile.isEmpty())
        return;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile);
    if (extra.isEmpty()) {
        qWarning("No certificate authority could be read from the configured extra CA file");
        return;
    }
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // An empty list means the system's roots are loaded on demand, which naming any certificate turns off.
    QList<QSslCertificate> trusted = ssl.caCertificates();
    if (trusted.isEmpty())
        trusted = QSslConfiguration::systemCaCertificates();
    ssl.setCaCertificates(trusted + extra);
    QSslConfiguration::setDefaultConfiguration(ssl);
}

// The program speaks Chinese; Qt's own texts (the folder chooser, standard buttons) would otherwise be English.
void installQtTranslations(QTranslator &translator)
{
    if (translator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);
    else
        qWarning("Qt's Chinese translations (qtbase_zh_CN) were not found; Qt's own dialogs stay in English");
}

} // namespace

void AppStartup::prepareProcess()
{
    AppEnvironment::prepareProcess();
}

int AppStartup::run()
{
    registerApplicationResources();
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setApplicationVersion(appVersion);
    // Desktops that group windows by application (on Wayland) find the installed desktop entry under this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(GLIMTIDE_BUNDLE_ID));
    QApplication::setWindowIcon(applicationIcon());
    Diagnostics::install();
    Diagnostics::event("app.ready_to_initialize", QJsonObject());
    oss::InitializeSdk();
    trustExtraCertificateAuthorities();
    // Before any window is built, since widgets take their texts when they are made; removed again when it goes.
    QTranslator qtTranslations;
    installQtTranslations(qtTranslations);

    // The login window opens the settings store that everything built after it reads.
    auto *loginWindow = new LoginWidget;
    auto *mainWindow = new MainWidget;
    QDialog *settingsDialog = buildSettingsDialog();
    QMenuBar *menuBar = buildMenuBar(mainWindow, loginWindow, settingsDialog);

    QObject::connect(loginWindow, &LoginWidget::loginOK, mainWindow, &MainWidget::init);
    QObject::connect(mainWindow, &MainWidget::logoutOK, loginWindow, &LoginWidget::logout);

    loginWindow->show();
    const int code = QApplication::exec();

    // The main window's destructor waits for both workers, so nothing transfers once the storage client stops.
    delete menuBar;
    delete settingsDialog;
    delete mainWindow;
    delete loginWindow;
    oss::ShutdownSdk();
    Diagnostics::event("app.exit", QJsonObject { { QStringLiteral("code"), code } });
    return code;
}

int AppStartup::readDownloadConcurrency(const SettingsStore &settings)
{
    const QVariant stored = settings.value(concurrencyKey);
    if (!stored.isValid())
        return defaultConcurrency;
    return qBound(MThread::minConcurrency, stored.toInt(), MThread::maxConcurrency);
}
