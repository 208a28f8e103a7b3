#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts one of the Python stand-in peers of tests/peers on 127.0.0.1 and talks to its control interface.
// The peer prints one JSON line {"port": N, "ca": "<path>"} once it listens; it stops when this object dies.
class PeerProcess
{
public:
    // certDir is shared by every peer of a test so that they all present certificates of one test CA.
    PeerProcess(const QString &script, const QString &certDir, const QStringList &extraArgs = {});
    ~PeerProcess();

    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool start(int timeoutMs = 20000);
    void stop();

    int port() const { return m_port; }
    QString origin() const; // "https://127.0.0.1:<port>"
    QString caFile() const { return m_caFile; }

    // POST /__control/<command> with the JSON body; the parsed answer, or a null value on any failure.
    QJsonValue control(const QString &command, const QJsonObject &body = QJsonObject()) const;

    // For the stand-in storage: accepts the credential that the stand-in service hands out by default, with the
    // given security token, and no other. False when the storage did not take it.
    bool acceptServiceCredential(const QString &securityToken) const;

    // Makes the test CA trusted by every QNetworkAccessManager of this process (the default SSL configuration).
    static bool trustCaForQtNetwork(const QString &caFile);

    static QString peersDir();

private:
    QString m_script;
    QString m_certDir;
    QStringList m_extraArgs;
    QProcess m_process;
    int m_port = 0;
    QString m_caFile;
};
