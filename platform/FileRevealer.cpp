#include "FileRevealer.h"

#include "UrlOpener.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

std::function<bool(const QString &)> &revealerForTesting()
{
    static std::function<bool(const QString &)> revealer;
    return revealer;
}

// Only the bus daemon is asked here, so the interface thread never waits on a file manager that is slow to start.
bool fileManagerAvailable(const QDBusConnection &bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(fileManagerService))
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(fileManagerService);
}

bool openContainingFolder(const QString &path)
{
    return UrlOpener::open(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

void FileRevealer::reveal(const QString &path, QObject *context, std::function<void()> failed)
{
    if (revealerForTesting()) {
        if (!revealerForTesting()(path))
            failed();
        return;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!fileManagerAvailable(bus)) {
        if (!openContainingFolder(path))
            failed();
        return;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(
        fileManagerService, fileManagerPath, fileManagerService, QStringLiteral("ShowItems"));
    call << QStringList { QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) } << QString();
    // A child of the context, so that an answer arriving after the context is gone is never handled.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [path, failed = std::move(failed)](QDBusPendingCallWatcher *finished) {
            if (finished->isError() && !openContainingFolder(path))
                failed();
            finished->deleteLater();
        });
}

void FileRevealer::setRevealerForTesting(std::function<bool(const QString &path)> revealer)
{
    revealerForTesting() = std::move(revealer);
}
