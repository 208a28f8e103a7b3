#include "CUnify.h"
#include "ComSig.h"
#include "CredentialStore.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "LoginWidget.h"
#include "PeerProcess.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "SessionToken.h"
#include "SettingsStore.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMovie>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <memory>

namespace {

const QString checkVersionPath = QStringLiteral("/kvs/GtSys/CheckVersion");
const QString loginPath = QStringLiteral("/kvs/GtSys/Login");
const QString phone = QStringLiteral("13800138000");
const QString password = QStringLiteral("test-password-1");
const QString versionFailedText = QStringLiteral("无法检查版本，请检查网络后手动登录。");
const QString noAddressText = QStringLiteral("版本检查未返回有效的下载地址。");
const QString updateQuestion = QStringLiteral("Glimtide检测到新版本，是否立即升级？");
const QString refusedText = QStringLiteral("手机号或密码错误");
const QString unconfirmedText = QStringLiteral("登录未获确认，请检查网络后重试。");
const QString diskImageText = QStringLiteral("程序正在从DMG中运行，请将程序拷贝到桌面上再运行！");
const QString ordinaryPath = QStringLiteral("/Applications/KorvessaGlimtide.app/Contents/MacOS/KorvessaGlimtide");

struct Form
{
    QLineEdit *phone;
    QLineEdit *password;
    QCheckBox *remember;
    QToolButton *loginButton;
    QLabel *tips;
    QLabel *loading;
};

Form formOf(LoginWidget &widget)
{
    return { widget.findChild<QLineEdit *>(QStringLiteral("phoneLineEdit")),
        widget.findChild<QLineEdit *>(QStringLiteral("pwdLineEdit")),
        widget.findChild<QCheckBox *>(QStringLiteral("remPwdCheckBox")),
        widget.findChild<QToolButton *>(QStringLiteral("loginButton")),
        widget.findChild<QLabel *>(QStringLiteral("tipsLabel")),
        widget.findChild<QLabel *>(QStringLiteral("loadingLabel")) };
}

bool movieRunning(const Form &form)
{
    return form.loading->movie() && form.loading->movie()->state() == QMovie::Running;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The process started with "--child": one login window as the program builds it, reporting every box and every
// opened address on standard output. Used where the window ends the process.
int childMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    Diagnostics::install();
    PeerProcess::trustCaForQtNetwork(qEnvironmentVariable("GLIMTIDE_CHILD_CA"));
    PostJsonRequest::setServiceBaseUrlForTesting(qEnvironmentVariable("GLIMTIDE_CHILD_ORIGIN"));
    CredentialStore::setBackendForTesting(CredentialStore::Backend::Memory);
    LoginWidget::setExecutablePathForTesting(qEnvironmentVariable("GLIMTIDE_CHILD_EXECUTABLE"));
    const auto answer = static_cast<QMessageBox::StandardButton>(qEnvironmentVariableIntValue("GLIMTIDE_CHILD_ANSWER"));
    CustomMsgBox::setResponderForTesting([answer](CustomMsgBox &box) {
        std::printf("BOX|%s|%s\n", qUtf8Printable(box.windowTitle()), qUtf8Printable(box.text()));
        std::fflush(stdout);
        return answer;
    });
    UrlOpener::setOpenerForTesting([](const QUrl &url) {
        std::printf("OPEN|%s\n", qUtf8Printable(url.toString()));
        std::fflush(stdout);
        return true;
    });
    LoginWidget widget;
    widget.show();
    // Still here after the start-up check: the window did not end the process.
    const int limitMs = qEnvironmentVariableIsSet("GLIMTIDE_CHILD_LIMIT_MS")
        ? qEnvironmentVariableIntValue("GLIMTIDE_CHILD_LIMIT_MS")
        : 15000;
    QTimer::singleShot(limitMs, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}

} // namespace

class TestLoginWidget : public QObject
{
    Q_OBJECT

public:
    explicit TestLoginWidget(const QString &home)
        : m_home(home)
    { }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versionCheck_data();
    void versionCheck();
    void acceptedUpdateOpensTheAddressAndEnds();
    void damagedSettingsAreKeptAndToldOnce();
    void diskImageRefusal_data();
    void diskImageRefusal();
    void login_data();
    void login();
    void formChecks_data();
    void formChecks();
    void secondLoginWhileWaitingIsIgnored();
    void laterRequestsCarryTheSessionForm();
    void automaticLogin_data();
    void automaticLogin();
    void legacyPasswordLeavesTheSettingsFile_data();
    void legacyPasswordLeavesTheSettingsFile();
    void logoutForgetsTheLogin();
    void noSecretInLogOrSettings();
    void dragMovesTheWindow();

private:
    std::unique_ptr<LoginWidget> startWidget();
    QJsonArray requests(const QString &path) const;
    void script(const QString &path, const QJsonObject &reply) const;
    QString issuedToken() const;
    void clearLoginSettings() const;

    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };

    QString m_home;
    QTemporaryDir m_certs;
    std::unique_ptr<PeerProcess> m_service;
    QList<Box> m_boxes;
    QStringList m_opened;
    QMessageBox::StandardButton m_questionAnswer = QMessageBox::No;
    int m_loginRefusalsLogged = 0;
};

void TestLoginWidget::initTestCase()
{
    // After the test framework's own handler, so that messages reach the log file as in the program.
    Diagnostics::install();
    m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), m_certs.path());
    QVERIFY(m_service->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(m_service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(m_service->origin());
    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        m_boxes.append({ box.windowTitle(), box.text(), box.icon() });
        return box.icon() == QMessageBox::Question ? m_questionAnswer : QMessageBox::Ok;
    });
    // The first window of the process creates the settings store that every test below prepares.
    LoginWidget::setExecutablePathForTesting(ordinaryPath);
    QVERIFY(!mSettings);
    QVERIFY(startWidget());
    QVERIFY(mSettings);
    QCOMPARE(mSettings->value(QStringLiteral("/application/version")).toString(), QStringLiteral("v3.7"));
    QCOMPARE(QFileInfo(mSettings->fileName()).absoluteFilePath(),
        m_home + QStringLiteral("/.local/share/KorvessaGlimtide/config.plist"));
}

void TestLoginWidget::init()
{
    QVERIFY(m_service->control(QStringLiteral("reset")).isObject());
    CredentialStore::setBackendForTesting(CredentialStore::Backend::Memory);
    LoginWidget::setExecutablePathForTesting(ordinaryPath);
    m_opened.clear();
    UrlOpener::setOpenerForTesting([this](const QUrl &url) {
        m_opened << url.toString();
        return true;
    });
    m_boxes.clear();
    m_questionAnswer = QMessageBox::No;
    mToken.clear();
    clearLoginSettings();
}

void TestLoginWidget::cleanup()
{
    clearLoginSettings();
    // Only the child process ever accepts the update.
    QCOMPARE(m_opened, QStringList());
}

void TestLoginWidget::clearLoginSettings() const
{
    if (!mSettings)
        return;
    for (const char *key : { "/application/autoLogin", "/user/phoneNumber", "/user/password", "/user/isAuth" })
        mSettings->remove(QLatin1String(key));
}

// The start-up check runs from the event loop and waits for the service in nested loops, so by the time control
// is back in the test it has run to its end. Null when the check never reached the service.
std::unique_ptr<LoginWidget> TestLoginWidget::startWidget()
{
    auto widget = std::make_unique<LoginWidget>();
    widget->show();
    QDeadlineTimer deadline(20000);
    while (requests(checkVersionPath).isEmpty()) {
        if (deadline.hasExpired())
            return nullptr;
        QTest::qWait(20);
    }
    return widget;
}

QJsonArray TestLoginWidget::requests(const QString &path) const
{
    QJsonArray matching;
    for (const QJsonValue &request : m_service->control(QStringLiteral("requests")).toArray()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == path)
            matching.append(request);
    }
    return matching;
}

void TestLoginWidget::script(const QString &path, const QJsonObject &reply) const
{
    m_service->control(QStringLiteral("script"),
        { { QStringLiteral("path"), path }, { QStringLiteral("replies"), QJsonArray { reply } } });
}

QString TestLoginWidget::issuedToken() const
{
    const QJsonObject config = m_service->control(QStringLiteral("config")).toObject();
    return config.value(QStringLiteral("accounts"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("token"))
        .toString();
}

void TestLoginWidget::versionCheck_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("autoLogin");
    QTest::addColumn<QString>("tips");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("loggedIn");

    auto data = [](const QJsonObject &value) { return QJsonObject { { QStringLiteral("data"), value } }; };
    auto older = [&](const QString &url) {
        return data({ { QStringLiteral("IsNewest"), false }, { QStringLiteral("DownloadUrl"), url } });
    };

    QTest::newRow("newest") << QJsonObject() << true << QString() << false << true;
    QTest::newRow("newest, automatic login off") << QJsonObject() << false << QString() << false << false;
    QTest::newRow("refused") << QJsonObject { { QStringLiteral("code"), 9 },
        { QStringLiteral("msg"), QStringLiteral("x") } }
                             << true << versionFailedText << false << false;
    QTest::newRow("empty reply") << QJsonObject { { QStringLiteral("body"), QString() } } << true << versionFailedText
                                 << false << false;
    QTest::newRow("server error") << QJsonObject { { QStringLiteral("status"), 500 },
        { QStringLiteral("body"), QString() } }
                                  << true << versionFailedText << false << false;
    QTest::newRow("IsNewest missing") << data({ { QStringLiteral("DownloadUrl"), QString() } }) << true
                                      << versionFailedText << false << false;
    QTest::newRow("IsNewest as text") << data({ { QStringLiteral("IsNewest"), QStringLiteral("true") } }) << true
                                      << versionFailedText << false << false;
    QTest::newRow("older, FTP address") << older(QStringLiteral("ftp://downloads.example.com/Glimtide.dmg")) << true
                                        << noAddressText << false << false;
    QTest::newRow("older, no host") << older(QStringLiteral("https:///Glimtide.dmg")) << true << noAddressText << false
                                    << false;
    QTest::newRow("older, empty address") << older(QString()) << true << noAddressText << false << false;
    QTest::newRow("older, update declined")
        << older(QStringLiteral("https://downloads.example.com/Glimtide.dmg")) << true << QString() << true << true;
    QTest::newRow("older, scheme in capitals")
        << older(QStringLiteral("HTTP://downloads.example.com/Glimtide.dmg")) << true << QString() << true << true;
}

void TestLoginWidget::versionCheck()
{
    QFETCH(QJsonObject, reply);
    QFETCH(bool, autoLogin);
    QFETCH(QString, tips);
    QFETCH(bool, asked);
    QFETCH(bool, loggedIn);

    if (!reply.isEmpty())
        script(checkVersionPath, reply);
    mSettings->setValue(QStringLiteral("/application/autoLogin"), autoLogin);
    mSettings->setValue(QStringLiteral("/user/phoneNumber"), phone);
    CredentialStore::writePassword(password);

    auto widget = startWidget();
    QVERIFY(widget);
    const Form form = formOf(*widget);

    const QJsonArray checks = requests(checkVersionPath);
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.at(0).toObject().value(QStringLiteral("body")).toObject(),
        (QJsonObject { { QStringLiteral("ct"), QStringLiteral("8") }, { QStringLiteral("cv"), QStringLiteral("37") },
            { QStringLiteral("tt"), QString() }, { QStringLiteral("Version"), QStringLiteral("37") } }));

    QCOMPARE(form.tips->text(), tips);
    QCOMPARE(m_boxes.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(m_boxes.at(0).title, QStringLiteral("更新提示"));
        QCOMPARE(m_boxes.at(0).text, updateQuestion);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Question);
    }
    QCOMPARE(requests(loginPath).size(), loggedIn ? 1 : 0);
    QCOMPARE(widget->isVisible(), !loggedIn);
    QVERIFY(!movieRunning(form));
}

void TestLoginWidget::acceptedUpdateOpensTheAddressAndEnds()
{
    const QString address = QStringLiteral("https://downloads.example.com/Glimtide-3.8.dmg");
    script(checkVersionPath,
        { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("IsNewest"), false }, { QStringLiteral("DownloadUrl"), address } } } });

    // Automatic login is on, so a window that went on would also log in.
    QTemporaryDir childHome;
    const QString folder = childHome.filePath(QStringLiteral(".local/share/KorvessaGlimtide"));
    QVERIFY(QDir().mkpath(folder));
    {
        QSettings settings(folder + QStringLiteral("/config.plist"), PlistFormat::format());
        settings.setValue(QStringLiteral("/application/autoLogin"), true);
        settings.setValue(QStringLiteral("/user/phoneNumber"), phone);
        settings.setValue(QStringLiteral("/user/password"), password);
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), childHome.path());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_CA"), m_service->caFile());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_ORIGIN"), m_service->origin());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_EXECUTABLE"), ordinaryPath);
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_ANSWER"), QString::number(QMessageBox::Yes));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child") });
    QVERIFY(child.waitForFinished(30000));

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines
        = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(
        lines, (QStringList { QStringLiteral("BOX|更新提示|") + updateQuestion, QStringLiteral("OPEN|") + address }));
    QCOMPARE(requests(checkVersionPath).size(), 1);
    QCOMPARE(requests(loginPath).size(), 0);
}

// Every start on a damaged settings file keeps it under a name of its own and says where, once; a start on a sound
// file says nothing.
void TestLoginWidget::damagedSettingsAreKeptAndToldOnce()
{
    QTemporaryDir childHome;
    const QString folder = childHome.filePath(QStringLiteral(".local/share/KorvessaGlimtide"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/config.plist");

    auto startChild = [&]() {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), childHome.path());
        environment.insert(QStringLiteral("GLIMTIDE_CHILD_CA"), m_service->caFile());
        environment.insert(QStringLiteral("GLIMTIDE_CHILD_ORIGIN"), m_service->origin());
        environment.insert(QStringLiteral("GLIMTIDE_CHILD_EXECUTABLE"), ordinaryPath);
        environment.insert(QStringLiteral("GLIMTIDE_CHILD_ANSWER"), QString::number(QMessageBox::Ok));
        environment.insert(QStringLiteral("GLIMTIDE_CHILD_LIMIT_MS"), QStringLiteral("2000"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child") });
        if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 3)
            return QStringLiteral("child did not run to its limit");
        return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    };
    auto damage = [&](const QByteArray &content) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    };
    auto notice = [](const QString &kept) {
        return QStringLiteral("BOX|提示|设置文件已损坏，程序将使用新的设置启动。原设置文件已保存为：\n") + kept;
    };

    const QByteArray first("<plist><dict><key>user.phoneNumber</key><string>1380");
    QVERIFY(damage(first));
    QCOMPARE(startChild(), notice(path + QStringLiteral(".unreadable")));

    const QByteArray second("not a property list");
    QVERIFY(damage(second));
    QCOMPARE(startChild(), notice(path + QStringLiteral(".unreadable-2")));
    QCOMPARE(readAll(path + QStringLiteral(".unreadable")), first);
    QCOMPARE(readAll(path + QStringLiteral(".unreadable-2")), second);

    // The fresh file of the last start is sound: no notice, nothing more kept aside.
    QCOMPARE(startChild(), QString());
    QVERIFY(!QFile::exists(path + QStringLiteral(".unreadable-3")));
}

void TestLoginWidget::diskImageRefusal_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<bool>("refused");

    QTest::newRow("mounted disk image") << QStringLiteral(
        "/Volumes/KorvessaGlimtide/KorvessaGlimtide.app/Contents/MacOS/KorvessaGlimtide")
                                        << true;
    QTest::newRow("temporary relocation") << QStringLiteral(
        "/private/var/folders/xy/abc/T/AppTranslocation/1234/d/KorvessaGlimtide.app/Contents/"
        "MacOS/KorvessaGlimtide") << true;
    QTest::newRow("/Volumes further down")
        << QStringLiteral("/Users/retoucher/Volumes/KorvessaGlimtide.app/Contents/MacOS/KorvessaGlimtide") << true;
    QTest::newRow("lower-case volumes") << QStringLiteral(
        "/volumes/KorvessaGlimtide.app/Contents/MacOS/KorvessaGlimtide")
                                        << false;
}

void TestLoginWidget::diskImageRefusal()
{
    QFETCH(QString, executable);
    QFETCH(bool, refused);

    if (!refused) {
        LoginWidget::setExecutablePathForTesting(executable);
        auto widget = startWidget();
        QVERIFY(widget);
        QVERIFY(m_boxes.isEmpty());
        return;
    }

    QTemporaryDir childHome;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), childHome.path());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_CA"), m_service->caFile());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_ORIGIN"), m_service->origin());
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_EXECUTABLE"), executable);
    environment.insert(QStringLiteral("GLIMTIDE_CHILD_ANSWER"), QString::number(QMessageBox::Ok));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child") });
    QVERIFY(child.waitForFinished(30000));

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), QStringLiteral("BOX|提示|") + diskImageText);
    // Ended before any request.
    QCOMPARE(m_service->control(QStringLiteral("stats")).toObject().value(QStringLiteral("handled")).toInt(), 0);
}

void TestLoginWidget::login_data()
{
    QTest::addColumn<QString>("typedPassword");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<bool>("isAuth");

    auto loginData = [](const QJsonObject &data) {
        return QJsonObject { { QStringLiteral("code"), 0 }, { QStringLiteral("msg"), QString() },
            { QStringLiteral("data"), data } };
    };

    QTest::newRow("accepted") << password << QJsonObject() << true << QString() << QStringLiteral("10001") << true;
    QTest::newRow("wrong password") << QStringLiteral("wrong") << QJsonObject() << false << refusedText << QString()
                                    << false;
    QTest::newRow("refusal with markup") << password
                                         << QJsonObject { { QStringLiteral("code"), 3 },
                                                { QStringLiteral("msg"), QStringLiteral("<b>账号已停用</b>") } }
                                         << false << QStringLiteral("<b>账号已停用</b>") << QString() << false;
    QTest::newRow("refusal without text")
        << password << QJsonObject { { QStringLiteral("code"), 3 } } << false << unconfirmedText << QString() << false;
    QTest::newRow("empty reply") << password << QJsonObject { { QStringLiteral("body"), QString() } } << false
                                 << unconfirmedText << QString() << false;
    QTest::newRow("blank token") << password
                                 << loginData({ { QStringLiteral("Token"), QStringLiteral("   ") },
                                        { QStringLiteral("id"), QStringLiteral("10001") } })
                                 << false << unconfirmedText << QString() << false;
    QTest::newRow("id as a number, isAuth missing")
        << password
        << loginData({ { QStringLiteral("Token"), QStringLiteral("tok-1") }, { QStringLiteral("id"), 10001 },
               { QStringLiteral("Name"), QStringLiteral("测试修图师") }, { QStringLiteral("HeadUrl"), QString() } })
        << true << QString() << QString() << false;
    // The id keys the user's folder settings: lost at every start, or another user's, so no login.
    const QString unusableIdText = QStringLiteral("登录返回的用户ID无效，无法登录。");
    const auto withId = [&loginData](const QString &id) {
        return loginData({ { QStringLiteral("Token"), QStringLiteral("tok-1") }, { QStringLiteral("id"), id },
            { QStringLiteral("Name"), QStringLiteral("测试修图师") } });
    };
    QTest::newRow("id with a slash") << password << withId(QStringLiteral("100/01")) << false << unusableIdText
                                     << QString() << false;
    QTest::newRow("id with a control character")
        << password << withId(QStringLiteral("10001\x01")) << false << unusableIdText << QString() << false;
    QTest::newRow("id with NUL") << password << withId(QStringLiteral("100") + QChar(0) + QStringLiteral("01")) << false
                                 << unusableIdText << QString() << false;
    QTest::newRow("id with a carriage return")
        << password << withId(QStringLiteral("10001\r")) << false << unusableIdText << QString() << false;
}

void TestLoginWidget::login()
{
    QFETCH(QString, typedPassword);
    QFETCH(QJsonObject, reply);
    QFETCH(bool, success);
    QFETCH(QString, boxText);
    QFETCH(QString, userId);
    QFETCH(bool, isAuth);

    mToken = QStringLiteral("earlier-session");
    auto widget = startWidget();
    QVERIFY(widget);
    QSignalSpy loginOK(widget.get(), &LoginWidget::loginOK);
    const Form form = formOf(*widget);
    if (!reply.isEmpty())
        script(loginPath, reply);
    const QString token = reply.isEmpty() ? issuedToken() : QStringLiteral("tok-1");

    form.phone->setText(QStringLiteral("  ") + phone + QStringLiteral(" "));
    form.password->setText(typedPassword);
    QTest::mouseClick(form.loginButton, Qt::LeftButton);

    const QJsonArray sent = requests(loginPath);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).toObject().value(QStringLiteral("body")).toObject(),
        (QJsonObject { { QStringLiteral("Mobile"), phone }, { QStringLiteral("Password"), typedPassword },
            { QStringLiteral("IsAutoLogin"), true }, { QStringLiteral("ct"), QStringLiteral("8") },
            { QStringLiteral("cv"), QStringLiteral("37") } }));
    QVERIFY(!movieRunning(form));
    QVERIFY(form.loading->isHidden());

    if (success) {
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(!widget->isVisible());
        QCOMPARE(loginOK.size(), 1);
        const QList<QVariant> arguments = loginOK.at(0);
        QCOMPARE(arguments.at(0).toString(), userId);
        QCOMPARE(arguments.at(1).toString(), QStringLiteral("测试修图师"));
        QCOMPARE(arguments.at(2).toString(), QString());
        QCOMPARE(arguments.at(3).toBool(), isAuth);
        QCOMPARE(arguments.at(4).toString(), phone);
        QCOMPARE(mToken, SessionToken::fromServiceToken(token));
        QCOMPARE(mSettings->value(QStringLiteral("/user/phoneNumber")).toString(), phone);
        QCOMPARE(mSettings->value(QStringLiteral("/user/isAuth")).toBool(), isAuth);
        QCOMPARE(mSettings->value(QStringLiteral("/application/autoLogin")).toBool(), false);
        QCOMPARE(CredentialStore::readPassword(), QString());
    } else {
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).title, QStringLiteral("提示"));
        QCOMPARE(m_boxes.at(0).text, boxText);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Information);
        QVERIFY(widget->isVisible());
        QCOMPARE(loginOK.size(), 0);
        QCOMPARE(mToken, QStringLiteral("earlier-session"));
        QVERIFY(!mSettings->contains(QStringLiteral("/user/phoneNumber")));
        QVERIFY(!mSettings->contains(QStringLiteral("/application/autoLogin")));
        QCOMPARE(form.password->text(), typedPassword);
    }

    QByteArray logs;
    QDirIterator it(m_home + QStringLiteral("/Library/Logs/Glimtide"), QDir::Files);
    while (it.hasNext())
        logs += readAll(it.next());
    const int refusals = logs.count("\"event\":\"account.login.refused\"");
    QCOMPARE(refusals - m_loginRefusalsLogged, boxText.startsWith(QStringLiteral("登录返回的用户ID无效")) ? 1 : 0);
    m_loginRefusalsLogged = refusals;
}

void TestLoginWidget::formChecks_data()
{
    QTest::addColumn<QString>("typedPhone");
    QTest::addColumn<QString>("typedPassword");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("tips");
    QTest::addColumn<bool>("sent");

    QTest::newRow("no phone") << QString() << password << "button" << QStringLiteral("请输入手机号") << false;
    QTest::newRow("no password") << phone << QString() << "button" << QStringLiteral("请输入密码") << false;
    QTest::newRow("return in the phone field")
        << QString() << QString() << "phone" << QStringLiteral("请输入手机号") << false;
    QTest::newRow("return in the password field")
        << phone << QString() << "password" << QStringLiteral("请输入密码") << false;
    QTest::newRow("blanks pass the phone check")
        << QStringLiteral("   ") << password << "password" << QString() << true;
    QTest::newRow("return sends the login") << phone << QStringLiteral("wrong") << "phone" << QString() << true;
}

void TestLoginWidget::formChecks()
{
    QFETCH(QString, typedPhone);
    QFETCH(QString, typedPassword);
    QFETCH(QString, trigger);
    QFETCH(QString, tips);
    QFETCH(bool, sent);

    auto widget = startWidget();
    QVERIFY(widget);
    const Form form = formOf(*widget);
    form.phone->setText(typedPhone);
    form.password->setText(typedPassword);
    if (trigger == QLatin1String("button"))
        QTest::mouseClick(form.loginButton, Qt::LeftButton);
    else
        QTest::keyClick(trigger == QLatin1String("phone") ? form.phone : form.password, Qt::Key_Return);

    QCOMPARE(form.tips->text(), tips);
    const QJsonArray logins = requests(loginPath);
    QCOMPARE(logins.size(), sent ? 1 : 0);
    QCOMPARE(m_boxes.size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(logins.at(0).toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("Mobile")),
            QJsonValue(typedPhone.trimmed()));
        QCOMPARE(m_boxes.at(0).text, refusedText);
    }
}

void TestLoginWidget::secondLoginWhileWaitingIsIgnored()
{
    auto widget = startWidget();
    QVERIFY(widget);
    QSignalSpy loginOK(widget.get(), &LoginWidget::loginOK);
    const Form form = formOf(*widget);
    script(loginPath,
        { { QStringLiteral("delayMs"), 1500 },
            { QStringLiteral("data"), QJsonObject { { QStringLiteral("Token"), QStringLiteral("tok-2") } } } });
    form.phone->setText(phone);
    form.password->setText(password);

    bool triedAgain = false;
    QTimer::singleShot(300, widget.get(), [&] {
        QTest::mouseClick(form.loginButton, Qt::LeftButton);
        QTest::keyClick(form.password, Qt::Key_Return);
        QTest::keyClick(form.phone, Qt::Key_Return);
        triedAgain = true;
    });
    QTest::mouseClick(form.loginButton, Qt::LeftButton);

    QVERIFY(triedAgain);
    QCOMPARE(requests(loginPath).size(), 1);
    QCOMPARE(loginOK.size(), 1);
}

// The service maps "tt" back to the token it issued; a token with every substituted character, in both cases,
// shows that the form is applied whole and can be undone.
void TestLoginWidget::laterRequestsCarryTheSessionForm()
{
    const QString token = QStringLiteral("Ae7_k-aE8Kk_7eA-xyz");
    QJsonObject account { { QStringLiteral("mobile"), phone }, { QStringLiteral("password"), password },
        { QStringLiteral("token"), token }, { QStringLiteral("id"), QStringLiteral("10001") },
        { QStringLiteral("name"), QStringLiteral("修图师") }, { QStringLiteral("isAuth"), false } };
    m_service->control(QStringLiteral("config"),
        { { QStringLiteral("checkToken"), true }, { QStringLiteral("accounts"), QJsonArray { account } } });

    auto widget = startWidget();
    QVERIFY(widget);
    const Form form = formOf(*widget);
    form.phone->setText(phone);
    form.password->setText(password);
    QTest::mouseClick(form.loginButton, Qt::LeftButton);
    QVERIFY(!widget->isVisible());

    QCOMPARE(mToken.size(), token.size() + 4);
    QVERIFY(mToken != token);

    auto checkRun = [](const QString &tt) {
        PostJsonRequest *request = gUnify->getRequest();
        request->addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
        request->addPostParameter(QStringLiteral("cv"), appVersionId);
        request->addPostParameter(QStringLiteral("tt"), tt);
        return request->getPostObject(QStringLiteral("/kvs/GtSys/CheckRun"), 10000);
    };
    QSignalSpy sessionEnded(ComSig::getInstance(), &ComSig::sigErrorTip);
    QCOMPARE(checkRun(mToken).value(QStringLiteral("Code")).toInt(-1), 0);
    QCOMPARE(sessionEnded.size(), 0);
    // The token as the service sent it is not what the service expects back.
    QCOMPARE(checkRun(token).value(QStringLiteral("Code")).toInt(-1), 22);
    QCOMPARE(sessionEnded.size(), 1);
}

void TestLoginWidget::automaticLogin_data()
{
    QTest::addColumn<int>("backend");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<bool>("autoLogin");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("sentPassword");
    QTest::addColumn<bool>("loggedIn");

    const int memory = int(CredentialStore::Backend::Memory);
    const int unavailable = int(CredentialStore::Backend::Unavailable);
    QTest::newRow("remembered password") << memory << true << true << true << password << true;
    QTest::newRow("nothing remembered") << memory << false << true << true << QString() << false;
    QTest::newRow("store unavailable") << unavailable << true << true << true << QString() << false;
    QTest::newRow("automatic login off") << memory << true << false << false << QString() << false;
}

void TestLoginWidget::automaticLogin()
{
    QFETCH(int, backend);
    QFETCH(bool, remembered);
    QFETCH(bool, autoLogin);
    QFETCH(bool, sent);
    QFETCH(QString, sentPassword);
    QFETCH(bool, loggedIn);

    CredentialStore::setBackendForTesting(CredentialStore::Backend(backend));
    if (remembered)
        CredentialStore::writePassword(password); // kept nowhere when the store is unavailable
    mSettings->setValue(QStringLiteral("/application/autoLogin"), autoLogin);
    mSettings->setValue(QStringLiteral("/user/phoneNumber"), phone);

    auto widget = std::make_unique<LoginWidget>();
    QSignalSpy loginOK(widget.get(), &LoginWidget::loginOK);
    const Form form = formOf(*widget);
    QCOMPARE(form.phone->text(), phone);
    form.password->setText(QStringLiteral("typed before the check"));
    widget->show();
    QTRY_VERIFY_WITH_TIMEOUT(!requests(checkVersionPath).isEmpty(), 20000);

    const QJsonArray logins = requests(loginPath);
    QCOMPARE(logins.size(), sent ? 1 : 0);
    if (sent)
        QCOMPARE(logins.at(0).toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("Password")),
            QJsonValue(sentPassword));
    QCOMPARE(form.remember->isChecked(), autoLogin);
    QCOMPARE(loginOK.size(), loggedIn ? 1 : 0);
    QCOMPARE(widget->isVisible(), !loggedIn);
    if (!autoLogin)
        QCOMPARE(form.password->text(), QString());
    if (sent && !loggedIn) {
        // Asked for the password: the refusal is shown and the window waits for it.
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).text, refusedText);
    }
}

void TestLoginWidget::legacyPasswordLeavesTheSettingsFile_data()
{
    QTest::addColumn<bool>("autoLogin");
    QTest::newRow("automatic login on") << true;
    QTest::newRow("automatic login off") << false;
}

void TestLoginWidget::legacyPasswordLeavesTheSettingsFile()
{
    QFETCH(bool, autoLogin);

    const QString legacy = QStringLiteral("legacy-Secret-42");
    QJsonObject account { { QStringLiteral("mobile"), phone }, { QStringLiteral("password"), legacy },
        { QStringLiteral("token"), QStringLiteral("legacyToken") }, { QStringLiteral("id"), QStringLiteral("10001") } };
    m_service->control(QStringLiteral("config"), { { QStringLiteral("accounts"), QJsonArray { account } } });
    // Earlier versions wrote the password into the settings file.
    mSettings->setValue(QStringLiteral("/application/autoLogin"), autoLogin);
    mSettings->setValue(QStringLiteral("/user/phoneNumber"), phone);
    mSettings->setValue(QStringLiteral("/user/password"), legacy);
    mSettings->sync();
    QVERIFY(readAll(mSettings->fileName()).contains(legacy.toUtf8()));
    m_service->control(QStringLiteral("clear"));

    auto widget = startWidget();
    QVERIFY(widget);
    mSettings->sync();
    QVERIFY(!readAll(mSettings->fileName()).contains(legacy.toUtf8()));
    QVERIFY(mSettings->value(QStringLiteral("/user/password")).toString().isEmpty());

    if (autoLogin) {
        // Moved into the protected store and used for this start's automatic login.
        QCOMPARE(CredentialStore::readPassword(), legacy);
        QCOMPARE(requests(loginPath).size(), 1);
        QVERIFY(!widget->isVisible());
    } else {
        QCOMPARE(CredentialStore::readPassword(), QString());
        QCOMPARE(requests(loginPath).size(), 0);
    }
}

void TestLoginWidget::logoutForgetsTheLogin()
{
    auto widget = startWidget();
    QVERIFY(widget);
    const Form form = formOf(*widget);
    form.phone->setText(phone);
    form.password->setText(password);
    form.remember->setChecked(true);
    QTest::mouseClick(form.loginButton, Qt::LeftButton);
    QVERIFY(!widget->isVisible());
    QCOMPARE(mSettings->value(QStringLiteral("/application/autoLogin")).toBool(), true);
    QCOMPARE(CredentialStore::readPassword(), password);
    QVERIFY(!mToken.isEmpty());

    widget->logout();

    QVERIFY(widget->isVisible());
    QCOMPARE(form.phone->text(), QString());
    QCOMPARE(form.password->text(), QString());
    QVERIFY(!form.remember->isChecked());
    QCOMPARE(mSettings->value(QStringLiteral("/user/phoneNumber")), QVariant(QString()));
    QCOMPARE(mSettings->value(QStringLiteral("/user/password")), QVariant(QString()));
    QCOMPARE(mSettings->value(QStringLiteral("/application/autoLogin")), QVariant(false));
    QCOMPARE(CredentialStore::readPassword(), QString());
    QVERIFY(mToken.isEmpty());
}

void TestLoginWidget::noSecretInLogOrSettings()
{
    const QString token = issuedToken();
    auto widget = startWidget();
    QVERIFY(widget);
    const Form form = formOf(*widget);
    form.phone->setText(phone);
    form.password->setText(password);
    form.remember->setChecked(true);
    QTest::mouseClick(form.loginButton, Qt::LeftButton);
    QVERIFY(!widget->isVisible());
    mSettings->sync();

    const QByteArray settings = readAll(mSettings->fileName());
    QVERIFY(settings.contains(phone.toUtf8()));
    QByteArray logs;
    QDirIterator it(m_home + QStringLiteral("/Library/Logs/Glimtide"), QDir::Files);
    while (it.hasNext())
        logs += readAll(it.next());
    QVERIFY(logs.contains("/kvs/GtSys/Login"));

    for (const QString &secret : { password, token, mToken }) {
        QVERIFY2(!settings.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY2(!logs.contains(secret.toUtf8()), qPrintable(secret));
    }
}

void TestLoginWidget::dragMovesTheWindow()
{
    auto widget = startWidget();
    QVERIFY(widget);
    widget->move(200, 150);
    const QPoint start = widget->pos();

    QMouseEvent press(
        QEvent::MouseButtonPress, QPointF(10, 10), QPointF(300, 300), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget.get(), &press);
    QMouseEvent move(
        QEvent::MouseMove, QPointF(40, 30), QPointF(330, 320), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget.get(), &move);
    QCOMPARE(widget->pos(), start + QPoint(30, 20));
    QMouseEvent further(
        QEvent::MouseMove, QPointF(45, 35), QPointF(325, 335), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget.get(), &further);
    QCOMPARE(widget->pos(), start + QPoint(25, 35));
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);

    // Settings and log go to a home of this run's own.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const char *name : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME" })
        qunsetenv(name);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    TestLoginWidget test(home.path());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_LoginWidget.moc"
