#include "CredentialStore.h"

#include <QEventLoop>
#include <qt5keychain/keychain.h>

#include <memory>

const QString CredentialStore::serviceName = QStringLiteral("KorvessaGlimtide");
const QString CredentialStore::accountName = QStringLiteral("autoLoginPassword");

namespace {

struct TestState
{
    CredentialStore::Backend backend = CredentialStore::Backend::System;
    bool hasPassword = false;
    QString password;
};

TestState &testState()
{
    static TestState state;
    return state;
}

struct Outcome
{
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// The store answers asynchronously; the caller waits in a nested event loop, as for a service request. The job
// deletes itself when it finishes, so an interrupted wait leaves nothing behind that points at this frame.
std::shared_ptr<Outcome> run(QKeychain::Job *job)
{
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job *finished) {
        outcome->finished = true;
        outcome->error = finished->error();
        outcome->errorString = finished->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome->text = read->textData();
        loop.quit();
    });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(CredentialStore::accountName);
    job->start();
    if (!outcome->finished)
        loop.exec();
    return outcome;
}

bool succeeded(const Outcome &outcome, const char *operation)
{
    if (outcome.finished && outcome.error == QKeychain::NoError)
        return true;
    if (outcome.finished && outcome.error == QKeychain::EntryNotFound)
        return false;
    qWarning("Protected credential store: %s failed (%s)", operation,
        outcome.finished ? qUtf8Printable(outcome.errorString) : "no answer");
    return false;
}

} // namespace

QString CredentialStore::readPassword()
{
    TestState &state = testState();
    if (state.backend == Backend::Memory)
        return state.hasPassword ? state.password : QString();
    if (state.backend == Backend::Unavailable)
        return QString();

    const auto outcome = run(new QKeychain::ReadPasswordJob(serviceName));
    return succeeded(*outcome, "read") ? outcome->text : QString();
}

bool CredentialStore::writePassword(const QString &password)
{
    TestState &state = testState();
    if (state.backend == Backend::Memory) {
        state.hasPassword = true;
        state.password = password;
        return true;
    }
    if (state.backend == Backend::Unavailable)
        return false;

    auto *job = new QKeychain::WritePasswordJob(serviceName);
    job->setTextData(password);
    return succeeded(*run(job), "write");
}

bool CredentialStore::deletePassword()
{
    TestState &state = testState();
    if (state.backend == Backend::Memory) {
        state.hasPassword = false;
        state.password.clear();
        return true;
    }
    if (state.backend == Backend::Unavailable)
        return false;

    const auto outcome = run(new QKeychain::DeletePasswordJob(serviceName));
    // Nothing to delete is as good as deleted.
    return succeeded(*outcome, "delete") || (outcome->finished && outcome->error == QKeychain::EntryNotFound);
}

void CredentialStore::setBackendForTesting(Backend backend)
{
    TestState &state = testState();
    state.backend = backend;
    state.hasPassword = false;
    state.password.clear();
}
