#include "CredentialStore.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDirIterator>
#include <QFile>
#include <QTest>

// Runs against the real Secret Service of a private D-Bus session (see run-in-keyring.sh).
class TestCredentialStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void passwordIsRememberedReplacedAndForgotten();

private:
    int itemsFiledForTheProgram() const;
};

void TestCredentialStore::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus: run through run-in-keyring.sh");
    QVERIFY2(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && qgetenv("HOME").startsWith("/tmp"),
        "the real keyring of a user must not be used: run through run-in-keyring.sh");
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

// Items of the store whose attributes name this program's service and account.
int TestCredentialStore::itemsFiledForTheProgram() const
{
    QDBusInterface secrets(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"));
    const QMap<QString, QString> attributes { { QStringLiteral("server"), CredentialStore::serviceName },
        { QStringLiteral("user"), CredentialStore::accountName } };
    const QDBusMessage reply = secrets.call(QStringLiteral("SearchItems"), QVariant::fromValue(attributes));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return -1;
    int count = 0;
    for (const QVariant &list : reply.arguments()) {
        QList<QDBusObjectPath> paths;
        list.value<QDBusArgument>() >> paths;
        count += paths.size();
    }
    return count;
}

void TestCredentialStore::passwordIsRememberedReplacedAndForgotten()
{
    const QString first = QStringLiteral("Erstes Passwort ü 密码 1");
    const QString second = QStringLiteral("second-password-2");

    QCOMPARE(CredentialStore::readPassword(), QString());
    QVERIFY(CredentialStore::writePassword(first));
    QCOMPARE(CredentialStore::readPassword(), first);
    QCOMPARE(itemsFiledForTheProgram(), 1);

    QVERIFY(CredentialStore::writePassword(second));
    QCOMPARE(CredentialStore::readPassword(), second);
    QCOMPARE(itemsFiledForTheProgram(), 1);

    // Protected: no file of the session's home holds the password in the clear.
    QDirIterator files(
        QString::fromLocal8Bit(qgetenv("HOME")), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            QVERIFY2(!file.readAll().contains(second.toUtf8()), qPrintable(file.fileName()));
    }

    QVERIFY(CredentialStore::deletePassword());
    QCOMPARE(CredentialStore::readPassword(), QString());
    QCOMPARE(itemsFiledForTheProgram(), 0);
    // Forgetting what is not there is no failure (a logout without a remembered password).
    QVERIFY(CredentialStore::deletePassword());
}

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_CredentialStore.moc"
