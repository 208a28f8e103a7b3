#pragma once

#include <QPoint>
#include <QWidget>

class QMovie;

namespace Ui {
class LoginWidget;
}

// The first window: refuses to run from a disk image, checks the version with the service, logs in by hand or
// automatically, and hands the session to the main window through loginOK. Its constructor creates the settings
// store mSettings.
class LoginWidget : public QWidget
{
    Q_OBJECT
public:
    explicit LoginWidget(QWidget *parent = nullptr);
    ~LoginWidget() override;

    // Tests: the executable path the disk image refusal looks at; an empty path restores the program's own.
    static void setExecutablePathForTesting(const QString &path);

signals:
    void loginOK(const QString &userId, const QString &userName, const QString &headimageUrl, bool isauth,
        const QString &phoneNumber);

public slots:
    void logout();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void on_closeButton_released();
    void on_loginButton_released();
    void init();
    void on_phoneLineEdit_returnPressed();
    void on_pwdLineEdit_returnPressed();

private:
    void login();
    void startLoginFromForm();
    bool checkVersion();
    QString takeLegacyPassword();

    Ui::LoginWidget *ui;
    QPoint dragOrigin;
    QMovie *loadingMovie;
    // Where a damaged settings file was kept aside when this window opened the store; told once, then cleared.
    QString damagedSettingsCopy;
};
