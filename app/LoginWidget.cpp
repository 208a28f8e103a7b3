#include "LoginWidget.h"

#include "ui_LoginWidget.h"

#include "CUnify.h"
#include "CredentialStore.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "SessionToken.h"
#include "SettingsStore.h"
#include "UrlOpener.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMouseEvent>
#include <QMovie>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

// The images live in this static library; without an explicit registration the linker would drop them.
static void registerLoginImages()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

const QString keyVersion = QStringLiteral("/application/version");
const QString keyAutoLogin = QStringLiteral("/application/autoLogin");
const QString keyPhoneNumber = QStringLiteral("/user/phoneNumber");
const QString keyPassword = QStringLiteral("/user/password");
const QString keyIsAuth = QStringLiteral("/user/isAuth");

const QString checkVersionPath = QStringLiteral("/kvs/GtSys/CheckVersion");
const QString loginPath = QStringLiteral("/kvs/GtSys/Login");
constexpr int requestTimeoutMs = 10000;

constexpr int windowWidth = 697;
constexpr int windowHeight = 377;

QString &executablePathForTesting()
{
    static QString value;
    return value;
}

QString executablePath()
{
    const QString &path = executablePathForTesting();
    return path.isEmpty() ? QCoreApplication::applicationFilePath() : path;
}

// The disk image refusal and the accepted update leave without the normal shutdown: no event loop, no log event.
[[noreturn]] void endProcessAtOnce()
{
    std::_Exit(0);
}

// keptCopy receives the path of a damaged settings file that was kept aside, else the empty text.
SettingsStore *openSettingsStore(QString *keptCopy)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/config.plist");

    *keptCopy = PlistFormat::prepareFile(path);
    auto *store = new SettingsStore(path, PlistFormat::format());
    if (store->status() != QSettings::NoError)
        qWarning("Settings file %s could not be read; the program starts without its settings", qUtf8Printable(path));
    return store;
}

} // namespace

LoginWidget::LoginWidget(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::LoginWidget)
{
    registerLoginImages();
    ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlag(Qt::FramelessWindowHint);
    setFixedSize(windowWidth, windowHeight);
    ui->phoneLineEdit->setTextMargins(40, 0, 10, 0);
    ui->pwdLineEdit->setTextMargins(40, 0, 10, 0);

    loadingMovie = new QMovie(QStringLiteral(":/Images/loadding.gif"), QByteArray(), this);
    ui->loadingLabel->setMovie(loadingMovie);

    // The one store of the process: a second login window (tests build several) keeps using it.
    if (!mSettings)
        mSettings = openSettingsStore(&damagedSettingsCopy);
    mSettings->setValue(keyVersion, QStringLiteral("v") + appVersion);

    ui->versionLabel->setText(QStringLiteral("v%1 (%2)").arg(appVersion, appBuild));
    ui->phoneLineEdit->setText(mSettings->value(keyPhoneNumber).toString());

    // A mounted volume (an opened disk image) or the system's temporary relocation of a quarantined application.
    const QString path = executablePath();
    if (path.contains(QLatin1String("/Volumes")) || path.contains(QLatin1String("/private/var/folders"))) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(),
            QStringLiteral("程序正在从DMG中运行，请将程序拷贝到桌面上再运行！"), QMessageBox::Ok);
        endProcessAtOnce();
    }

    // From the event loop, so that the window is already on screen while the version is checked.
    QTimer::singleShot(0, this, &LoginWidget::init);
}

LoginWidget::~LoginWidget()
{
    delete ui;
}

void LoginWidget::setExecutablePathForTesting(const QString &path)
{
    executablePathForTesting() = path;
}

void LoginWidget::init()
{
    // Over the window, before anything else: the user learns why the settings are gone and where they are kept.
    if (!damagedSettingsCopy.isEmpty()) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(),
            QStringLiteral("设置文件已损坏，程序将使用新的设置启动。原设置文件已保存为：\n%1")
                .arg(QDir::toNativeSeparators(damagedSettingsCopy)),
            QMessageBox::Ok);
        damagedSettingsCopy.clear();
    }

    const bool autoLogin = mSettings->value(keyAutoLogin, false).toBool();
    const QString legacyPassword = takeLegacyPassword();
    if (autoLogin) {
        loadingMovie->start();
        QString password = CredentialStore::readPassword();
        if (password.isEmpty() && !legacyPassword.isEmpty()) {
            password = legacyPassword;
            CredentialStore::writePassword(legacyPassword);
        }
        ui->pwdLineEdit->setText(password);
        ui->remPwdCheckBox->setChecked(true);
    } else {
        ui->pwdLineEdit->clear();
    }

    if (!checkVersion())
        return;
    if (mSettings->value(keyAutoLogin, false).toBool())
        login();
}

// Earlier versions kept the remembered password in the settings file. It is taken out of the file at the first
// start-up check; the caller moves it into the protected store when automatic login still wants it.
QString LoginWidget::takeLegacyPassword()
{
    const QString password = mSettings->value(keyPassword).toString();
    if (password.isEmpty())
        return QString();
    mSettings->remove(keyPassword);
    return password;
}

// True when the start-up check may go on to automatic login.
bool LoginWidget::checkVersion()
{
    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    request->addPostParameter(QStringLiteral("Version"), appVersionId);
    const QJsonObject answer = request->getPostObject(checkVersionPath, requestTimeoutMs);

    const QJsonObject data = answer.value(QStringLiteral("Data")).toObject();
    const QJsonValue isNewest = data.value(QStringLiteral("IsNewest"));
    if (answer.value(QStringLiteral("Code")).toInt(-1) != 0 || !isNewest.isBool()) {
        ui->tipsLabel->setText(QStringLiteral("无法检查版本，请检查网络后手动登录。"));
        loadingMovie->stop();
        return false;
    }
    if (isNewest.toBool())
        return true;

    // Only a web address is handed to the browser; nothing is downloaded or run by the program itself.
    const QUrl url(data.value(QStringLiteral("DownloadUrl")).toString(), QUrl::TolerantMode);
    const QString scheme = url.scheme();
    const bool usable = url.isValid() && !url.host(QUrl::FullyDecoded).isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
    if (!usable) {
        ui->tipsLabel->setText(QStringLiteral("版本检查未返回有效的下载地址。"));
        loadingMovie->stop();
        return false;
    }
    const QMessageBox::StandardButton answerButton = CustomMsgBox::question(this, QStringLiteral("更新提示"),
        QStringLiteral("Glimtide检测到新版本，是否立即升级？"), QMessageBox::Yes | QMessageBox::No);
    if (answerButton == QMessageBox::Yes) {
        UrlOpener::open(url);
        endProcessAtOnce();
    }
    return true;
}

void LoginWidget::on_loginButton_released()
{
    startLoginFromForm();
}

void LoginWidget::on_phoneLineEdit_returnPressed()
{
    startLoginFromForm();
}

void LoginWidget::on_pwdLineEdit_returnPressed()
{
    startLoginFromForm();
}

void LoginWidget::startLoginFromForm()
{
    if (ui->phoneLineEdit->text().isEmpty()) {
        ui->tipsLabel->setText(QStringLiteral("请输入手机号"));
        return;
    }
    if (ui->pwdLineEdit->text().isEmpty()) {
        ui->tipsLabel->setText(QStringLiteral("请输入密码"));
        return;
    }
    // The login request waits in a nested event loop; the running animation marks it as under way.
    if (loadingMovie->state() == QMovie::Running)
        return;
    login();
}

void LoginWidget::login()
{
    ui->tipsLabel->clear();
    ui->loadingLabel->show();
    if (loadingMovie->state() != QMovie::Running)
        loadingMovie->start();

    const QString phone = ui->phoneLineEdit->text().trimmed();
    PostJsonRequest *request = gUnify->getRequest();
    request->addPostParameter(QStringLiteral("Mobile"), phone);
    request->addPostParameter(QStringLiteral("Password"), ui->pwdLineEdit->text());
    request->addPostParameter(QStringLiteral("IsAutoLogin"), true);
    request->addClientFields();
    const QJsonObject answer = request->getPostObject(loginPath, requestTimeoutMs);

    const QJsonObject data = answer.value(QStringLiteral("Data")).toObject();
    const QString token = data.value(QStringLiteral("Token")).toString();
    const QString userId = data.value(QStringLiteral("id")).toString();
    const bool confirmed = answer.value(QStringLiteral("Code")).toInt(-1) == 0 && !token.trimmed().isEmpty();
    // The id is the last level of the user's folder settings ("/user/downloadSavaPath/" + id). One the settings file
    // would change or lose would forget the folders at every start, and one holding a "/" could reach another
    // user's. An empty id adds no level and still names keys of its own.
    const bool usableId = userId.isEmpty() || SettingsStore::isKeySegment(userId);
    if (confirmed && usableId) {
        hide();
        const bool isAuth = data.value(QStringLiteral("isAuth")).toBool(false);
        mToken = SessionToken::fromServiceToken(token);
        mSettings->setValue(keyPhoneNumber, phone);
        mSettings->setValue(keyIsAuth, isAuth);
        if (ui->remPwdCheckBox->isChecked()) {
            mSettings->setValue(keyAutoLogin, true);
            CredentialStore::writePassword(ui->pwdLineEdit->text());
            mSettings->setValue(keyPassword, QString());
        } else {
            mSettings->setValue(keyAutoLogin, false);
        }
        ui->tipsLabel->clear();
        emit loginOK(userId, data.value(QStringLiteral("Name")).toString(),
            data.value(QStringLiteral("HeadUrl")).toString(), isAuth, phone);
    } else {
        QString message = answer.value(QStringLiteral("Msg")).toString();
        if (confirmed) {
            Diagnostics::event(
                "account.login.refused", QJsonObject { { QStringLiteral("member"), QStringLiteral("id") } }, true);
            message = QStringLiteral("登录返回的用户ID无效，无法登录。");
        }
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(),
            message.isEmpty() ? QStringLiteral("登录未获确认，请检查网络后重试。") : message, QMessageBox::Ok);
        loadingMovie->stop();
    }
    ui->loadingLabel->hide();
    loadingMovie->stop();
}

void LoginWidget::logout()
{
    ui->phoneLineEdit->clear();
    mSettings->setValue(keyPhoneNumber, ui->phoneLineEdit->text());
    ui->pwdLineEdit->clear();
    mSettings->setValue(keyPassword, ui->pwdLineEdit->text());
    CredentialStore::deletePassword();
    ui->remPwdCheckBox->setChecked(false);
    mSettings->setValue(keyAutoLogin, false);
    // Nothing may go on sending the token of a session that has ended.
    mToken.clear();
    show();
}

void LoginWidget::on_closeButton_released()
{
    close();
}

void LoginWidget::mousePressEvent(QMouseEvent *event)
{
    dragOrigin = event->globalPos();
}

void LoginWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint position = event->globalPos();
    move(pos() + position - dragOrigin);
    dragOrigin = position;
}
