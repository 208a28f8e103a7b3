/*
 * Checks the cache lifetime, in milliseconds, that VolumeCaches assigns to a volume. Table rows
 * feed single mount table lines to its parser: a lifetime of 0 is expected for the kinds it
 * recognises, and unknownLifetimeMs where the kind is not recognised or the line is unusable. A
 * last test asks about a real directory through an open descriptor.
 */
#include "VolumeCaches.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// Which volumes a look can trust at once, and which may answer from caches the program cannot see into, read from
// their lines of the system's mount table.
class TestVolumeCaches : public QObject
{
    Q_OBJECT

private slots:
    void fromTheMountTable_data();
    void fromTheMountTable();
    void thisMachinesDisk();
};

void TestVolumeCaches::fromTheMountTable_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("lifetimeMs");

    const int unknown = VolumeCaches::unknownLifetimeMs;
    QTest::newRow("sshfs") << QByteArray("61 29 0:53 / /mnt/nas rw,nosuid,nodev,relatime shared:33 - fuse.sshfs "
                                         "me@nas:/photos rw,user_id=0,group_id=0")
                           << 0;
    QTest::newRow("exFAT through FUSE, a drive of this machine") << QByteArray(
        "70 29 0:61 / /media/card rw,relatime shared:40 - fuseblk /dev/loop3 "
        "rw,user_id=0,group_id=0,allow_other,blksize=4096") << 0;
    // The mount table writes a space as the octal escape 040, so the fields can still be split at
    // spaces.
    QTest::newRow("exFAT in the kernel, a mount point with a space")
        << QByteArray("72 29 8:17 / /media/my\\040card rw,relatime - exfat /dev/sdb1 rw,fmask=0022") << 0;
    // The number of optional fields before the lone dash varies, here none and two in the next
    // row, so the type must be found from the dash and not by a fixed position.
    QTest::newRow("NFS, no optional fields")
        << QByteArray("80 29 0:70 / /mnt/nfs rw,relatime - nfs4 nas:/photos rw,vers=4.2") << 0;
    QTest::newRow("SMB, two optional fields")
        << QByteArray("81 29 0:71 / /mnt/smb rw,relatime shared:50 master:3 - cifs //nas/photos rw,actimeo=1") << 0;
    QTest::newRow("another user-space file system")
        << QByteArray("90 29 0:80 / /mnt/cloud rw,relatime shared:60 - fuse.rclone remote: rw,user_id=0") << unknown;
    QTest::newRow("a user-space file system without its kind")
        << QByteArray("91 29 0:81 / /mnt/bucket rw,relatime - fuse s3fs rw,user_id=0") << unknown;
    QTest::newRow("no line") << QByteArray() << unknown;
    // The type is readable, but the source and options after it are missing, so the line does not
    // count as sshfs.
    QTest::newRow("cut short") << QByteArray("61 29 0:53 / /mnt/nas rw - fuse.sshfs") << unknown;
}

void TestVolumeCaches::fromTheMountTable()
{
    QFETCH(QByteArray, line);
    QFETCH(int, lifetimeMs);
    QCOMPARE(VolumeCaches::lifetimeMsOfMount(line), lifetimeMs);
}

// The disk the tests run on is local: whatever it keeps, its looks need no wait for caches.
void TestVolumeCaches::thisMachinesDisk()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The result is used after the descriptor is closed, so it must not depend on it.
    const VolumeCaches volume = VolumeCaches::ofDescriptor(fd);
    ::close(fd);
    QCOMPARE(volume.lifetimeMs, 0);
}

QTEST_GUILESS_MAIN(TestVolumeCaches)
#include "tst_VolumeCaches.moc"
