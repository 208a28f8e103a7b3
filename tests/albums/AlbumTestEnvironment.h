#pragma once

#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"

#include <QDataStream>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the album dialogs need around them: the stand-in service over HTTPS, a settings store of their own and a
// responder for every message box. The settings file keeps the types of its values (as the property list of the
// program does), so tests can tell an integer check state from a text.
class AlbumTestEnvironment
{
public:
    struct Box
    {
        QString title;
        QString text;
    };

    // Answer given to questions; notices are always answered with Ok.
    QMessageBox::StandardButton questionAnswer = QMessageBox::No;
    QList<Box> boxes;

    bool start()
    {
        if (!m_home.isValid() || !m_certs.isValid())
            return false;
        // The log folder follows HOME and is fixed by the first line written.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        Diagnostics::install();
        m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), m_certs.path());
        if (!m_service->start() || !PeerProcess::trustCaForQtNetwork(m_service->caFile()))
            return false;
        PostJsonRequest::setServiceBaseUrlForTesting(m_service->origin());
        CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
            boxes.append({ box.windowTitle(), box.text() });
            return box.icon() == QMessageBox::Question ? questionAnswer : QMessageBox::Ok;
        });
        return true;
    }

    // A fresh service state, a fresh settings file and no recorded boxes.
    bool reset()
    {
        boxes.clear();
        questionAnswer = QMessageBox::No;
        mToken = QStringLiteral("Kvsession-form-of-a-tokeng7");
        mSettings = nullptr;
        m_settings.reset();
        m_settingsDir = std::make_unique<QTemporaryDir>();
        if (!m_settingsDir->isValid())
            return false;
        m_settings = std::make_unique<SettingsStore>(
            m_settingsDir->filePath(QStringLiteral("config.settings")), typedFormat());
        mSettings = m_settings.get();
        m_data = QJsonObject();
        return m_service->control(QStringLiteral("reset")).isObject();
    }

    void finish()
    {
        mSettings = nullptr;
        m_settings.reset();
    }

    // Reads the settings back from the file, as the next start of the program would.
    std::unique_ptr<SettingsStore> reopenedSettings() const
    {
        mSettings->sync();
        return std::make_unique<SettingsStore>(mSettings->fileName(), typedFormat());
    }

    // The service's default "Data" of a path; the paths set before since the last reset keep theirs.
    bool setData(const QString &path, const QJsonValue &data)
    {
        m_data.insert(path, data);
        const QJsonObject body { { QStringLiteral("data"), m_data } };
        return m_service->control(QStringLiteral("config"), body).isObject();
    }

    // Repeated, so that a network layer that sends again after a dropped connection meets the same reply.
    bool script(const QString &path, const QJsonObject &reply) const
    {
        const QJsonObject body { { QStringLiteral("path"), path }, { QStringLiteral("replies"), QJsonArray { reply } },
            { QStringLiteral("repeat"), true } };
        return m_service->control(QStringLiteral("script"), body).isObject();
    }

    // The bodies of the requests the service received for one path, in order.
    QList<QJsonObject> requests(const QString &path) const
    {
        QList<QJsonObject> bodies;
        const QJsonArray all = m_service->control(QStringLiteral("requests")).toArray();
        for (const QJsonValue &request : all) {
            if (request.toObject().value(QStringLiteral("path")).toString() == path)
                bodies.append(request.toObject().value(QStringLiteral("body")).toObject());
        }
        return bodies;
    }

    static QSettings::Format typedFormat()
    {
        static const QSettings::Format format = QSettings::registerFormat(
            QStringLiteral("settings"),
            [](QIODevice &device, QSettings::SettingsMap &map) {
                if (device.atEnd())
                    return true;
                QDataStream in(&device);
                in >> map;
                return in.status() == QDataStream::Ok;
            },
            [](QIODevice &device, const QSettings::SettingsMap &map) {
                QDataStream out(&device);
                out << map;
                return out.status() == QDataStream::Ok;
            });
        return format;
    }

private:
    QTemporaryDir m_home;
    QTemporaryDir m_certs;
    std::unique_ptr<QTemporaryDir> m_settingsDir;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<PeerProcess> m_service;
    QJsonObject m_data;
};
