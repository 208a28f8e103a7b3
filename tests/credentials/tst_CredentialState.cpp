#include "CredentialState.h"

#include <QCryptographicHash>
#include <QTest>

using OssDownload::CredentialState;
using OssDownload::Source;

namespace {

// One reading of a state at one time: whether a refresh is due and whether a source is handed out.
struct Check
{
    qint64 at;
    bool due;
    bool available;
};

QByteArray digestOf(const char *token)
{
    return QCryptographicHash::hash(QByteArray(token), QCryptographicHash::Sha256);
}

std::shared_ptr<const Source> sourceWith(const char *token)
{
    return std::make_shared<const Source>(nullptr, "bucket", digestOf(token), QString());
}

} // namespace

Q_DECLARE_METATYPE(Check)
Q_DECLARE_METATYPE(QVector<Check>)

class TestCredentialState : public QObject
{
    Q_OBJECT

private slots:
    void emptyStateAsksAtOnce();
    void lifetimeAfterReplace_data();
    void lifetimeAfterReplace();
    void backOffHoldsRequestsButNotTheSource();
    void backOffWithoutSource();
    void invalidatedTokenIsNotTakenAgain();
    void invalidateIgnoresOtherSources();
    void sameTokenIsNotNew();
    void replaceLetsHoldersKeepTheOldSource();
};

void TestCredentialState::emptyStateAsksAtOnce()
{
    const CredentialState state;
    QVERIFY(state.refreshDue(0));
    QVERIFY(!state.available(0));
    QVERIFY(state.isNewToken(digestOf("any")));
}

void TestCredentialState::lifetimeAfterReplace_data()
{
    QTest::addColumn<int>("expire");
    QTest::addColumn<qint64>("replacedAt");
    QTest::addColumn<QVector<Check>>("checks");

    // Below 20 minutes a credential is renewed at half its lifetime.
    QTest::newRow("1 minute") << 1 << qint64(1000)
                              << QVector<Check> { { 1000, false, true }, { 30999, false, true }, { 31000, true, true },
                                     { 60999, true, true }, { 61000, true, false } };
    QTest::newRow("19 minutes") << 19 << qint64(0)
                                << QVector<Check> { { 569999, false, true }, { 570000, true, true },
                                       { 1140000, true, false } };
    // From 20 minutes on, 10 minutes before it expires.
    QTest::newRow("20 minutes") << 20 << qint64(0)
                                << QVector<Check> { { 599999, false, true }, { 600000, true, true },
                                       { 1199999, true, true }, { 1200000, true, false } };
    QTest::newRow("60 minutes") << 60 << qint64(5)
                                << QVector<Check> { { 3000004, false, true }, { 3000005, true, true },
                                       { 3600005, true, false } };
    // 0 stands for one year.
    const qint64 year = qint64(525600) * 60000;
    QTest::newRow("0 minutes") << 0 << qint64(0)
                               << QVector<Check> { { year - 600001, false, true }, { year - 600000, true, true },
                                      { year - 1, true, true }, { year, true, false } };
}

void TestCredentialState::lifetimeAfterReplace()
{
    QFETCH(int, expire);
    QFETCH(qint64, replacedAt);
    QFETCH(QVector<Check>, checks);

    CredentialState state;
    const auto source = sourceWith("a");
    state.replace(source, expire, replacedAt);
    for (const Check &check : checks) {
        QVERIFY2(state.refreshDue(check.at) == check.due, qPrintable(QString::number(check.at)));
        QVERIFY2((state.available(check.at) == source) == check.available, qPrintable(QString::number(check.at)));
        if (!check.available)
            QVERIFY(!state.available(check.at));
    }
}

void TestCredentialState::backOffHoldsRequestsButNotTheSource()
{
    CredentialState state;
    const auto source = sourceWith("a");
    state.replace(source, 1, 0);
    QVERIFY(state.refreshDue(40000));

    state.backOff(40000);
    QVERIFY(!state.refreshDue(40000));
    QVERIFY(!state.refreshDue(69999));
    QCOMPARE(state.available(59999), source);
    QVERIFY(!state.available(60000));
    QVERIFY(state.refreshDue(70000));

    // A new source ends the back-off.
    state.backOff(70000);
    state.replace(sourceWith("b"), 1, 70000);
    QVERIFY(state.refreshDue(100000));
}

void TestCredentialState::backOffWithoutSource()
{
    CredentialState state;
    state.backOff(5);
    QVERIFY(!state.refreshDue(5));
    QVERIFY(!state.refreshDue(30004));
    QVERIFY(state.refreshDue(30005));
    QVERIFY(!state.available(5));
}

void TestCredentialState::invalidatedTokenIsNotTakenAgain()
{
    CredentialState state;
    const auto rejected = sourceWith("a");
    state.replace(rejected, 60, 0);

    QVERIFY(state.invalidate(rejected));
    QVERIFY(!state.available(1));
    // The next request asks at once...
    QVERIFY(state.refreshDue(1));
    // ...but an answer with the rejected token is not used again, even after a new one came and went.
    QVERIFY(!state.isNewToken(digestOf("a")));
    QVERIFY(state.isNewToken(digestOf("b")));
    state.replace(sourceWith("b"), 60, 2);
    QVERIFY(!state.isNewToken(digestOf("a")));

    // A second report of the same rejection finds nothing to drop.
    QVERIFY(!state.invalidate(rejected));
    QVERIFY(state.available(3));
}

void TestCredentialState::invalidateIgnoresOtherSources()
{
    CredentialState state;
    const auto current = sourceWith("b");
    state.replace(current, 60, 0);

    // An older source with the same token is another object: a late report about it keeps the current one.
    QVERIFY(!state.invalidate(sourceWith("b")));
    QVERIFY(!state.invalidate(nullptr));
    QCOMPARE(state.available(1), current);
    QVERIFY(state.isNewToken(digestOf("a")));
    QVERIFY(!state.refreshDue(1));
}

void TestCredentialState::sameTokenIsNotNew()
{
    CredentialState state;
    state.replace(sourceWith("a"), 60, 0);
    QVERIFY(!state.isNewToken(digestOf("a")));
    QVERIFY(state.isNewToken(digestOf("b")));
}

void TestCredentialState::replaceLetsHoldersKeepTheOldSource()
{
    CredentialState state;
    auto held = sourceWith("a");
    std::weak_ptr<const Source> watch = held;
    state.replace(held, 60, 0);
    state.replace(sourceWith("b"), 60, 1);
    QVERIFY(!watch.expired());
    held.reset();
    QVERIFY(watch.expired());
}

QTEST_GUILESS_MAIN(TestCredentialState)
#include "tst_CredentialState.moc"
