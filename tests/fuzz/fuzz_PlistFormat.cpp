// The settings file as it is read at every start: whatever it holds, what is read from it is written back whole and
// reads back the same, keys and values alike. A file the program could not give back as it found it counts as
// unreadable, so that it is kept aside instead of losing a setting at the next save.
#include "FuzzSupport.h"
#include "PlistFormat.h"

#include <QBuffer>

#include <cmath>

namespace {

bool read(QByteArray file, QSettings::SettingsMap *map)
{
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    return PlistFormat::read(in, *map);
}

QByteArray written(const QSettings::SettingsMap &map)
{
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    FUZZ_EXPECT(PlistFormat::write(out, map));
    return file;
}

// Equal values of equal types; a real that is no number equals itself here.
bool same(const QVariant &a, const QVariant &b)
{
    if (a.userType() != b.userType())
        return false;
    switch (a.userType()) {
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!same(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!same(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    QSettings::SettingsMap found;
    if (!read(FuzzSupport::bytes(data, size), &found))
        return 0;
    QSettings::SettingsMap again;
    FUZZ_EXPECT(read(written(found), &again));
    FUZZ_EXPECT(again.keys() == found.keys());
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        FUZZ_EXPECT(same(it.value(), again.value(it.key())));
    return 0;
}
