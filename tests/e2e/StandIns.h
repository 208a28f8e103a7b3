#pragma once

#include "PeerProcess.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

// The stand-in service and storage of the journeys, filled with one account and, per journey, albums, photos and
// retouched files of its own; and the checks of what the client delivered to them.
class StandIns
{
public:
    struct Photo
    {
        QString id;
        QString objectKey;
        QString fileName;
        QByteArray bytes;
    };

    struct Album
    {
        QString id;
        QString code;
        QString name;
        QString folderName;
        QList<Photo> photos;
        // The conditions the journey sets for it: "0" live pictures only, "2" both; sorted by photographer.
        QString photoStyle = QStringLiteral("0");
        bool byPhotographer = false;
    };

    struct RetouchedFile
    {
        QString name;
        QString albumCode; // empty for a file the upload must leave alone
        QByteArray bytes;
    };

    static const QString phone;
    static const QString password;
    static const QString userId;
    static const QString photographerFolder;
    static const QString filterSummary;

    explicit StandIns(const QString &workDir);

    bool start();
    void stop();

    // Resets both peers and fills them for one journey: albumCount albums of photosPerAlbum photos, named after
    // tag so that no two journeys of one run share an album, a photo or a journal record. Every album is offered
    // by the service; the journey adds the first two.
    bool prepare(const QString &tag, int albumCount, int photosPerAlbum);

    // Writes the journey's retouched files into folder: one or two per added album, and two the upload must not
    // take (an album that is not listed, an extension that is not accepted).
    bool writeRetouchedFiles(const QString &folder);

    PeerProcess &service() { return *m_service; }
    PeerProcess &storage() { return *m_storage; }
    QString caFile() const { return m_service->caFile(); }
    QList<Album> &albums() { return m_albums; }
    const QList<RetouchedFile> &retouchedFiles() const { return m_retouched; }

    // The secrets of this run that must never reach a log.
    QStringList secrets() const;
    // The texts of the storage's error bodies in this run, which the log keeps only redacted.
    static QStringList storageErrorMessages();

    // Adds a storage fault for one photo's object (see storage.py).
    bool fault(const Photo &photo, const QJsonObject &fault);

    QJsonArray requests(const QString &path) const;
    // The download acknowledgements the service received, as "<photo id>/<download type>", in their order.
    QStringList acknowledgedFiles() const;
    // Requests of the storage per object key, "<bucket>/<key>".
    QMap<QString, int> storageRequests() const;

    // Empty when everything the first two albums hold lies in the download root exactly as the client lays it out,
    // with the photo's bytes, nothing else lies there, and the service lists no file of them as pending; otherwise
    // what is missing or wrong.
    QString downloadProblem(const QString &root) const;
    // Empty when every eligible retouched file was uploaded once with its bytes, acknowledged with its object key
    // and moved into the archive, and the others stayed; otherwise what is wrong.
    QString uploadProblem(const QString &retouchedFolder) const;

    // The files of the first two albums, by path under root, with their content.
    QMap<QString, QByteArray> expectedDownloads(const QString &root) const;
    // Where the client saves one file of a photo of one of them.
    static QString downloadPath(const QString &root, const Album &album, const Photo &photo, bool original);

private:
    QJsonObject serviceConfig() const;
    QStringList pendingFiles(const Album &album) const;

    QString m_workDir;
    QString m_objects;
    std::unique_ptr<PeerProcess> m_service;
    std::unique_ptr<PeerProcess> m_storage;
    QList<Album> m_albums;
    QList<RetouchedFile> m_retouched;
    QString m_token;
    QString m_keyId;
    QString m_secret;
    QString m_securityToken;
};
