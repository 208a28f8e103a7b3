#include "StandIns.h"

#include "SessionToken.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>

const QString StandIns::phone = QStringLiteral("13900001234");
const QString StandIns::password = QStringLiteral("journey-password-7");
const QString StandIns::userId = QStringLiteral("70001");
const QString StandIns::photographerFolder = QStringLiteral("机位 1");
const QString StandIns::filterSummary = QStringLiteral("直播图和原图，按机位保存");

namespace {

const QString bucket = QStringLiteral("glimtide");
const QString uploadRoot = QStringLiteral("retouched/");
const QString archiveFolder = QStringLiteral("已上传");
constexpr int addedAlbums = 2;

QString textOf(const QJsonObject &object, const char *member)
{
    return object.value(QLatin1String(member)).toString();
}

QByteArray randomBytes(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The name a downloaded file gets: the part before the first "." and the last suffix.
QString savedName(const QString &fileName)
{
    const QFileInfo info(fileName);
    return info.baseName() + QLatin1Char('.') + info.suffix();
}

// Every file below folder that is not hidden (the staged files of transfers are), relative to it.
QStringList visibleFiles(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

StandIns::StandIns(const QString &workDir)
    : m_workDir(workDir)
    , m_objects(workDir + QStringLiteral("/objects"))
{ }

bool StandIns::start()
{
    const QString certs = m_workDir + QStringLiteral("/certs");
    QDir().mkpath(m_objects);
    m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certs);
    m_storage = std::make_unique<PeerProcess>(
        QStringLiteral("storage.py"), certs, QStringList { QStringLiteral("--root"), m_objects });
    return m_service->start() && m_storage->start();
}

void StandIns::stop()
{
    if (m_service)
        m_service->stop();
    if (m_storage)
        m_storage->stop();
}

bool StandIns::prepare(const QString &tag, int albumCount, int photosPerAlbum)
{
    QRandomGenerator random(qHash(tag));
    m_token = QStringLiteral("token-") + QUuid::createUuid().toString(QUuid::Id128);
    m_keyId = QStringLiteral("key-id-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    m_secret = QStringLiteral("secret-") + QUuid::createUuid().toString(QUuid::Id128);
    m_securityToken = QStringLiteral("security-token-") + QUuid::createUuid().toString(QUuid::Id128);

    // Objects uploaded by an earlier journey would count as this one's.
    QDir(m_objects + QLatin1Char('/') + bucket + QLatin1Char('/') + uploadRoot).removeRecursively();
    m_albums.clear();
    for (int a = 1; a <= albumCount; ++a) {
        Album album;
        album.id = QStringLiteral("%1%2").arg(tag).arg(a);
        album.code = QStringLiteral("C%1%2").arg(tag).arg(a);
        album.name = QStringLiteral("旅程 %1 相册 %2").arg(tag).arg(a);
        album.folderName = QStringLiteral("%1 婚礼 %2").arg(album.code).arg(a);
        for (int p = 1; p <= photosPerAlbum; ++p) {
            Photo photo;
            photo.id = QStringLiteral("%1-%2").arg(album.id).arg(p);
            // One name with a second dot: the saved name keeps only the part before the first one.
            photo.fileName = p == 2 ? QStringLiteral("IMG_%1.v2.JPG").arg(p, 4, 10, QLatin1Char('0'))
                                    : QStringLiteral("IMG_%1.jpg").arg(p, 4, 10, QLatin1Char('0'));
            photo.objectKey = QStringLiteral("photos/%1/%2/%3").arg(album.code, photo.id, photo.fileName);
            photo.bytes = randomBytes(random, 20000 + int(random.bounded(120000)));
            if (!writeFile(m_objects + QLatin1Char('/') + bucket + QLatin1Char('/') + photo.objectKey, photo.bytes))
                return false;
            album.photos << photo;
        }
        m_albums << album;
    }

    m_retouched.clear();
    for (int a = 0; a < qMin(addedAlbums, m_albums.size()); ++a) {
        const QString code = m_albums.at(a).code;
        m_retouched << RetouchedFile { QStringLiteral("R%1_%2_final.jpg").arg(a).arg(code), code,
            randomBytes(random, 15000 + int(random.bounded(30000))) };
        m_retouched << RetouchedFile { QStringLiteral("R%1_%2_final.png").arg(a).arg(code), code,
            randomBytes(random, 15000 + int(random.bounded(30000))) };
    }
    if (m_albums.size() > addedAlbums)
        m_retouched << RetouchedFile { QStringLiteral("R9_%1_final.jpg").arg(m_albums.last().code), QString(),
            randomBytes(random, 5000) };
    m_retouched << RetouchedFile { QStringLiteral("notes_%1_final.txt").arg(m_albums.first().code), QString(),
        randomBytes(random, 5000) };

    const QJsonObject credential { { QStringLiteral("keyId"), m_keyId }, { QStringLiteral("secret"), m_secret } };
    return m_service->control(QStringLiteral("reset")).isObject()
        && m_service->control(QStringLiteral("config"), serviceConfig()).isObject()
        && m_storage->control(QStringLiteral("reset")).isObject()
        && m_storage
               ->control(
                   QStringLiteral("credentials"), { { QStringLiteral("credentials"), QJsonArray { credential } } })
               .isObject();
}

QJsonObject StandIns::serviceConfig() const
{
    QJsonArray albums;
    QJsonObject photos;
    for (const Album &album : m_albums) {
        albums.append(QJsonObject { { QStringLiteral("ID"), album.id }, { QStringLiteral("Code"), album.code },
            { QStringLiteral("Name"), album.name }, { QStringLiteral("ActivityDate"), QStringLiteral("2025-05-01") },
            { QStringLiteral("City"), QStringLiteral("杭州") }, { QStringLiteral("FolderName"), album.folderName },
            { QStringLiteral("FilterText"), QStringLiteral("全部照片") } });
        QJsonArray listed;
        for (int p = 0; p < album.photos.size(); ++p) {
            const Photo &photo = album.photos.at(p);
            listed.append(QJsonObject { { QStringLiteral("ID"), photo.id },
                { QStringLiteral("ImageUrl"), photo.objectKey }, { QStringLiteral("FileName"), photo.fileName },
                { QStringLiteral("IsDownloadOrigi"), true }, { QStringLiteral("IsDownloadLive"), true },
                { QStringLiteral("CreateUserID"), p % 2 ? QStringLiteral("p1") : QStringLiteral("p2") } });
        }
        photos.insert(album.id, listed);
    }
    const QJsonObject sts { { QStringLiteral("AccessKeyID"), m_keyId }, { QStringLiteral("AccessKeySecret"), m_secret },
        { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(m_storage->port()) },
        { QStringLiteral("Bucket"), bucket }, { QStringLiteral("SecurityToken"), m_securityToken },
        { QStringLiteral("Expire"), 60 } };
    QJsonObject uploadSts = sts;
    uploadSts.insert(QStringLiteral("RootPath"), uploadRoot);
    uploadSts.insert(QStringLiteral("FileExts"), QStringLiteral(".jpg,.png"));
    uploadSts.insert(QStringLiteral("MinFileSize"), 0);
    uploadSts.insert(QStringLiteral("MaxFileSize"), 10240);
    uploadSts.insert(QStringLiteral("FileNameRegex"), QString());

    const QJsonObject account { { QStringLiteral("mobile"), phone }, { QStringLiteral("password"), password },
        { QStringLiteral("token"), m_token }, { QStringLiteral("id"), userId },
        { QStringLiteral("name"), QStringLiteral("旅程修图师") }, { QStringLiteral("isAuth"), true },
        { QStringLiteral("headUrl"), QString() } };
    const QJsonObject data { { QStringLiteral("/kvs/GtAbm/SearchAlbum"), albums },
        { QStringLiteral("/kvs/GtAbm/SearchPhotographer"),
            QJsonArray { QJsonObject { { QStringLiteral("Key"), QStringLiteral("p1") },
                             { QStringLiteral("Value"), QStringLiteral("林") } },
                QJsonObject { { QStringLiteral("Key"), QStringLiteral("p2") },
                    { QStringLiteral("Value"), QStringLiteral("周") } } } },
        { QStringLiteral("/kvs/GtAbm/GetFilterText"), filterSummary },
        { QStringLiteral("/kvs/GtAbm/GetPhotographerFolder"), photographerFolder } };
    // Every credential answer brings a token of its own, so a credential the storage refused is really replaced.
    return QJsonObject { { QStringLiteral("checkToken"), true }, { QStringLiteral("accounts"), QJsonArray { account } },
        { QStringLiteral("data"), data }, { QStringLiteral("photos"), photos }, { QStringLiteral("downloadSts"), sts },
        { QStringLiteral("uploadSts"), uploadSts }, { QStringLiteral("newStsToken"), true } };
}

bool StandIns::writeRetouchedFiles(const QString &folder)
{
    for (const RetouchedFile &file : qAsConst(m_retouched)) {
        if (!writeFile(folder + QLatin1Char('/') + file.name, file.bytes))
            return false;
    }
    return true;
}

QStringList StandIns::secrets() const
{
    return { password, m_token, SessionToken::fromServiceToken(m_token), m_keyId, m_secret, m_securityToken };
}

QStringList StandIns::storageErrorMessages()
{
    return { QStringLiteral("The security token you provided has expired."),
        QStringLiteral("Please reduce your request rate.") };
}

bool StandIns::fault(const Photo &photo, const QJsonObject &fault)
{
    QJsonObject body = fault;
    body.insert(QStringLiteral("key"), bucket + QLatin1Char('/') + photo.objectKey);
    return m_storage->control(QStringLiteral("fault"), body).isObject();
}

QJsonArray StandIns::requests(const QString &path) const
{
    QJsonArray found;
    for (const QJsonValue &request : m_service->control(QStringLiteral("requests")).toArray()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == path)
            found.append(request);
    }
    return found;
}

QStringList StandIns::acknowledgedFiles() const
{
    QStringList files;
    for (const QJsonValue &request : requests(QStringLiteral("/kvs/GtPho/DownloadCompleted"))) {
        const QJsonObject body = request.toObject().value(QStringLiteral("body")).toObject();
        files << textOf(body, "ID") + QLatin1Char('/')
                + QString::number(body.value(QStringLiteral("DownloadType")).toInt(-1));
    }
    return files;
}

QMap<QString, int> StandIns::storageRequests() const
{
    QMap<QString, int> counts;
    const QJsonObject requests
        = m_storage->control(QStringLiteral("stats")).toObject().value(QStringLiteral("requests")).toObject();
    for (auto it = requests.constBegin(); it != requests.constEnd(); ++it)
        counts.insert(it.key(), it.value().toInt());
    return counts;
}

QString StandIns::downloadPath(const QString &root, const Album &album, const Photo &photo, bool original)
{
    QString folder = root + QLatin1Char('/') + album.folderName;
    if (album.byPhotographer)
        folder += QLatin1Char('/') + photographerFolder;
    if (original)
        folder += QStringLiteral("/原图");
    return folder + QLatin1Char('/') + savedName(photo.fileName);
}

QMap<QString, QByteArray> StandIns::expectedDownloads(const QString &root) const
{
    QMap<QString, QByteArray> expected;
    for (int a = 0; a < qMin(addedAlbums, m_albums.size()); ++a) {
        const Album &album = m_albums.at(a);
        for (const Photo &photo : album.photos) {
            expected.insert(downloadPath(root, album, photo, false), photo.bytes);
            if (album.photoStyle == QLatin1String("2"))
                expected.insert(downloadPath(root, album, photo, true), photo.bytes);
        }
    }
    return expected;
}

QString StandIns::downloadProblem(const QString &root) const
{
    const QMap<QString, QByteArray> expected = expectedDownloads(root);
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        if (!QFileInfo::exists(it.key()))
            return QStringLiteral("missing: ") + it.key();
        if (readFile(it.key()) != it.value())
            return QStringLiteral("wrong bytes: ") + it.key();
    }
    QStringList wanted;
    for (const QString &path : expected.keys())
        wanted << QDir(root).relativeFilePath(path);
    wanted.sort();
    const QStringList found = visibleFiles(root);
    if (found != wanted)
        return QStringLiteral("the download root holds %1 instead of %2")
            .arg(found.join(QLatin1Char(',')), wanted.join(QLatin1Char(',')));
    for (int a = 0; a < qMin(addedAlbums, m_albums.size()); ++a) {
        const QStringList pending = pendingFiles(m_albums.at(a));
        if (!pending.isEmpty())
            return QStringLiteral("still pending at the service: ") + pending.join(QLatin1Char(','));
    }
    return QString();
}

// Asks the service itself, as a scan round does, which photos of the album still have a file to fetch.
QStringList StandIns::pendingFiles(const Album &album) const
{
    const QJsonObject body { { QStringLiteral("ct"), QStringLiteral("8") },
        { QStringLiteral("cv"), QStringLiteral("37") },
        { QStringLiteral("tt"), SessionToken::fromServiceToken(m_token) }, { QStringLiteral("AlbumID"), album.id },
        { QStringLiteral("PhotoStyle"), album.photoStyle } };
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(m_service->origin() + QStringLiteral("/kvs/GtPho/SearchPhoto")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(m_service->caFile());
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    if (answer.value(QStringLiteral("Code")).toInt(-1) != 0)
        return { QStringLiteral("(no answer for %1)").arg(album.id) };
    QStringList pending;
    for (const QJsonValue &photo : answer.value(QStringLiteral("Data")).toArray()) {
        const QJsonObject listed = photo.toObject();
        pending << textOf(listed, "ID") + (listed.value(QStringLiteral("IsDownloadOrigi")).toBool() ? "/original" : "")
                + (listed.value(QStringLiteral("IsDownloadLive")).toBool() ? "/live" : "");
    }
    return pending;
}

QString StandIns::uploadProblem(const QString &retouchedFolder) const
{
    // Every object the client put under the upload prefix, by content.
    QMap<QByteArray, QString> objects;
    const QString uploaded = m_objects + QLatin1Char('/') + bucket + QLatin1Char('/') + uploadRoot;
    int objectCount = 0;
    for (const QString &name : QDir(uploaded).entryList(QDir::Files)) {
        objects.insert(readFile(uploaded + name), uploadRoot + name);
        ++objectCount;
    }

    const QJsonArray acknowledgements = requests(QStringLiteral("/kvs/GtPho/UploadCompleted"));
    int eligible = 0;
    for (const RetouchedFile &file : m_retouched) {
        const QString original = retouchedFolder + QLatin1Char('/') + file.name;
        if (file.albumCode.isEmpty()) {
            if (readFile(original) != file.bytes)
                return QStringLiteral("a file the upload must leave alone was touched: ") + file.name;
            continue;
        }
        ++eligible;
        const Album *album = nullptr;
        for (const Album &candidate : m_albums) {
            if (candidate.code == file.albumCode)
                album = &candidate;
        }
        const QString archived = retouchedFolder + QLatin1Char('/') + archiveFolder + QLatin1Char('/')
            + album->folderName + QLatin1Char('/') + file.name;
        if (QFileInfo::exists(original) || readFile(archived) != file.bytes)
            return QStringLiteral("not archived: ") + file.name;
        const QString key = objects.value(file.bytes);
        if (key.isEmpty())
            return QStringLiteral("not uploaded: ") + file.name;
        QSet<QString> acknowledgedKeys;
        for (const QJsonValue &request : acknowledgements) {
            const QJsonObject body = request.toObject().value(QStringLiteral("body")).toObject();
            if (textOf(body, "FileName") == file.name && textOf(body, "AlbumID") == album->id)
                acknowledgedKeys << textOf(body, "FilePath");
        }
        if (acknowledgedKeys != QSet<QString> { key })
            return QStringLiteral("acknowledged with %1 instead of %2: %3")
                .arg(QStringList(acknowledgedKeys.values()).join(QLatin1Char(',')), key, file.name);
    }
    if (objectCount != eligible)
        return QStringLiteral("%1 objects uploaded for %2 files").arg(objectCount).arg(eligible);
    return QString();
}
