#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_JournalDatabase: journal databases as the program makes them, as a power cut leaves
them, and the files of another making that once stopped every batch or changed records behind the program's back.

Each seed is the database's length (4 bytes, little-endian), its bytes and then its log's. Run from this folder; the
files it writes are kept in the repository, so CI replays them without running this. Inputs a fuzzing run found
failing are kept in the same folder beside them, and this leaves them there.
"""
import hashlib
import os
import sqlite3
import struct
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = 'JournalDatabase'

# The journal's tables as the program creates them.
RECORDS = ('CREATE TABLE IF NOT EXISTS records ( key TEXT PRIMARY KEY NOT NULL, digest BLOB NOT NULL, upload_id TEXT,'
           ' object_key TEXT, transferred INTEGER, confirmed INTEGER, file TEXT, sent_at INTEGER) WITHOUT ROWID')
RESERVE = 'CREATE TABLE IF NOT EXISTS reserve (id INTEGER PRIMARY KEY, room BLOB)'
EARLIER = ('CREATE TABLE IF NOT EXISTS earlier_journals ( digest BLOB NOT NULL, size INTEGER NOT NULL,'
           ' PRIMARY KEY (digest, size)) WITHOUT ROWID')
RECORDS_WITHOUT_KEY = ('CREATE TABLE records (key TEXT NOT NULL, digest BLOB NOT NULL, upload_id TEXT,'
                       ' object_key TEXT, transferred INTEGER, confirmed INTEGER, file TEXT, sent_at INTEGER)')


def key(kind, i):
    return kind + '/' + hashlib.sha256(('%s %d' % (kind, i)).encode()).hexdigest()


def rows(count):
    out = []
    for i in range(count):
        digest = bytes((i * 32 + j) % 256 for j in range(32))
        if i % 2 == 0:
            out.append((key('download', i), digest, None, None, None, None, None, 1765000000000 + i))
        else:
            upload_id = '%032x' % i
            out.append((key('upload', i), digest, upload_id, 'retouched/十一月/%s.jpg' % upload_id, 1 if i % 3 else None,
                        1 if i % 3 == 2 else None, '/home/u/修图/A_ABC_%d.jpg' % i, None))
    return out


def journal(folder, count, page_size=1024, tables=(RECORDS, RESERVE, EARLIER), then=''):
    """A connection to a journal of count records, set up as the program sets it up, with the SQL then run on it."""
    path = os.path.join(folder, 'journal.db')
    for name in (path, path + '-wal', path + '-shm'):
        if os.path.exists(name):
            os.remove(name)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute('PRAGMA page_size = %d' % page_size)
    db.execute('PRAGMA locking_mode = EXCLUSIVE')
    db.execute('PRAGMA journal_mode = WAL')
    for table in tables:
        db.execute(table)
    db.execute('BEGIN')
    db.executemany('INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?)', rows(count))
    db.execute('INSERT INTO reserve VALUES (1, zeroblob(?))', (page_size,))
    db.execute('COMMIT')
    db.executescript(then)
    return db, path


def closed(count, **options):
    """The bytes of a journal closed as the program closes it: everything in the database file."""
    with tempfile.TemporaryDirectory() as folder:
        db, path = journal(folder, count, **options)
        db.close()
        with open(path, 'rb') as f:
            return f.read(), b''


def cut(count, **options):
    """The bytes of a journal and its log as a power cut leaves them while it is open."""
    with tempfile.TemporaryDirectory() as folder:
        db, path = journal(folder, count, **options)
        with open(path, 'rb') as f:
            database = f.read()
        with open(path + '-wal', 'rb') as f:
            log = f.read()
        db.close()
        return database, log


def with_byte(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


def with_log_byte(log, page, offset, value):
    """The log with one byte of the last copy of a page changed, its checksums made anew so that SQLite reads it."""
    magic, _, page_size = struct.unpack('>III', log[:12])
    order = '>' if magic & 1 else '<'
    salts = log[16:24]
    frame = 24 + page_size
    frames = []
    at = 32
    while at + frame <= len(log) and log[at + 8:at + 16] == salts:
        frames.append(at)
        at += frame
    last = [at for at in frames if struct.unpack('>I', log[at:at + 4])[0] == page][-1]
    log = bytearray(log)
    log[last + 24 + offset] = value
    first, second = struct.unpack('>II', log[24:32])
    for at in frames:
        for start, size in ((at, 8), (at + 24, page_size)):
            words = struct.unpack(order + '%dI' % (size // 4), bytes(log[start:start + size]))
            for i in range(0, len(words), 2):
                first = (first + words[i] + second) & 0xffffffff
                second = (second + words[i + 1] + first) & 0xffffffff
        log[at + 16:at + 24] = struct.pack('>II', first, second)
    return bytes(log)


def in_utf16(count):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'utf16.db')
        db = sqlite3.connect(path, isolation_level=None)
        db.execute('PRAGMA page_size = 1024')
        db.execute("PRAGMA encoding = 'UTF-16le'")
        for table in (RECORDS, RESERVE, EARLIER):
            db.execute(table)
        db.executemany('INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?)', rows(count))
        db.close()
        with open(path, 'rb') as f:
            return f.read(), b''


def rows_swapped(files):
    """The journal with the first two rows of its records' page in each other's place: keys out of order."""
    database, log = files
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'journal.db')
        with open(path, 'wb') as f:
            f.write(database)
        db = sqlite3.connect('file:%s?mode=ro' % path, uri=True)
        root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'records'").fetchone()[0]
        db.close()
    page_size = struct.unpack('>H', database[16:18])[0]
    page = (root - 1) * page_size + (100 if root == 1 else 0)
    assert database[page] == 0x0a  # a leaf of an index tree, the form a table without row ids takes
    swapped = bytearray(database)
    swapped[page + 8:page + 10], swapped[page + 10:page + 12] = database[page + 10:page + 12], database[page + 8:page + 10]
    return bytes(swapped), log


def switched_only():
    """A new journal as the program leaves it when it ends right after the switch to its log mode."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'journal.db')
        open(path, 'wb').close()
        db = sqlite3.connect(path, isolation_level=None)
        db.execute('PRAGMA journal_mode = WAL')
        db.close()
        with open(path, 'rb') as f:
            return f.read(), b''


def put(name, files):
    database, log = files
    folder = os.path.join(HERE, 'corpus', TARGET)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(struct.pack('<I', len(database)) + database + log)


third = key('upload', 3)

# The program's own journals.
put('empty_file', (b'', b''))
put('switched_only', switched_only())
put('closed', closed(6, page_size=4096))
put('closed_small_pages', closed(12))
put('records_in_the_log', cut(6))
put('before_earlier_journals', closed(6, tables=(RECORDS, RESERVE)))
put('earlier_journal_noted', closed(2, then="INSERT INTO earlier_journals VALUES (zeroblob(32), 120)"))

# Files that stopped every batch, were kept aside other than found, or changed records behind the program's back.
real, _ = closed(6)
put('failed_schema_format_5', (with_byte(real, 47, 5), b''))
put('failed_write_version_3', (with_byte(real, 18, 3), b''))
put('failed_read_version_3', (with_byte(real, 19, 3), b''))
database, log = cut(6)
put('failed_write_version_3_in_the_log', (database, with_log_byte(log, 1, 18, 3)))
put('failed_text_in_utf16', in_utf16(6))
put('failed_records_view', closed(6, then='CREATE TABLE copied AS SELECT * FROM records; DROP TABLE records;'
                                         ' CREATE VIEW records AS SELECT * FROM copied;'))
put('failed_endless_records_view', closed(0, then="DROP TABLE records; CREATE VIEW records AS"
                                                 " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                                                 " SELECT 'download/' || i AS key, zeroblob(32) AS digest,"
                                                 " NULL AS upload_id, NULL AS object_key, NULL AS transferred,"
                                                 " NULL AS confirmed, NULL AS file, NULL AS sent_at FROM n;"))
put('failed_reserve_with_other_columns',
    closed(6, then='DROP TABLE reserve; CREATE TABLE reserve (id INTEGER PRIMARY KEY, room BLOB, note TEXT);'))
put('failed_raising_trigger',
    closed(6, then="CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'refused'); END;"))
put('failed_deleting_trigger',
    closed(6, then='CREATE TRIGGER wipe AFTER INSERT ON records BEGIN DELETE FROM records WHERE key <> NEW.key; END;'))
put('failed_index_on_records', closed(6, then='CREATE INDEX by_digest ON records (digest);'))
put('failed_repeated_key_without_primary_key',
    closed(6, tables=(RECORDS_WITHOUT_KEY, RESERVE, EARLIER),
           then="INSERT INTO records SELECT * FROM records WHERE key = '%s';" % third))
put('failed_rows_out_of_order', rows_swapped(closed(4)))
put('failed_key_not_utf8',
    closed(6, then="UPDATE records SET key = CAST(substr(CAST(key AS BLOB), 1, length(key) - 1) || x'ff' AS TEXT)"
                   " WHERE key = '%s';" % third))
